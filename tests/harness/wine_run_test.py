"""What wine_run passes on and what it reports, with stand-ins for Wine and
its wineserver: the program's streams and exit status untouched, Wine's own
lines taken out of its standard error and kept, a failure named, a lost
wineserver named, and a step that hangs, a wait for a lock that another
process holds, or a program that outlives the run's limit, named with the
prefix, within the limits given (tools/time_limits, here shortened)."""

import contextlib
import fcntl
import os
import re
import shutil
import socket
from pathlib import Path

import pytest

from tests.harness.helpers import run
from tools import CHECKOUT, LIMITS, read_limits
from tools.wine import session as wine

WINE_RUN = CHECKOUT / "tools" / "wine" / "wine_run"
WINE_SERVER = WINE_RUN.with_name("wine_server")
COMMON = WINE_RUN.with_name("common.sh")

# Stands in for Wine's launcher: prints what the case asks for, and whether
# its standard output is open, then exits with the status asked for. With
# FAKE_WINE_HANG naming wineboot or the program, that one never ends by itself.
FAKE_WINE = r"""#!/bin/sh
if [ "$1" = --version ]; then echo wine-stand-in; exit 0; fi
if [ "$1" = wineboot ]; then
    [ "$FAKE_WINE_HANG" != wineboot ] || exec sleep 600
    touch "$WINEPREFIX/.update-timestamp"; exit 0
fi
[ "$FAKE_WINE_HANG" != program ] || exec sleep 600
if [ -e /proc/self/fd/1 ]; then echo "program output"; else echo "program: stdout closed" >&2; fi
echo "program: an error line of its own" >&2
[ -z "$FAKE_WINE_MESSAGE" ] || echo "$FAKE_WINE_MESSAGE" >&2
echo "it looks like wine32 is missing, you should install it." >&2
exit "$FAKE_WINE_STATUS"
"""
# Stands in for the wineserver, which none of these programs needs.
FAKE_WINESERVER = "#!/bin/sh\nexit 0\n"

MISSING_DLL = ('0024:err:module:import_dll Library msvcrt.dll (which is needed by '
               'L"C:\\windows\\system32\\program.exe") not found')
CLIENT_ERROR = "wine client error:0: recvmsg: Connection reset by peer"
OWN_LINE = "program: an error line of its own\n"
# The limits these tests run with: short, so that a hang shows in seconds, and
# all of a run well within limit_tool, which each run is given here; but a
# lock's own limit longer than the margin, so that a wait that took all of it
# would outlast its command's limit and the margin.
SHORT_LIMITS = {"grace": 1, "wineserver_end": 2, "wineboot": 2, "first_program": 2, "prefix": 6,
                "test_program": 3, "wine_server_stop": 4, "lock": 3 * LIMITS["margin"]}


def stand_ins(folder, status=0, message="", hang=""):
    """The environment the harness's commands run in here: the stand-ins for
    Wine and its wineserver first in PATH, and the short limits."""
    bin_dir = folder / "bin"
    bin_dir.mkdir(parents=True)
    for name, script in (("wine", FAKE_WINE), ("wineserver", FAKE_WINESERVER)):
        (bin_dir / name).write_text(script)
        (bin_dir / name).chmod(0o755)
    limits = folder / "time_limits"
    limits.write_text("".join(f"limit_{name}={SHORT_LIMITS.get(name, seconds)}\n"
                              for name, seconds in LIMITS.items()))
    return dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}", FAKE_WINE_STATUS=str(status),
                FAKE_WINE_MESSAGE=message, FAKE_WINE_HANG=hang, QUILLFEN_TIME_LIMITS=str(limits))


def harness_prefix(prefix, env, ready=True):
    """A prefix this harness made, which (unless `ready` is false) counts as
    ready for the Wine installed (the stand-in), as the harness marks it."""
    (prefix / "quillfen-harness").mkdir(parents=True)
    if ready:
        marked = run(["bash", "-c", 'source "$0"; prefix_kind >"$ready"', COMMON], LIMITS["tool"],
                     env=dict(env, prefix=str(prefix)))
        assert marked.returncode == 0, marked.stderr
    return prefix


@contextlib.contextmanager
def held(path):
    """A lock on the file or folder at PATH, held by this process, as another
    harness command holds it, until the block ends."""
    descriptor = os.open(path, os.O_RDONLY if path.is_dir() else os.O_WRONLY | os.O_CREAT)
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX)
        yield
    finally:
        os.close(descriptor)


