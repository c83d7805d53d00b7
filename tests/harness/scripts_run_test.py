"""scripts/run runs quillfen.exe in a prefix of its own, a copy of the test
run's made afresh and emptied however the run ends: the dialog closed with
OK; the run stopped as `kill` stops it (TERM to scripts/run alone); Ctrl+C
(INT to its process group); its terminal closed (HUP to the group). It is
stopped while its copy is made, or while the dialog shows; with a display of
a person's, and without one. Each run finds what a run killed before its end
left in that prefix: a whole copy, with a file in it.

scripts/run runs in a copy of the tree in the test's scratch folder, which it
builds as it builds a person's checkout; the test-run prefix of that copy is
itself a copy of the build's.

  /usr/bin/python3 -m pytest tests/harness/scripts_run_test.py --build-dir build/windows"""

import contextlib
import os
import signal
import subprocess
from pathlib import Path

import pytest

from tests.harness.helpers import copy_of_the_tree, ended, kill_tree, run, wait_for
from tools import LIMITS
from tools.wine import session as wine

# What a run killed before its end left in its copy.
LEFT = Path("drive_c/users/Public/left-by-a-killed-run.txt")

# Each way out: with a display or not; when the run is stopped ("copying":
# its copy begun, not ready; "dialog": quillfen.exe running); the signal
# (None: the dialog closed with OK) and whom it reaches (scripts/run alone,
# or its process group); and the exit status scripts/run ends with.
WAYS_OUT = {
    "copying-term": (True, "copying", signal.SIGTERM, "script", 143),
    "copying-ctrl_c": (True, "copying", signal.SIGINT, "group", 130),
    "copying-terminal_closed": (True, "copying", signal.SIGHUP, "group", 129),
    "dialog-closed": (True, "dialog", None, None, 0),
    "dialog-term": (True, "dialog", signal.SIGTERM, "script", 143),
    "dialog-ctrl_c": (True, "dialog", signal.SIGINT, "group", 130),
    "dialog-terminal_closed": (True, "dialog", signal.SIGHUP, "group", 129),
    # Without a display, scripts/run closes the dialog itself.
    "no_display-closed": (False, None, None, None, 0),
    "no_display-term": (False, "dialog", signal.SIGTERM, "script", 143),
    "no_display-ctrl_c": (False, "dialog", signal.SIGINT, "group", 130),
}


@pytest.fixture(name="tree", scope="module")
def fixture_tree(scratch, template_prefix):
    """A copy of the tree, whose test-run prefix is ready."""
    tree = scratch / "tree"
    copy_of_the_tree(tree)
    made = run([wine.WINE_SERVER, "make", tree / "build" / "windows" / "wineprefix"],
               LIMITS["wine_server_start"] + LIMITS["margin"],
               env=dict(os.environ, WINE_PREFIX_TEMPLATE=str(template_prefix)))
    assert made.returncode == 0, made.stderr
    return tree


@pytest.fixture(name="display", scope="module")
def fixture_display(scratch):
    """A person's display, as scripts/run finds it in DISPLAY: an X server
    that no stop of scripts/run's prefixes ends."""
    holder = scratch / "display"
    (holder / "quillfen-harness").mkdir(parents=True)
    with wine.private_display(holder) as display:
        yield display


def left_by_a_killed_run(tree, prefix):
    """The prefix as a run killed before its end leaves it: a whole copy, a
    file of the run's in it."""
    made = run([wine.WINE_SERVER, "make", prefix], LIMITS["wine_server_start"] + LIMITS["margin"],
               env=dict(os.environ, WINE_PREFIX_TEMPLATE=str(tree / "build/windows/wineprefix")))
    assert made.returncode == 0, made.stderr
    (prefix / LEFT).write_text("left by a killed run\n")


