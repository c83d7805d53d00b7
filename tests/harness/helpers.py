"""What the tests of the scripts and of the Wine harness share besides their
fixtures (conftest.py): one way to run a command, and to wait; a snapshot of
a folder; a copy of the tree, a clone of its HEAD and a user id that no
account has, as the commands of tools/machines/ make them; CTest's listing
of the build's tests; and processes: a tree killed as CTest kills a test
that runs out of time, and waits on conditions with a limit.

Every wait here is cut to what is left of the run's own limit (pytest's
--time-limit, the file's budget, which the conftest starts), as the Wine
helpers cut each step to what their command has left: a command that hangs
is named, killed, before the run's limit would end the run, whatever the
limits of the waits before it."""

import json
import os
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

from tools import CHECKOUT, LIMITS
from tools.wine import session as wine

# A file of a person's, in a folder a command is given: kept byte for byte.
PERSONS_FILE = b"a person's notes\r\nkept byte for byte\r\n"
# The rules the commands of tools/machines/ follow, which the tests follow too.
MACHINES = CHECKOUT / "tools" / "machines" / "common.sh"


class Budget:
    """The run's own limit, from its start, and what is left of it: for a
    test, less the grace that killing and naming a command it cut short
    takes, and that a clean-up after it then has."""

    def __init__(self):
        self.seconds = self.end = None

    def start(self, seconds):
        """Starts a budget of SECONDS (None: the run has no limit)."""
        self.seconds = seconds
        self.end = None if seconds is None else time.monotonic() + seconds

    def time_for(self, seconds, clean_up=False):
        """The seconds (whole, never below 0) that a wait of SECONDS may take,
        and how a message names that limit: "N s", or "N s, what was left of
        the run's M s"."""
        left = None if self.end is None else \
            int(self.end - time.monotonic() - (0 if clean_up else LIMITS["grace"]))
        if left is None or left >= seconds:
            return seconds, f"{seconds} s"
        left = max(left, 0)
        return left, f"{left} s, what was left of the run's {self.seconds} s"


BUDGET = Budget()


def run(command, limit, clean_up=False, **options):
    """Runs the command (from the checkout, unless `cwd` says otherwise) with
    no input, within LIMIT seconds, or what is left of the run's (with
    CLEAN_UP, the grace the tests leave included); prints it and what it
    said, for the test's report; returns its result. One still running then
    is killed, with all it started, and the test fails, naming it and the
    limit."""
    options.setdefault("cwd", CHECKOUT)
    command = [str(part) for part in command]
    shown = " ".join(command)
    seconds, named = BUDGET.time_for(limit, clean_up)
    if seconds <= 0:
        pytest.fail(f"{shown} was not started: no time was left of the run's {BUDGET.seconds} s",
                    pytrace=False)
    with subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, **options) as process:
        try:
            stdout, stderr = process.communicate(timeout=seconds)
        except subprocess.TimeoutExpired:
            kill_tree(process.pid)
            try:
                stdout, stderr = process.communicate(timeout=LIMITS["grace"])
            except subprocess.TimeoutExpired:
                stdout, stderr = "", "(what it said is held by a process it started)"
            print(f"$ {shown}", stdout, stderr, sep="\n")
            pytest.fail(f"{shown} did not end within {named}; it was killed", pytrace=False)
    print(f"$ {shown}", stdout, stderr, sep="\n")
    return subprocess.CompletedProcess(command, process.returncode, stdout, stderr)


def ended(process, limit, what):
    """The exit status of a process started by the test, once it has ended,
    within LIMIT seconds or what is left of the run's; the test fails,
    naming WHAT did not end, when it has not."""
    seconds, named = BUDGET.time_for(limit)
    try:
        return process.wait(seconds)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{what} did not end within {named}", pytrace=False)


def snapshot(folder):
    """The folder and every entry under it, by path ("." for the folder): its
    kind, a file's bytes or a link's target, and its owner, inode, mode and
    time of last change; no link followed."""
    paths = [Path(folder)]
    for above, folders, files in os.walk(folder):
        paths += [Path(above) / name for name in folders + files]
    entries = {}
    for path in paths:
        mark = os.lstat(path)
        identity = (mark.st_uid, mark.st_ino, mark.st_mode, mark.st_mtime_ns)
        if path.is_symlink():
            entry = ("link", os.readlink(path), identity)
        elif path.is_dir():
            entry = ("folder", identity)
        else:
            entry = ("file", path.read_bytes(), identity)
        entries[os.path.relpath(path, folder)] = entry
    return entries