def run_wine_run(folder, status=0, message="", messages_file=False, close_stdout=False,
                 dead_server=False, ready=True, hang="", limit=None):
    """wine_run on a stand-in program, in a prefix this harness made and
    (unless `ready` is false) counts as ready; returns its result, the
    prefix, and its runs.log."""
    env = stand_ins(folder, status, message, hang)
    prefix = harness_prefix(folder / "prefix", env, ready)
    if dead_server:
        boot = Path("/proc/sys/kernel/random/boot_id").read_text().strip()
        (prefix / "quillfen-harness" / "server").write_text(f"999999999 {boot}\n")
    command = [str(WINE_RUN)]
    if limit:
        command += ["--limit", str(limit)]
    if messages_file:
        command += ["--messages", str(folder / "messages")]
    command += [str(prefix), "program.exe"]
    if close_stdout:
        command = ["sh", "-c", 'exec "$@" >&-', "sh"] + command
    result = run(command, LIMITS["tool"] + LIMITS["margin"], env=env)
    runs_log = prefix / "quillfen-harness" / "runs.log"
    return result, prefix, runs_log.read_text() if runs_log.exists() else ""


def failure_report(status, message, prefix):
    """What wine_run says when the program fails."""
    return (f"wine_run: program.exe exited with status {status}\n"
            "wine_run: Wine's messages for this run (kept in "
            f"{prefix}/quillfen-harness/runs.log):\n    {message}\n")


# Each case: the program's status, Wine's message, the options; then what
# wine_run must end with, write to standard output and to standard error (a
# function of the prefix), and whether the run is logged with Wine's message.
CASES = {
    "missing_dll": (53, MISSING_DLL, {}, 53, "program output\n",
                    lambda prefix: OWN_LINE + failure_report(53, MISSING_DLL, prefix), True),
    "cut_off_by_the_wineserver": (1, CLIENT_ERROR, {}, 1, "program output\n",
                                  lambda prefix: OWN_LINE + failure_report(1, CLIENT_ERROR, prefix),
                                  True),
    "passes_with_a_wine_message": (0, MISSING_DLL, {}, 0, "program output\n",
                                   lambda prefix: OWN_LINE, True),
    "passes_quietly": (0, "", {}, 0, "program output\n", lambda prefix: OWN_LINE, False),
    "caller_judges_the_status": (1, MISSING_DLL, {"messages_file": True}, 1, "program output\n",
                                 lambda prefix: OWN_LINE, True),
    "stdout_closed": (0, "", {"close_stdout": True}, 0, "",
                      lambda prefix: "program: stdout closed\n" + OWN_LINE, False),
}


@pytest.mark.parametrize("case", CASES)
def test_streams_status_and_report(tmp_path, case):
    status, message, options, returncode, stdout, stderr, logged = CASES[case]
    result, prefix, runs_log = run_wine_run(tmp_path, status, message, **options)
    assert (result.returncode, result.stdout, result.stderr) == \
        (returncode, stdout, stderr(prefix))
    assert "wine32 is missing" not in runs_log, "Debian's launcher note was kept"
    if logged:
        assert f"exit status {status}\n{message}\n" in runs_log
    else:
        assert runs_log == ""
    if options.get("messages_file"):
        assert (tmp_path / "messages").read_text() == message + "\n"


def test_a_prefix_whose_path_holds_a_backslash(tmp_path):
    """The prefix's path reaches every tool as it is: a backslash in it is
    not taken for an escape, and Wine's messages are kept in its own log."""
    result, prefix, runs_log = run_wine_run(tmp_path / "win\\temp", 53, MISSING_DLL)
    assert (result.returncode, result.stdout, result.stderr) == \
        (53, "program output\n", OWN_LINE + failure_report(53, MISSING_DLL, prefix))
    assert f"exit status 53\n{MISSING_DLL}\n" in runs_log


def test_a_lost_wineserver_is_named(tmp_path):
    result, _, _ = run_wine_run(tmp_path, dead_server=True)
    assert result.returncode == 125
    assert "is not running: it was killed or it crashed" in result.stderr
    assert "program output" not in result.stdout, "the program ran without its wineserver"


