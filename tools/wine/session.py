"""Runs Windows programs under Wine on a private Xvfb display, in Wine's
virtual desktop (which gives every window a title bar), and drives them with
real X input (XTEST, through xdotool). Used by `scripts/run` when there is no
display (through show_dialog), by the live tests, and by `scripts/update_gallery`.

Every wait is bounded, and whatever is started here is stopped on every path.
"""

import contextlib
import os
import select
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
WINE_RUN = HERE / "wine_run"
WINE_SERVER = HERE / "wine_server"
# A hung dialog must fail within a minute, not hang the caller.
DIALOG_TIMEOUT = 60
SCREEN = (1024, 768)


@dataclass
class Control:
    window_class: str
    visible: bool
    style: int
    rect: tuple  # left, top, right, bottom, in screen (X root) coordinates
    text: str

    def centre(self):
        left, top, right, bottom = self.rect
        return (left + right) // 2, (top + bottom) // 2


@dataclass
class Window:
    """A live top-level window and its child windows, in window order."""
    title: str
    rect: tuple
    controls: list = field(default_factory=list)

    def texts(self):
        """The texts of the visible controls."""
        return [c.text for c in self.controls if c.visible]

    def control(self, text, window_class=None):
        for c in self.controls:
            if c.visible and c.text == text and window_class in (None, c.window_class):
                return c
        return None

    def icon(self):
        """The visible Static control that shows an icon (SS_ICON)."""
        for c in self.controls:
            if c.visible and c.window_class == "Static" and c.style & 0x1F == 0x3:
                return c
        return None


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


@contextlib.contextmanager
def private_display(prefix):
    """Starts Xvfb on a free display number and yields its name (":N"). Its
    environment names the prefix it serves, so that `wine_server stop` finds
    it even when whoever started it was killed."""
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24",
         "-nolisten", "tcp"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        env=dict(os.environ, QUILLFEN_DISPLAY_FOR=os.path.abspath(prefix)))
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


