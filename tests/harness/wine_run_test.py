"""What wine_run passes on and what it reports, with a stand-in for Wine: the
program's streams and exit status untouched, Wine's own lines taken out of its
standard error and kept, a failure named, a lost wineserver named, and a
write into the files the prefix shares with others failing the run."""

import os
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
WINE_RUN = ROOT / "tools" / "wine" / "wine_run"
COMMON = WINE_RUN.with_name("common.sh")

# Stands in for Wine's launcher: prints what the case asks for, and whether
# its standard output is open, writes into the prefix's shared file when asked,
# then exits with the status asked for.
FAKE_WINE = r"""#!/bin/sh
if [ "$1" = --version ]; then echo wine-stand-in; exit 0; fi
if [ -e /proc/self/fd/1 ]; then echo "program output"; else echo "program: stdout closed" >&2; fi
echo "program: an error line of its own" >&2
[ -z "$FAKE_WINE_MESSAGE" ] || echo "$FAKE_WINE_MESSAGE" >&2
[ -z "$FAKE_WINE_WRITES" ] || echo "written" >>"$WINEPREFIX/$FAKE_WINE_WRITES"
echo "it looks like wine32 is missing, you should install it." >&2
exit "$FAKE_WINE_STATUS"
"""

MISSING_DLL = ('0024:err:module:import_dll Library msvcrt.dll (which is needed by '
               'L"C:\\windows\\system32\\program.exe") not found')
CLIENT_ERROR = "wine client error:0: recvmsg: Connection reset by peer"
SHARED = "drive_c/windows/system32/shared.dll"


def run_wine_run(folder, status, message, messages_file=False, close_stdout=False,
                 dead_server=False, writes_shared=False):
    """wine_run on a stand-in program, in a prefix this harness made and
    counts as ready; returns its result and its runs.log."""
    prefix = folder / "prefix"
    bin_dir = folder / "bin"
    bin_dir.mkdir(parents=True)
    (bin_dir / "wine").write_text(FAKE_WINE)
    (bin_dir / "wine").chmod(0o755)
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}", FAKE_WINE_STATUS=str(status),
               FAKE_WINE_MESSAGE=message, FAKE_WINE_WRITES=SHARED if writes_shared else "")
    harness_dir = prefix / "quillfen-harness"
    harness_dir.mkdir(parents=True)
    (prefix / SHARED).parent.mkdir(parents=True)
    (prefix / SHARED).write_text("a program file\n")
    # Ready for the Wine installed (the stand-in), with its shared files listed,
    # as the harness itself makes them.
    subprocess.run(["bash", "-c", 'source "$0"; prefix_kind >"$ready"; '
                    'program_files_state "$prefix" >"$shared_list"', str(COMMON)],
                   env=dict(env, prefix=str(prefix)), timeout=60, check=True)
    if dead_server:
        boot = Path("/proc/sys/kernel/random/boot_id").read_text().strip()
        (harness_dir / "server").write_text(f"999999999 {boot}\n")
    command = [str(WINE_RUN)]
    if messages_file:
        command += ["--messages", str(folder / "messages")]
    command += [str(prefix), "program.exe"]
    if close_stdout:
        command = ["sh", "-c", 'exec "$@" >&-', "sh"] + command
    result = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                            text=True, timeout=60, check=False)
    runs_log = harness_dir / "runs.log"
    return result, runs_log.read_text() if runs_log.exists() else ""


# name, the program's status, Wine's message, options
CASES = [
    ("missing_dll", 53, MISSING_DLL, {}),
    ("cut_off_by_the_wineserver", 1, CLIENT_ERROR, {}),
    ("passes_with_a_wine_message", 0, MISSING_DLL, {}),
    ("passes_quietly", 0, "", {}),
    ("caller_judges_the_status", 1, MISSING_DLL, {"messages_file": True}),
    ("stdout_closed", 0, "", {"close_stdout": True}),
]


@pytest.mark.parametrize("status, message, options", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_streams_status_and_report(tmp_path, status, message, options):
    result, logged = run_wine_run(tmp_path, status, message, **options)
    out, err = result.stdout, result.stderr
    reported = status != 0 and not options.get("messages_file")
    assert result.returncode == status
    if options.get("close_stdout"):
        assert "program: stdout closed" in err
    else:
        assert out == "program output\n"
    assert "program: an error line of its own" in err
    if not reported:
        own = ("program: stdout closed\n" if options.get("close_stdout") else "") + \
            "program: an error line of its own\n"
        assert err == own, "standard error holds more than the program wrote"
    assert "wine32 is missing" not in err + logged, "Debian's launcher note was kept"
    assert (f"exited with status {status}" in err) == reported
    if message:
        assert (message in err) == reported
        assert message in logged and f"exit status {status}" in logged
    else:
        assert logged == "" or status != 0, "a quiet run that passed was logged"
    if options.get("messages_file"):
        assert message in (tmp_path / "messages").read_text()


def test_a_lost_wineserver_is_named(tmp_path):
    result, _ = run_wine_run(tmp_path, 0, "", dead_server=True)
    assert result.returncode == 125
    assert "is not running: it was killed or it crashed" in result.stderr
    assert "program output" not in result.stdout, "the program ran without its wineserver"


def test_a_write_into_a_shared_file_fails_the_run(tmp_path):
    result, _ = run_wine_run(tmp_path, 0, "", writes_shared=True)
    assert result.returncode == 125
    assert "wrote into Wine's program files" in result.stderr
    assert SHARED in result.stderr
    assert not (tmp_path / "prefix" / "quillfen-harness" / "ready").exists(), \
        "the prefix is not made anew"
