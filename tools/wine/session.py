"""Runs Windows programs under Wine on a private Xvfb display, in Wine's
virtual desktop (which gives every window a title bar), and drives them with
real X input (XTEST, through xdotool). Used by `scripts/run` when there is no
display (through show_dialog), by the live tests, and by `scripts/update_gallery`.

Every wait is bounded (tools/time_limits), and whatever is started here is
stopped on every path.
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
from datetime import datetime, timezone
from pathlib import Path

from tools import LIMITS

HERE = Path(__file__).resolve().parent
WINE_RUN = HERE / "wine_run"
WINE_SERVER = HERE / "wine_server"
COMMON = HERE / "common.sh"
OUTPUT_FOLDER = HERE.parent / "output_folder.sh"
SCREEN = (1024, 768)
# Where a Wine run that hung and was tried again is recorded, when set: the
# tests' runs name a file that scripts/test lists at its end.
RETRY_LOG = "QUILLFEN_RETRY_LOG"


def one_spelling(path):
    """The one spelling by which the harness knows a prefix and its
    processes, however the checkout was reached: as tools/output_folder.sh
    gives it, which this asks."""
    return subprocess.run(["bash", "-c", 'source "$0" && one_spelling "$1"', str(OUTPUT_FOLDER),
                           str(path)], capture_output=True, text=True, timeout=LIMITS["tool"],
                          check=True).stdout.rstrip("\n")


def common(prefix, *command):
    """What a function of common.sh, the Wine helpers' shared part, prints
    for the prefix, run as they run it: the rules it holds (the name of a
    wineserver's folder, the record of a display) live there once."""
    script = 'source "$1" && prefix=$(one_spelling "$2") && source "$3" && shift 3 && "$@"'
    result = subprocess.run(["bash", "-c", script, "bash", str(OUTPUT_FOLDER), str(prefix),
                             str(COMMON), *map(str, command)], capture_output=True, text=True,
                            timeout=LIMITS["tool"], check=False)
    if result.returncode != 0:
        raise RuntimeError(f"common.sh's {command[0]} for {prefix} failed (exit status "
                           f"{result.returncode}): {result.stderr}")
    return result.stdout.rstrip("\n")


def test_run_prefix(build_dir):
    """The Wine prefix of a test run in the build tree, which the other
    prefixes copy."""
    return Path(build_dir) / "wineprefix"


def dialog_driver(build_dir):
    """The reader of live windows, as the build tree has it."""
    return Path(build_dir) / "tools" / "wine" / "dialog_driver.exe"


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
    environment names the prefix it serves, and the prefix records its number
    and process, so that `wine_server stop` ends it, and removes what it left
    in /tmp, even when whoever started it, or the X server itself, was killed."""
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24",
         "-nolisten", "tcp"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        env=dict(os.environ, QUILLFEN_DISPLAY_FOR=one_spelling(prefix)))
    os.close(write_end)
    try:
        number = b""
        deadline = time.monotonic() + LIMITS["tool"]
        while not number.endswith(b"\n"):
            ready, _, _ = select.select([read_end], [], [], max(0.0, deadline - time.monotonic()))
            chunk = os.read(read_end, 16) if ready else b""
            if not chunk:
                raise RuntimeError("Xvfb did not start")
            number += chunk
        number = number.decode().strip()
        common(prefix, "record_display", number, xvfb.pid)
        yield ":" + number
    finally:
        os.close(read_end)
        xvfb.terminate()
        try:
            xvfb.wait(LIMITS["tool"])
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

    def wine(self, *arguments, timeout=LIMITS["dialog"] + LIMITS["margin"]):
        """Runs a Windows program to its end; returns its exit status (None
        when it never ended) and output. The default limit is the dialog
        driver's longest wait and the margin. Now and then Wine hangs a short
        program's start or end (seen with Debian 13's Wine 10.0): a run that
        outlives its time limit is killed, with its Wine processes, and tried
        once more; each such run is said on standard error and recorded with
        what the prefix's processes were doing (retried_run)."""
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
                    what = " ".join([Path(str(arguments[0])).name, *map(str, arguments[1:])])
                    try:
                        state = processes_of(self.prefix)
                    finally:
                        os.killpg(process.pid, signal.SIGKILL)
                        process.wait()
                    retried_run(self.prefix, f"{what} did not end within {timeout} s; killed"
                                + (", and tried again" if attempt == 1 else ", for the second time"),
                                state)
                    continue
                output.seek(0)
                return status, output.read().decode(errors="replace")
        return None, ""

    def wait_for_window(self, title, timeout=LIMITS["dialog"]):
        """The window titled `title` once it is there, or None when it did not
        come in time."""
        status, output = self.wine(self.driver, "wait", title, str(timeout))
        return parse_window(output) if status == 0 else None

    def wait_for_program_window(self, program, timeout=LIMITS["dialog"]):
        """The first window of the program (its file's name) once it is there,
        or None when none came in time."""
        status, output = self.wine(self.driver, "wait-program", Path(program).name, str(timeout))
        return parse_window(output) if status == 0 else None

    def read(self, title):
        """The live window titled `title`, or None when there is none."""
        status, output = self.wine(self.driver, "read", title)
        return parse_window(output) if status == 0 else None

    def read_until(self, title, condition, timeout=LIMITS["redraw"]):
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
                       timeout=LIMITS["tool"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    def click(self, x, y):
        """A real left click at screen coordinates."""
        self.xdotool("mousemove", x, y, "click", "1")

    def key(self, name):
        """A real key press, to the window that has the focus."""
        self.xdotool("key", name)

    def screenshot(self, path):
        subprocess.run(["import", "-display", self.display, "-window", "root", str(path)],
                       check=True, timeout=LIMITS["tool"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)


def processes_of(prefix):
    """What each process started for the prefix (its Wine programs, and its
    X display) is doing, by pid, as `wine_server processes` finds and
    describes them: its state, the kernel function it waits in, and its
    command line."""
    listed = subprocess.run([str(WINE_SERVER), "processes", str(prefix)], capture_output=True,
                            text=True, timeout=LIMITS["tool"], check=True).stdout
    return {int(pid): description for pid, description in
            (line.split(" ", 1) for line in listed.splitlines())}


def server_folders(prefix):
    """The folders in /tmp of the wineservers that served the prefix, which
    Wine names after its device and inode (server_folder_name)."""
    return list(Path("/tmp").glob(f"wine-*/{common(prefix, 'server_folder_name')}"))


def retried_run(prefix, what, state):
    """Says on standard error that a Wine run hung and was killed, and records
    it, with what the prefix's processes were doing, where RETRY_LOG names."""
    print(f"wine: {what}", file=sys.stderr)
    log = os.environ.get(RETRY_LOG)
    if not log:
        return
    lines = [f"{datetime.now(timezone.utc):%Y-%m-%dT%H:%M:%SZ} {prefix}: {what}",
             "  the prefix's processes then (pid, state, waiting in, command):",
             *(f"    {pid} {line}" for pid, line in state.items())]
    if not state:
        lines.append("    none")
    Path(log).parent.mkdir(parents=True, exist_ok=True)
    with open(log, "a", encoding="utf-8") as record:
        record.write("\n".join(lines) + "\n")


def wine_version():
    """The Wine installed here, as its makers name it: "Wine 8.0", say."""
    output = subprocess.run(["wine", "--version"], capture_output=True, text=True,
                            timeout=LIMITS["tool"], check=False).stdout.strip()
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
                    str(path)], check=True, timeout=LIMITS["tool"])