def copy_of_the_tree(clone):
    """The tree's files as they are in the working tree, committed or not,
    but for what git ignores (the build tree)."""
    listed = run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                 LIMITS["tool"])
    assert listed.returncode == 0, listed.stderr
    for name in filter(None, listed.stdout.split("\0")):
        source = CHECKOUT / name
        if source.is_file() or source.is_symlink():
            (clone / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(source, clone / name, follow_symlinks=False)


def in_machines_common(*command):
    """What a function of tools/machines/common.sh prints, run in the checkout."""
    result = run(["bash", "-c", 'source "$0" && "$@"', MACHINES, *command], LIMITS["tool"])
    assert result.returncode == 0, f"{' '.join(map(str, command))}: {result.stderr}"
    return result.stdout


def clone_of_head(clone):
    """A clone of the checkout at its HEAD, as the commands of tools/machines/
    make one."""
    in_machines_common("clone_head", clone)
    return clone


def free_user_id():
    """A user id that no account or group has, as tools/machines/ chooses one."""
    return int(in_machines_common("first_free_user_id").strip())


def ctest_tests(build_dir, folder):
    """The build's CTest tests, as CTest lists them: each one's command and
    properties, by name. Listed from FOLDER, which takes in the build's tests:
    CTest run in the build tree would write its Testing/Temporary/LastTest.log
    anew, over the log of the run that the test is part of."""
    quoted = str(build_dir).replace("\\", "\\\\").replace('"', '\\"')
    (folder / "CTestTestfile.cmake").write_text(f'subdirs("{quoted}")\n')
    listed = run(["ctest", "--show-only=json-v1", "--test-dir", folder], LIMITS["tool"])
    assert listed.returncode == 0, listed.stderr
    tests = json.loads(listed.stdout)["tests"]
    assert {"wine_server_start", "time_limits"} <= {test["name"] for test in tests}, \
        f"CTest listed not the build's tests from {folder}: {listed.stdout[:300]}"
    return {test["name"]: (test["command"],
                           {p["name"]: p["value"] for p in test.get("properties", [])})
            for test in tests}


def parents():
    """pid -> parent pid of every process."""
    found = {}
    for entry in Path("/proc").iterdir():
        try:
            if entry.name.isdigit():
                found[int(entry.name)] = int(
                    (entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
        except OSError:
            continue
    return found


def tree_of(root):
    """The process and all its descendants."""
    table = parents()
    tree, added = {root}, True
    while added:
        children = {pid for pid, parent in table.items() if parent in tree}
        added = bool(children - tree)
        tree |= children
    return tree


def kill_tree(root):
    """Kills the process and all its descendants, as CTest does on a timeout;
    returns their pids."""
    tree = tree_of(root)
    for pid in tree:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return tree


def threads_of(process):
    """The folders in /proc of the PROCESS folder's threads; none once it has
    gone. A process whose main thread has ended shows its environment and
    program only through its other threads."""
    try:
        return list((Path(process) / "task").iterdir())
    except OSError:
        return []


def process_state(folder):
    """The state /proc gives a process's or a thread's FOLDER: R, S, Z and the
    like."""
    return (Path(folder) / "stat").read_text().rsplit(")", 1)[1].split()[0]


def gone(pids):
    """Whether none of the processes is left: an unreaped one counts as
    ended, one going on in a thread after its main thread has ended does
    not."""
    for pid in pids:
        for thread in threads_of(f"/proc/{pid}"):
            try:
                if process_state(thread) != "Z":
                    return False
            except OSError:
                continue
    return True


def wait_for(condition, seconds, every=0.2):
    """Whether the condition came true within the seconds, or what is left of
    the run's, asked EVERY so often."""
    deadline = time.monotonic() + BUDGET.time_for(seconds)[0]
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(every)
    return True


def left_running(killed, prefix):
    """What of the prefix runs on, by pid, once the killed processes have
    gone; fails when they do not go, or when nothing of the prefix runs on,
    as the clean-up after them would then not be put to the test."""
    assert wait_for(lambda: gone(killed), LIMITS["grace"]), "the killed processes are still there"
    left = wine.processes_of(prefix)
    print("after the kill, still running:", *(f"{pid} {line}" for pid, line in left.items()),
          sep="\n  ")
    assert left, "the kill left nothing running, so the clean-up was not put to the test"
    return left
