"""Runs quillfen.exe under Wine on a private Xvfb display and drives its dialog.

Used by `scripts/run` when there is no display, and by the end-to-end test.
Every wait is bounded, and whatever is started here is stopped on every path.
"""

import contextlib
import os
import select
import subprocess
import tempfile
import time
from pathlib import Path

SCRIPTS = Path(__file__).resolve().parent
WINE_RUN = SCRIPTS / "wine_run"
WINE_SERVER = SCRIPTS / "wine_server"
# A hung dialog must fail within a minute, not hang the caller.
DIALOG_TIMEOUT = 60


@contextlib.contextmanager
def private_display():
    """Starts Xvfb on a free display number and yields its name (":N")."""
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    try:
        number = b""
        deadline = time.monotonic() + 30
        while not number.endswith(b"\n"):
            ready, _, _ = select.select([read_end], [], [], max(0.0, deadline - time.monotonic()))
            chunk = os.read(read_end, 16) if ready else b""
            if not chunk:
                raise RuntimeError("Xvfb did not start")
            number += chunk
        yield ":" + number.decode().strip()
    finally:
        os.close(read_end)
        xvfb.terminate()
        try:
            xvfb.wait(10)
        except subprocess.TimeoutExpired:
            xvfb.kill()
            xvfb.wait()


def wine_environment(display):
    env = dict(os.environ)
    env["DISPLAY"] = display
    return env


@contextlib.contextmanager
def running(prefix, display, program, stdout_path, stderr_path, close_stdout=False):
    """Runs a Windows program under Wine with its output in the two files, and
    yields the process. Around it, the prefix has a wineserver of its own that
    lives until the end, on this display; Wine's messages for the run are kept
    beside the output files, in a file ending in ".wine"."""
    messages_path = Path(str(stderr_path) + ".wine")
    command = [str(WINE_RUN), "--messages", str(messages_path), str(prefix), str(program)]
    if close_stdout:
        command = ["sh", "-c", 'exec "$@" >&-', "sh"] + command
    start_server(prefix, display)
    try:
        with open(stdout_path, "wb") as out, open(stderr_path, "wb") as err:
            process = subprocess.Popen(command, env=wine_environment(display),
                                       stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        try:
            yield process
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
    finally:
        stop_server(prefix)


def start_server(prefix, display):
    """Makes the prefix if needed, ends whatever Wine left running in it, and
    starts a wineserver that stays until stop_server, with Wine's background
    processes on this display."""
    result = subprocess.run([str(WINE_SERVER), "start", str(prefix)], env=wine_environment(display),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, timeout=300, check=False)
    if result.returncode != 0:
        raise RuntimeError("wine_server start failed: " + result.stderr.decode(errors="replace"))


def stop_server(prefix):
    """Ends every Wine process of the prefix, and its wineserver."""
    subprocess.run([str(WINE_SERVER), "stop", str(prefix)], stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60, check=False)


def drive(prefix, display, driver, *arguments):
    """Runs the dialog driver; returns its exit status and standard output."""
    # A file, not a pipe: Wine's background processes, when this run starts
    # them, inherit its output and would hold a pipe open long after it ends.
    with tempfile.TemporaryFile() as output:
        result = subprocess.run([str(WINE_RUN), str(prefix), str(driver), *arguments],
                                env=wine_environment(display), stdin=subprocess.DEVNULL,
                                stdout=output, stderr=subprocess.DEVNULL,
                                timeout=DIALOG_TIMEOUT + 30, check=False)
        output.seek(0)
        return result.returncode, output.read().decode()


def wait_for_dialog(prefix, display, driver):
    status, _ = drive(prefix, display, driver, "wait", str(DIALOG_TIMEOUT))
    if status != 0:
        raise RuntimeError(f"no window titled Quillfen within {DIALOG_TIMEOUT} seconds")


def unescape(text):
    out, i = [], 0
    while i < len(text):
        if text[i] == "\\" and i + 1 < len(text):
            out.append({"n": "\n", "r": "\r", "\\": "\\"}.get(text[i + 1], text[i + 1]))
            i += 2
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def read_dialog(prefix, display, driver):
    """The dialog's child windows as (class, visible, text), in window order."""
    status, output = drive(prefix, display, driver, "read")
    if status != 0:
        raise RuntimeError("the dialog could not be read")
    children = []
    for line in output.splitlines():
        window_class, visible, text = line.split("\t", 2)
        children.append((window_class, visible == "1", unescape(text)))
    return children


def click(prefix, display, driver, button_text):
    status, _ = drive(prefix, display, driver, "click", button_text)
    if status != 0:
        raise RuntimeError(f"no button reading {button_text!r}")


def close(prefix, display, driver):
    status, _ = drive(prefix, display, driver, "close")
    if status != 0:
        raise RuntimeError("the dialog could not be closed")


def screenshot(display, path):
    subprocess.run(["import", "-display", display, "-window", "root", str(path)],
                   check=True, timeout=30, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def wait_until(condition, timeout=10.0):
    """Polls condition() until it returns something true; returns that, or None."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(0.2)