class Session:
    """One prefix with its own wineserver, on one private display."""

    def __init__(self, prefix, display, driver):
        self.prefix = Path(prefix)
        self.display = display
        self.driver = Path(driver)

    def environment(self):
        return dict(os.environ, DISPLAY=self.display)

    def start(self, program, arguments, stdout_path, stderr_path, close_stdout=False):
        """Starts a program with its standard output and error in the two files;
        Wine's messages for the run go beside them, in a file ending ".wine"."""
        messages_path = Path(str(stderr_path) + ".wine")
        command = [str(WINE_RUN), "--messages", str(messages_path), str(self.prefix),
                   str(program), *arguments]
        if close_stdout:
            command = ["sh", "-c", 'exec "$@" >&-', "sh"] + command
        with open(stdout_path, "wb") as out, open(stderr_path, "wb") as err:
            return subprocess.Popen(command, env=self.environment(), stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=err)

    def wine(self, *arguments, timeout=DIALOG_TIMEOUT + 30):
        """Runs a Windows program to its end; returns its exit status (None
        when it never ended) and output. Now and then Wine hangs a short
        program's start or end (seen with Debian 13's Wine 10.0): a run that
        outlives its time limit is killed, with its Wine processes, and tried
        once more, and says so on standard error."""
        for attempt in (1, 2):
            # A file, not a pipe, for its output: nothing may hold a pipe open here.
            with tempfile.TemporaryFile() as output:
                process = subprocess.Popen(
                    [str(WINE_RUN), str(self.prefix), *map(str, arguments)],
                    env=self.environment(), stdin=subprocess.DEVNULL, stdout=output,
                    stderr=subprocess.DEVNULL, start_new_session=True)
                try:
                    status = process.wait(timeout)
                except subprocess.TimeoutExpired:
                    os.killpg(process.pid, signal.SIGKILL)
                    process.wait()
                    print(f"wine: {Path(str(arguments[0])).name} {' '.join(map(str, arguments[1:]))}"
                          f" did not end within {timeout} s; killed"
                          + (", and tried again" if attempt == 1 else ""), file=sys.stderr)
                    continue
                output.seek(0)
                return status, output.read().decode(errors="replace")
        return None, ""

    def wait_for_window(self, title, timeout=DIALOG_TIMEOUT):
        """The window titled `title` once it is there, or None when it did not
        come in time."""
        status, output = self.wine(self.driver, "wait", title, str(timeout))
        return parse_window(output) if status == 0 else None

    def read(self, title):
        """The live window titled `title`, or None when there is none."""
        status, output = self.wine(self.driver, "read", title)
        return parse_window(output) if status == 0 else None

    def read_until(self, title, condition, timeout=10.0):
        """Reads the window until condition(window) holds; returns the last reading."""
        deadline = time.monotonic() + timeout
        while True:
            window = self.read(title)
            if (window is not None and condition(window)) or time.monotonic() >= deadline:
                return window
            time.sleep(0.2)

    def modules(self, title):
        status, output = self.wine(self.driver, "modules", title)
        return [unescape(line) for line in output.splitlines()] if status == 0 else []

    def windows_version(self):
        status, output = self.wine(self.driver, "version")
        return output.strip() if status == 0 else None

    def pose_as(self, version):
        """Makes Wine report another Windows version to programs started after."""
        key = r"HKCU\Software\Wine"
        if version:
            self.wine("reg", "add", key, "/v", "Version", "/d", version, "/f")
        else:
            self.wine("reg", "delete", key, "/v", "Version", "/f")

    def xdotool(self, *arguments):
        subprocess.run(["xdotool", *map(str, arguments)], env=self.environment(), check=True,
                       timeout=30, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def click(self, x, y):
        """A real left click at screen coordinates."""
        self.xdotool("mousemove", x, y, "click", "1")

    def key(self, name):
        """A real key press, to the window that has the focus."""
        self.xdotool("key", name)

    def screenshot(self, path):
        subprocess.run(["import", "-display", self.display, "-window", "root", str(path)],
                       check=True, timeout=30, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)


def wine_version():
    """The Wine installed here, as its makers name it: "Wine 8.0", say."""
    output = subprocess.run(["wine", "--version"], capture_output=True, text=True, timeout=60,
                            check=False).stdout.strip()
    return "Wine " + output.removeprefix("wine-").split()[0] if output else "Wine"


def parse_window(output):
    """A window and its controls, from the driver's lines."""
    window = None
    for line in output.splitlines():
        window_class, visible, style, rect, text = line.split("\t", 4)
        rect = tuple(int(n) for n in rect.split())
        if window is None:
            window = Window(unescape(text), rect)
        else:
            window.controls.append(
                Control(window_class, visible == "1", int(style, 16), rect, unescape(text)))
    return window


def crop_geometry(rect):
    """ImageMagick's -crop argument for a (left, top, right, bottom) rectangle."""
    left, top, right, bottom = rect
    return f"{right - left}x{bottom - top}+{left}+{top}"


def crop(picture, rect, path):
    # No time stamps or other metadata: the same picture gives the same file.
    subprocess.run(["convert", str(picture), "-crop", crop_geometry(rect), "+repage", "-strip",
                    str(path)], check=True, timeout=30)


def icon_colour(picture, rect):
    """What an icon looks like on the screen: 'red' (Wine's error icon), 'blue'
    (information), 'yellow' (warning), or 'none of them', by the share of its
    pixels in each strong colour."""
    output = subprocess.run(
        ["convert", str(picture), "-crop", crop_geometry(rect), "+repage", "-depth", "8", "txt:-"],
        check=True, timeout=30, capture_output=True).stdout.decode()
    counts = {"red": 0, "blue": 0, "yellow": 0}
    pixels = 0
    for line in output.splitlines()[1:]:
        # "x,y: (r,g,b)  #RRGGBB  srgb(...)"
        r, g, b = (int(v) for v in line.split("(", 1)[1].split(")", 1)[0].split(",")[:3])
        pixels += 1
        if r > 150 and g < 90 and b < 90:
            counts["red"] += 1
        elif b > 120 and r < 110 and b > g:
            counts["blue"] += 1
        elif r > 170 and g > 140 and b < 80:
            counts["yellow"] += 1
    colour, count = max(counts.items(), key=lambda item: item[1])
    return colour if pixels and count >= pixels // 10 else "none of them"


def prepare_prefix(prefix, template):
    """Makes the prefix, copied from the template when it is new, with Wine's
    virtual desktop, which gives every window a title bar."""
    prefix = Path(prefix)
    env = dict(os.environ, WINE_PREFIX_TEMPLATE=str(template))
    # Made first, or made anew (after a Wine upgrade, say), which forgets the
    # virtual desktop and its marker: only then does the marker tell.
    run_checked([str(WINE_SERVER), "make", str(prefix)], env)
    marker = prefix / "quillfen-harness" / "virtual-desktop"
    if marker.exists():
        return
    run_checked([str(WINE_SERVER), "start", str(prefix)], env)
    try:
        for key, name, value in [(r"HKCU\Software\Wine\Explorer", "Desktop", "Default"),
                                 (r"HKCU\Software\Wine\Explorer\Desktops", "Default",
                                  f"{SCREEN[0]}x{SCREEN[1]}")]:
            run_checked([str(WINE_RUN), str(prefix), "reg", "add", key, "/v", name, "/d", value,
                         "/f"], env)
    finally:
        stop_server(prefix)
    marker.touch()


def run_checked(command, env):
    result = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, timeout=300, check=False)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} failed: "
                           + result.stderr.decode(errors="replace"))


def stop_server(prefix):
    """Ends every Wine process of the prefix, and its wineserver."""
    subprocess.run([str(WINE_SERVER), "stop", str(prefix)], stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60, check=False)


@contextlib.contextmanager
def session(prefix, template, driver):
    """A private display, and the prefix with a wineserver of its own whose
    desktop is on that display; both end with the session."""
    prepare_prefix(prefix, template)
    with private_display(prefix) as display:
        run_checked([str(WINE_SERVER), "start", str(prefix)], dict(os.environ, DISPLAY=display))
        try:
            yield Session(prefix, display, driver)
        finally:
            stop_server(prefix)


def wait_for_exit(process, timeout=DIALOG_TIMEOUT):
    """The process's exit status, or None when it has not ended in time."""
    try:
        return process.wait(timeout)
    except subprocess.TimeoutExpired:
        return None