# Each lock a harness command waits for while another process holds it: the
# prefix it finds (new: an empty folder; claimed: the harness's folder only;
# ready; copy: a copy with a file in it), the lock (a path in the prefix),
# the command and the limit it keeps, the exit status it ends with, the wait
# it names when its time runs out, and what it leaves as it was.
LOCK_WAITS = {
    "claim_of_a_new_prefix": (
        "new", ".", [WINE_RUN, "{prefix}", "program.exe"], SHORT_LIMITS["prefix"], 125,
        "the wait for another process claiming the new prefix (a lock on the folder)",
        lambda prefix: list(prefix.iterdir()) == []),
    "another_caller_making_the_prefix": (
        "claimed", "quillfen-harness/lock", [WINE_RUN, "{prefix}", "program.exe"],
        SHORT_LIMITS["prefix"], 125,
        "the wait for another process making the prefix (lock {prefix}/quillfen-harness/lock)",
        lambda prefix: not (prefix / "quillfen-harness" / "ready").exists()),
    # The program uses its whole limit: the wait for the log comes after it.
    "a_line_of_the_runs_log": (
        "ready", "quillfen-harness/runs.log",
        [WINE_RUN, "--limit", SHORT_LIMITS["test_program"], "{prefix}", "program.exe"],
        SHORT_LIMITS["test_program"], 125,
        "the wait for another run writing to {prefix}/quillfen-harness/runs.log (a lock on it)",
        lambda prefix: "program.exe: exit status 124\n" in
        (prefix / "quillfen-harness" / "runs.log").read_text()),
    "a_copy_emptied_while_it_is_made": (
        "copy", "quillfen-harness/lock", [WINE_SERVER, "stop", "--empty", "{prefix}"],
        SHORT_LIMITS["wine_server_stop"], 1,
        "the wait for another process making the prefix (lock {prefix}/quillfen-harness/lock)",
        lambda prefix: (prefix / "drive_c" / "left.txt").exists()),
}


@pytest.mark.parametrize("case", LOCK_WAITS)
def test_a_wait_for_a_lock_another_holds_ends_within_its_commands_limit(tmp_path, case):
    """Another process holds the lock throughout: the command still ends
    within its own limit and the margin (this run's time limit), its wait cut
    to what the command has left, and names the wait and the prefix."""
    found, lock, command, limit, status, wait, untouched = LOCK_WAITS[case]
    env = stand_ins(tmp_path, hang="program")
    prefix = tmp_path / "prefix"
    if found == "new":
        prefix.mkdir()
    else:
        harness_prefix(prefix, env, ready=found != "claimed")
    if found == "copy":
        (prefix / "quillfen-harness" / "copy").write_text("/a/template\n")
        (prefix / "drive_c").mkdir()
        (prefix / "drive_c" / "left.txt").write_text("a file of the copy's\n")
    with held(prefix / lock):
        result = run([str(part).format(prefix=prefix) for part in command],
                     limit + LIMITS["margin"], env=env)
    assert result.returncode == status, result.stderr
    wait = re.escape(wait.format(prefix=prefix))
    assert re.search(rf"^wine: {wait} (did not end within \d+ s|was not started)[^\n]*, "
                     rf"for the prefix {re.escape(str(prefix))}$", result.stderr, re.MULTILINE), \
        result.stderr
    assert untouched(prefix), "what the lock's holder was doing was touched"


def test_a_step_that_hangs_is_named_with_the_prefix(tmp_path):
    """wineboot never ends: each attempt at making the prefix is ended at
    wineboot's limit, and the whole within the prefix's."""
    result, prefix, _ = run_wine_run(tmp_path, ready=False, hang="wineboot")
    assert result.returncode == 125
    assert f"wine: making the prefix (wineboot -i) did not end within 2 s, for the prefix " \
        f"{prefix}\n" in result.stderr
    assert f"could not make a working Wine prefix in {prefix}" in result.stderr
    assert not (prefix / "quillfen-harness" / "ready").exists()


def test_a_program_that_outlives_the_run_is_named(tmp_path):
    result, prefix, _ = run_wine_run(tmp_path, hang="program", limit=3)
    assert result.returncode == 125
    assert f"wine_run: program.exe did not end within the run's 3 s (wine_run --limit), " \
        f"for the prefix {prefix}\n" in result.stderr
    # Nobody holds the runs log: no wait for it is blamed, and the run is logged.
    assert "runs.log (a lock on it)" not in result.stderr, result.stderr
    assert "program.exe: exit status 124\n" in \
        (prefix / "quillfen-harness" / "runs.log").read_text()


