"""Runs quillfen.exe under Wine without a display of the caller's: on a private
Xvfb, photographs the dialog, presses OK, then prints the console summary and
the exit status.  Usage: show_dialog.py PREFIX QUILLFEN_EXE DIALOG_DRIVER_EXE"""

import sys
import tempfile
from pathlib import Path

import wine_session as wine


def main(prefix, exe, driver):
    exe = Path(exe)
    picture = exe.with_name("quillfen-dialog.png")
    with tempfile.TemporaryDirectory() as scratch, wine.private_display() as display:
        out_path = Path(scratch) / "stdout"
        err_path = Path(scratch) / "stderr"
        with wine.running(prefix, display, exe, out_path, err_path) as process:
            wine.wait_for_dialog(prefix, display, driver)
            wine.screenshot(display, picture)
            print(f"screenshot of the dialog: {picture}")
            wine.click(prefix, display, driver, "OK")
            status = process.wait(wine.DIALOG_TIMEOUT)
        sys.stdout.write(out_path.read_bytes().decode().replace("\r\n", "\n"))
        sys.stderr.write(err_path.read_bytes().decode().replace("\r\n", "\n"))
        print(f"exit status {status}")
        return status


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