def icon_colour(picture, rect):
    """What an icon looks like on the screen: 'red' (Wine's error icon), 'blue'
    (information), 'yellow' (warning), or 'none of them', by the share of its
    pixels in each strong colour."""
    output = subprocess.run(
        ["convert", str(picture), "-crop", crop_geometry(rect), "+repage", "-depth", "8", "txt:-"],
        check=True, timeout=LIMITS["tool"], capture_output=True).stdout.decode()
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
    """Makes the prefix a new copy of the template, with Wine's virtual
    desktop, which gives every window a title bar."""
    env = dict(os.environ, WINE_PREFIX_TEMPLATE=str(template))
    run_checked([str(WINE_SERVER), "start", str(prefix)], env, LIMITS["wine_server_start"])
    try:
        for key, name, value in [(r"HKCU\Software\Wine\Explorer", "Desktop", "Default"),
                                 (r"HKCU\Software\Wine\Explorer\Desktops", "Default",
                                  f"{SCREEN[0]}x{SCREEN[1]}")]:
            run_checked([str(WINE_RUN), "--limit", str(LIMITS["first_program"]), str(prefix),
                         "reg", "add", key, "/v", name, "/d", value, "/f"], env,
                        LIMITS["first_program"])
    finally:
        stop_server(prefix)


def run_checked(command, env, limit):
    """Runs a harness command that ends within `limit` seconds by itself; a
    failure raises, with what it said. Its own message, naming the step that
    hung, comes before this call's time runs out."""
    result = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, timeout=limit + LIMITS["margin"], check=False)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} failed (exit status {result.returncode}): "
                           + result.stderr.decode(errors="replace"))


def stop_server(prefix, empty=False):
    """Ends every Wine process of the prefix, and its wineserver; with EMPTY,
    then removes all of the prefix but the harness's folder (its logs).
    Raises, with what wine_server said, when that fails."""
    run_checked([str(WINE_SERVER), "stop", *(["--empty"] if empty else []), str(prefix)], None,
                LIMITS["wine_server_stop"])


@contextlib.contextmanager
def session(prefix, template, driver):
    """A private display, and the prefix, a copy of the template made for the
    session, with a wineserver of its own whose desktop is on that display;
    all three end with the session, the prefix emptied (but for its logs),
    however far it got. What an earlier session left in the prefix (one that
    was killed, say) is emptied first."""
    stop_server(prefix, empty=True)
    try:
        prepare_prefix(prefix, template)
        with private_display(prefix) as display:
            run_checked([str(WINE_SERVER), "start", str(prefix)],
                        dict(os.environ, DISPLAY=display), LIMITS["wine_server_start"])
            yield Session(prefix, display, driver)
    finally:
        stop_server(prefix, empty=True)


def wait_for_exit(process, timeout=LIMITS["dialog"]):
    """The process's exit status, or None when it has not ended in time."""
    try:
        return process.wait(timeout)
    except subprocess.TimeoutExpired:
        return None