def runs_in(prefix, program):
    """Whether the prefix's environment (WINEPREFIX, which names it one way)
    runs PROGRAM, the file name of a process's first word, now: looked at
    often, and so cheaply, straight from /proc."""
    variable = f"WINEPREFIX={wine.one_spelling(prefix)}".encode()
    for process in Path("/proc").glob("[0-9]*"):
        try:
            words = (process / "cmdline").read_bytes().split(b"\0")
            if Path(words[0].decode(errors="replace").replace("\\", "/")).name == program and \
                    variable in (process / "environ").read_bytes().split(b"\0"):
                return True
        except OSError:
            continue
    return False


# When the run is stopped: while the template is copied into the prefix (cp
# runs), or while the dialog shows (quillfen.exe runs).
MOMENTS = {"copying": "cp", "dialog": "quillfen.exe"}


@pytest.mark.parametrize("way_out", WAYS_OUT)
def test_each_way_out_empties_a_copy_made_afresh(tree, display, build_dir, command_environment,
                                                 tmp_path, way_out):
    with_display, moment, sent, whom, status = WAYS_OUT[way_out]
    prefix = tree / "build" / "windows" / ("wineprefix-display" if with_display else "wineprefix-run")
    left_by_a_killed_run(tree, prefix)
    env = command_environment(**({"DISPLAY": display} if with_display else {}))
    # Files, not pipes: Wine's processes would hold a pipe open.
    with open(tmp_path / "stdout", "wb") as out, open(tmp_path / "stderr", "wb") as err:
        started = subprocess.Popen([tree / "scripts" / "run"], cwd=tree, env=env,
                                   stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                   start_new_session=True)
    try:
        if moment:
            # The copy takes a second or so, and without a display the dialog
            # shows for about as long: each is looked for often, and what was
            # seen first is kept, not looked for again, for a copy may end
            # between two looks. A dialog first means there was no copy.
            seen = []

            def came_to_a_moment():
                if started.poll() is not None:
                    seen.append("its end")
                for program in (MOMENTS[moment], "quillfen.exe"):
                    if not seen and runs_in(prefix, program):
                        seen.append(program)
                return bool(seen)

            assert wait_for(came_to_a_moment, LIMITS["build_command"], every=0.02), \
                f"scripts/run neither ended nor came to {MOMENTS[moment]} or quillfen.exe " \
                f"within {LIMITS['build_command']} s"
            assert not (prefix / LEFT).exists(), "scripts/run went on in what a killed run left"
            assert seen == [MOMENTS[moment]], \
                f"scripts/run never reached {moment}: it came to {seen[0]} first; it said: " \
                f"{(tmp_path / 'stderr').read_text()}"
        if sent is None and with_display:
            person = wine.Session(prefix, display, wine.dialog_driver(build_dir))
            window = person.wait_for_program_window("quillfen.exe")
            assert window is not None and window.control("OK") is not None, "no dialog with OK"
            person.click(*window.control("OK").centre())
        elif sent is not None:
            (os.kill if whom == "script" else os.killpg)(started.pid, sent)
        # Its copy's start, then its stop, or all of it without a display.
        limit = LIMITS["build_command"] if moment is None else \
            LIMITS["wine_server_start"] + LIMITS["wine_server_stop"] + LIMITS["margin"]
        exit_status = ended(started, limit, f"scripts/run, after {way_out},")
        wait_for(lambda: not wine.processes_of(prefix), LIMITS["grace"])
        running = wine.processes_of(prefix)
        left = sorted(entry.name for entry in prefix.iterdir())
    finally:
        # What a failure left, so that the next way out starts as the others.
        with contextlib.suppress(ProcessLookupError):
            os.killpg(started.pid, signal.SIGKILL)
        kill_tree(started.pid)
        started.wait()
        run([wine.WINE_SERVER, "stop", "--empty", prefix],
            LIMITS["wine_server_stop"] + LIMITS["margin"], clean_up=True)
    said = (tmp_path / "stdout").read_text() + (tmp_path / "stderr").read_text()
    assert left == ["quillfen-harness"], f"scripts/run left its copy: {left}; it said: {said}"
    assert running == {}, f"scripts/run left its prefix's processes running: {running}"
    assert exit_status == status, \
        f"scripts/run ended with {exit_status}, not {status}; it said: {said}"
