"""A live group killed mid-case, as CTest kills a test that runs out of time
(every process of its tree, at once), leaves its wineserver and Wine's
background processes running, and its X display running or its socket in
/tmp/.X11-unix. The clean-up that a test run ends with, however it went
(tools/wine/stop_test_run), must end them all and remove that socket, and
leave running what the run did not start: the dialog that scripts/run shows
from a prefix beside the run's."""

import subprocess
import sys

from tests import fixtures
from tests.harness.helpers import kill_tree, left_running, run, wait_for
from tools import CHECKOUT, LIMITS
from tools.wine import session as wine

STOP_TEST_RUN = CHECKOUT / "tools" / "wine" / "stop_test_run"
TITLE = fixtures.text("dialog.tsv", "window_title")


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
        try:
            # Its session (a prefix copied, a display, a wineserver) comes first.
            assert wait_for(lambda: group.poll() is not None or any(
                "quillfen.exe" in line for line in wine.processes_of(group_prefix).values()),
                LIMITS["wine_server_start"] + LIMITS["margin"]) and group.poll() is None, \
                "the live group never ran quillfen.exe"
        finally:
            killed = kill_tree(group.pid) if group.poll() is None else set()
            group.wait()
        left_running(killed, group_prefix)
        # What its killed X server could not remove: the socket of each display,
        # as the session recorded it (number, process, socket).
        displays = [line.split() for line in
                    (group_prefix / "quillfen-harness" / "displays").read_text().splitlines()]

        cleaned = run([STOP_TEST_RUN, tree], LIMITS["wine_server_stop"] + LIMITS["margin"])
        assert cleaned.returncode == 0, f"the clean-up failed: {cleaned.stderr}"
        assert wait_for(lambda: not wine.processes_of(group_prefix), LIMITS["grace"]), \
            f"still running after the clean-up: {list(wine.processes_of(group_prefix).values())}"
        left_in_tmp = [f"/tmp/.X11-unix/X{number}" for number, _, made in displays
                       if wine.common(group_prefix, "socket_identity", number) == made]
        assert left_in_tmp == [], "the clean-up left the killed display's socket in /tmp"
        assert dialog.poll() is None and person.read(TITLE) is not None, \
            "the clean-up closed the dialog of scripts/run's prefix"
        window = person.read(TITLE)
        person.click(*window.control("OK").centre())
        assert wine.wait_for_exit(dialog) == 0