def test_a_step_is_cut_to_what_its_command_has_left(tmp_path):
    """A step longer than the time its command has left ends when the command
    runs out, and one that comes after is not started; each says so."""
    script = ('source "$0"; set_deadline 2 "the test"; bounded 10 sleeping sleep 30; '
              'echo "status $?"; bounded 10 late true; echo "status $?"')
    prefix = tmp_path / "prefix"
    result = run(["bash", "-c", script, COMMON], LIMITS["tool"],
                 env=dict(os.environ, prefix=str(prefix)))
    assert result.stdout == "status 124\nstatus 124\n", result.stderr
    assert re.fullmatch(
        r"wine: sleeping did not end within [12] s, what was left of the 2 s of the test, "
        rf"for the prefix {re.escape(str(prefix))}\n"
        r"wine: late was not started: no time was left of the 2 s of the test, "
        rf"for the prefix {re.escape(str(prefix))}\n", result.stderr), result.stderr


def test_a_poll_is_cut_to_what_its_command_has_left(tmp_path):
    """A wait for a condition that never comes true ends when its command
    runs out of time, not at the wait's own limit."""
    script = ('source "$0"; start=$SECONDS; set_deadline 2 "the test"; poll 10 false; '
              'echo "status $? after $((SECONDS - start)) s"')
    result = run(["bash", "-c", script, COMMON], LIMITS["tool"],
                 env=dict(os.environ, prefix=str(tmp_path / "prefix")))
    # 2 s, give or take the clock's turn and a busy machine; 10 s where the
    # poll kept its own limit.
    assert re.fullmatch(r"status 1 after [1-4] s\n", result.stdout), result.stdout + result.stderr


@pytest.fixture(name="server_folder")
def fixture_server_folder(tmp_path):
    """A prefix of the harness's, and the folder in /tmp that a killed
    wineserver of it left: its own server folder there, with a socket that
    something (the yielded listener) still listens on. Yields the prefix, the
    folder, its own server folder and the listener; all removed after."""
    prefix = tmp_path / "prefix"
    (prefix / "quillfen-harness").mkdir(parents=True)
    folder = Path(run(["mktemp", "-d", "/tmp/wine-XXXXXX"], LIMITS["tool"]).stdout.strip())
    listener = socket.socket(socket.AF_UNIX)
    try:
        (prefix / "wineserver").write_text(f"{folder.name}\n")
        own = folder / wine.common(prefix, "server_folder_name")
        own.mkdir()
        (own / "lock").write_text("")
        listener.bind(str(own / "socket"))
        listener.listen()
        yield prefix, folder, own, listener
    finally:
        listener.close()
        shutil.rmtree(folder, ignore_errors=True)


def test_a_killed_wineservers_folder_goes_but_not_a_socket_in_use(server_folder):
    """What a killed wineserver leaves in its folder in /tmp, its lock and its
    socket, goes with the folder; a socket something listens on stays, and so
    does the server folder of another prefix beside it."""
    prefix, folder, own, listener = server_folder
    other = folder / "server-0-0"
    other.mkdir()
    (other / "lock").write_text("")
    wine.common(prefix, "remove_server_folder")
    assert (own / "socket").exists(), "a socket something listens on was removed"
    listener.close()
    wine.common(prefix, "remove_server_folder")
    assert not own.exists(), f"the killed wineserver's folder stayed: {list(own.iterdir())}"
    assert (other / "lock").exists(), "another prefix's server folder was touched"


def test_emptying_a_prefix_keeps_the_name_of_a_wineserver_folder_still_in_tmp(server_folder):
    """A prefix is emptied after a stop; where its wineserver's folder in /tmp
    could not go yet (a process still holds its socket), the file that names
    it stays, so that a later stop removes it."""
    prefix, folder, _, listener = server_folder
    (prefix / "drive_c").mkdir()
    wine.common(prefix, "empty_prefix")
    assert sorted(p.name for p in prefix.iterdir()) == ["quillfen-harness", "wineserver"]
    listener.close()
    wine.common(prefix, "empty_prefix")
    assert sorted(p.name for p in prefix.iterdir()) == ["quillfen-harness"]
    assert not folder.exists(), "the wineserver's folder stayed in /tmp"


def test_the_limits_file_is_read_strictly(tmp_path):
    (tmp_path / "limits").write_text("limit_wineboot=120\nwineboot = 120\n")
    with pytest.raises(ValueError, match="line 2"):
        read_limits(tmp_path / "limits")
