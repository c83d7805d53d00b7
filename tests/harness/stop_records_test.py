"""What `wine_server stop` and `stop-all` tell a program (--records): a line
for each process a stop ended, its kind, pid, name and prefix, tab between;
"served" for the wineserver `wine_server start` started and Wine's own
programs under it, "other" for anything else. tools/wine/stop_test_run reads
these, never the messages for people, and takes the run prefix's served
processes for what they are wherever the build tree lies.

  /usr/bin/python3 -m pytest tests/harness/stop_records_test.py --build-dir build/windows"""

import contextlib
import os
import signal
import subprocess

from tests.harness.helpers import process_state, run, threads_of, tree_of, wait_for
from tools import CHECKOUT, LIMITS
from tools.wine import session as wine

STOP_TEST_RUN = CHECKOUT / "tools" / "wine" / "stop_test_run"


def running_in(prefix, template_prefix, *command):
    """The command run with wine_run in a new prefix, copied from the test
    run's, that a wineserver of its own serves."""
    started = run([wine.WINE_SERVER, "start", prefix], LIMITS["wine_server_start"]
                  + LIMITS["margin"], env=dict(os.environ, WINE_PREFIX_TEMPLATE=str(template_prefix)))
    assert started.returncode == 0
    return subprocess.Popen([str(wine.WINE_RUN), str(prefix), *map(str, command)],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def test_stop_all_records_what_it_ended(scratch, build_dir, template_prefix):
    prefix = scratch / "prefixes" / "with a space [1]"
    # A program of the prefix's, not Wine's own, that waits for a window that
    # never comes.
    waiting = running_in(prefix, template_prefix, wine.dialog_driver(build_dir),
                         "wait", "no such window", LIMITS["dialog"])
    try:
        assert wait_for(lambda: any("dialog_driver.exe" in line
                                    for line in wine.processes_of(prefix).values()),
                        LIMITS["first_program"]), "the waiting program never ran"
        records = scratch / "records"
        stopped = run([wine.WINE_SERVER, "stop-all", "--records", records, scratch / "prefixes"],
                      LIMITS["wine_server_stop"] + LIMITS["margin"])
    finally:
        waiting.wait(LIMITS["wine_server_stop"] + LIMITS["margin"])
    assert stopped.returncode == 0
    lines = [line.split("\t") for line in records.read_text().splitlines()]
    print("records:", *lines, sep="\n  ")
    assert lines and all(len(fields) == 4 for fields in lines), "not four fields a line"
    assert {fields[3] for fields in lines} == {wine.one_spelling(prefix)}
    kinds = {}
    for kind, pid, name, _ in lines:
        assert pid.isdigit()
        kinds.setdefault(kind, set()).add(name)
    assert set(kinds) == {"served", "other"}
    assert "dialog_driver.exe" in kinds["other"], "the program the prefix ran is not 'other'"
    assert any(name.startswith("wineserver") for name in kinds["served"]), \
        "the wineserver wine_server start started is not 'served'"
    assert "ended what still ran of" in stopped.stdout, "the message for people is gone"


def test_the_clean_up_knows_the_run_prefix_in_a_tree_whose_path_holds_a_backslash(
        scratch, template_prefix):
    """The run prefix's wineserver serves the run to its end: the clean-up
    ends it without calling it left behind, whatever the build tree's path
    holds."""
    tree = scratch / "win\\temp"
    running_in(tree / "wineprefix", template_prefix, "cmd.exe", "/c", "exit 0").wait(
        LIMITS["first_program"])
    cleaned = run([STOP_TEST_RUN, "--at-end", tree], LIMITS["wine_server_stop"] + LIMITS["margin"])
    assert cleaned.returncode == 0, f"the clean-up failed: {cleaned.stderr}"
    assert wait_for(lambda: not wine.processes_of(tree / "wineprefix"), LIMITS["grace"]), \
        "the clean-up left the run prefix's processes running"


def main_thread_ended(pid):
    """Whether the process's main thread has ended (the kernel shows it as a
    zombie) while another of its threads goes on."""
    try:
        states = {thread.name: process_state(thread)
                  for thread in threads_of(f"/proc/{pid}")}
    except OSError:
        return False
    return states.pop(str(pid), None) == "Z" and any(state != "Z" for state in states.values())


def test_stop_ends_a_program_whose_main_thread_has_ended(scratch, build_dir, template_prefix):
    """A Wine program can go on in its other threads once its main thread has
    ended, and the kernel then shows its environment and command line only
    through them. With its wineserver killed under it, only a search of the
    prefix's processes can end it: stop finds, records and ends it."""
    prefix = scratch / "main thread ended"
    program = running_in(prefix, template_prefix,
                         build_dir / "tests" / "harness" / "main_thread_ends.exe")
    found = set()
    try:
        def going_on():
            found.update(pid for pid, line in wine.processes_of(prefix).items()
                         if "main_thread_ends.exe" in line and main_thread_ended(pid))
            return found
        assert wait_for(going_on, LIMITS["first_program"]), \
            "no process of the prefix was found going on after its main thread ended"
        server = int((prefix / "quillfen-harness" / "server").read_text().split()[0])
        os.kill(server, signal.SIGKILL)
        records = scratch / "records-main-thread-ended"
        stopped = run([wine.WINE_SERVER, "stop", "--records", records, prefix],
                      LIMITS["wine_server_stop"] + LIMITS["margin"])
        assert stopped.returncode == 0
        recorded = records.read_text().splitlines()
        ended = wait_for(lambda: not wine.processes_of(prefix), LIMITS["grace"])
        left = {} if ended else wine.processes_of(prefix)
    finally:
        # Whatever the stop left, so that a failure leaves nothing running.
        for pid in found & set(wine.processes_of(prefix)) | tree_of(program.pid):
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        program.wait(LIMITS["grace"])
    pid = next(iter(found))
    assert f"other\t{pid}\tmain_thread_ends.exe\t{wine.one_spelling(prefix)}" in recorded, \
        f"the program is not recorded by name: {recorded}"
    assert left == {}, f"still running after the stop: {left}"
    assert wine.server_folders(prefix) == [], \
        "the stop left the killed wineserver's folder, its socket in it, in /tmp"


def test_a_prefix_whose_path_would_break_a_record_is_refused(scratch):
    """A record is one line of fields separated by tabs: a prefix whose path
    holds either is refused, and nothing is written."""
    records = scratch / "refused-records"
    for name in ("with\ta tab", "with\na line feed"):
        refused = run([wine.WINE_SERVER, "stop", "--records", records, scratch / name],
                      LIMITS["wine_server_stop"] + LIMITS["margin"])
        assert refused.returncode == 2, f"{name!r} was not refused"
        assert "its path holds a tab or a line feed" in refused.stderr
        assert not (scratch / name).exists()
    assert not records.exists()
