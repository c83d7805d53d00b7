"""A live group killed mid-case, as CTest kills a test that runs out of time
(every process of its tree, at once), leaves its wineserver and Wine's
background processes running, and its X display running or its lock and
socket in /tmp. The clean-up that a test run ends with, however it went
(tools/wine/stop_test_run), must end them all and remove those files, and
leave running what the run did not start: the dialog that scripts/run shows
from a prefix beside the run's."""

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

from tests import fixtures
from tools import CHECKOUT, LIMITS
from tools.wine import session as wine

STOP_TEST_RUN = CHECKOUT / "tools" / "wine" / "stop_test_run"
TITLE = fixtures.text("dialog.tsv", "window_title")


def processes():
    """pid -> (parent pid, executable, command line, environment) of every process."""
    found = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
            parent = int(stat.rsplit(")", 1)[1].split()[1])
            exe = os.readlink(entry / "exe")
            command = (entry / "cmdline").read_bytes().split(b"\0")
            environment = (entry / "environ").read_bytes().split(b"\0")
        except OSError:
            continue
        found[int(entry.name)] = (parent, exe, command, environment)
    return found


def of_prefix(prefix):
    """The processes started for the prefix: Wine's, and the X display's."""
    wine_variable = f"WINEPREFIX={prefix}".encode()
    display_variable = f"QUILLFEN_DISPLAY_FOR={prefix}".encode()
    return {pid: f"{pid} {exe} {b' '.join(command).decode(errors='replace').strip()}"
            for pid, (_, exe, command, environment) in processes().items()
            if wine_variable in environment or display_variable in environment}


def kill_tree(root):
    """Kills the process and all its descendants, as CTest does on a timeout;
    returns their pids."""
    table = processes()
    tree, added = {root}, True
    while added:
        children = {pid for pid, (parent, *_) in table.items() if parent in tree}
        added = bool(children - tree)
        tree |= children
    for pid in tree:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return tree


def gone(pids):
    """Whether none of the processes is left, not even unreaped."""
    for pid in pids:
        try:
            if Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] != "Z":
                return False
        except OSError:
            continue
    return True


def in_use(number):
    """Whether an X server listens on the display now (tests beside this one
    start displays of their own, and one may have taken the killed one's)."""
    paths = {f"/tmp/.X11-unix/X{number}", f"@/tmp/.X11-unix/X{number}"}
    return any(line.split()[-1] in paths for line in
               Path("/proc/net/unix").read_text().splitlines()[1:] if len(line.split()) > 7)


def wait_for(condition, seconds):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.2)
    return True


def test_the_clean_up_ends_a_killed_group_and_only_what_the_run_started(
        scratch, build_dir, template_prefix):
    # A build tree of the test's own: the run's prefixes in test-run/, and
    # beside them the prefix scripts/run shows its dialog from. (The scratch
    # folder itself, so that the real run's clean-up reaches them too.)
    tree = scratch
    group_prefix = tree / "test-run" / "live-input"
    persons_prefix = tree / "wineprefix-display"
    driver = wine.dialog_driver(build_dir)
    with wine.session(persons_prefix, template_prefix, driver) as person:
        dialog = person.start(build_dir / "quillfen.exe", [], scratch / "person.stdout",
                              scratch / "person.stderr")
        assert person.wait_for_window(TITLE) is not None, "scripts/run's dialog never showed"
        group = subprocess.Popen(
            [sys.executable, "-m", "pytest", "tests/windows/live_test.py::test_input",
             "--build-dir", str(build_dir), "--live-folder", str(tree / "test-run"),
             "--basetemp", str(scratch / "pytest")],
            cwd=CHECKOUT, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        killed = set()
        try:
            # Its session (a prefix copied, a display, a wineserver) comes first.
            assert wait_for(lambda: group.poll() is not None or any(
                "quillfen.exe" in line for line in of_prefix(group_prefix).values()),
                LIMITS["wine_server_start"] + LIMITS["margin"]) and group.poll() is None, \
                "the live group never ran quillfen.exe"
        finally:
            killed = kill_tree(group.pid)
            group.wait()
        assert wait_for(lambda: gone(killed), LIMITS["grace"]), "the killed group is still there"
        left = of_prefix(group_prefix)
        print("after the kill, still running:", *left.values(), sep="\n  ")
        assert left, "the kill left nothing running, so the clean-up was not put to the test"
        # What its killed X server could not remove: display number and process.
        displays = [line.split() for line in
                    (group_prefix / "quillfen-harness" / "displays").read_text().splitlines()]

        cleaned = subprocess.run([str(STOP_TEST_RUN), str(tree)], stdin=subprocess.DEVNULL,
                                 capture_output=True, text=True,
                                 timeout=LIMITS["wine_server_stop"] + LIMITS["margin"],
                                 check=False)
        print("the clean-up said:", cleaned.stdout + cleaned.stderr, sep="\n")
        assert cleaned.returncode == 0, f"the clean-up failed: {cleaned.stderr}"
        assert wait_for(lambda: not of_prefix(group_prefix), LIMITS["grace"]), \
            f"still running after the clean-up: {list(of_prefix(group_prefix).values())}"
        left_in_tmp = [str(path) for number, _ in displays if not in_use(number)
                       for path in (Path(f"/tmp/.X{number}-lock"), Path(f"/tmp/.X11-unix/X{number}"))
                       if path.exists()]
        assert left_in_tmp == [], "the clean-up left the killed display's files in /tmp"
        assert dialog.poll() is None and person.read(TITLE) is not None, \
            "the clean-up closed the dialog of scripts/run's prefix"
        window = person.read(TITLE)
        person.click(*window.control("OK").centre())
        assert wine.wait_for_exit(dialog) == 0
