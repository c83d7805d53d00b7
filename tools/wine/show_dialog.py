"""Runs quillfen.exe under Wine without a display of the caller's: on a private
Xvfb, in Wine's virtual desktop, photographs the dialog into PICTURE, clicks
OK, then prints the console summary and the exit status.
Usage: python3 -m tools.wine.show_dialog PREFIX QUILLFEN_EXE BUILD_DIR PICTURE
(from the checkout). PREFIX is made as a copy of the build tree's test-run
prefix; the dialog driver is the build tree's. Nothing is written beside
QUILLFEN_EXE."""

import signal
import sys
import tempfile
from pathlib import Path

from tools import LIMITS
from tools.wine import session as wine


def main(prefix, exe, build_dir, picture):
    exe = Path(exe)
    with tempfile.TemporaryDirectory() as scratch, \
            wine.session(prefix, wine.test_run_prefix(build_dir), wine.dialog_driver(build_dir)) as s:
        out_path = Path(scratch) / "stdout"
        err_path = Path(scratch) / "stderr"
        process = s.start(exe, [], out_path, err_path)
        # Found by its program, so that nothing here repeats the dialog's texts.
        window = s.wait_for_program_window(exe)
        if window is None:
            print(f"no window of {exe.name} within {LIMITS['dialog']} seconds", file=sys.stderr)
            return 1
        if window.control("OK") is None:
            window = s.read_until(window.title, lambda w: w.control("OK") is not None)
        if window is None or window.control("OK") is None:
            print("the dialog went, or never showed its OK button", file=sys.stderr)
            return 1
        screen = Path(scratch) / "screen.png"
        s.screenshot(screen)
        wine.crop(screen, window.rect, picture)
        print(f"screenshot of the dialog: {picture}")
        s.click(*window.control("OK").centre())
        status = wine.wait_for_exit(process)
        sys.stdout.write(out_path.read_bytes().decode().replace("\r\n", "\n"))
        sys.stderr.write(err_path.read_bytes().decode().replace("\r\n", "\n"))
        print(f"exit status {status}")
        return 1 if status is None else status


def end_as_the_shell_does(received, _):
    """A signal that ends the run (TERM, Ctrl+C's INT, HUP) ends it as a
    failure does, so that the session empties its prefix on the way out; the
    exit status is the shell's for that signal."""
    sys.exit(128 + received)


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    for number in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM):
        signal.signal(number, end_as_the_shell_does)
    sys.exit(main(*sys.argv[1:]))
