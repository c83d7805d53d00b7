"""quillfen-console.exe under Wine, with no display, as a script runs it: its
summary, written to a file and through a pipe, is the Linux console
program's on this computer, with Windows line ends; it ends with status 0
with standard output closed or full; and each kind of argument gives its
text and status, the arguments reaching it as typed. (Its run on a processor
that refuses the check is console_run_test's, under Wine too.)

  /usr/bin/python3 -m pytest tests/windows/console_program_test.py --build-dir build/windows

The Linux console program is the native preset's build
(BUILD_DIR/../native/quillfen-console, or --native-build-dir)."""

import os
import subprocess
from pathlib import Path

import pytest

from tests import fixtures
from tools import LIMITS
from tools.wine import session as wine

HELP = fixtures.text("console.tsv", "help")
UNKNOWN = fixtures.text("console.tsv", "unknown_argument")


def windows_lines(text):
    """The text as msvcrt writes it to a file or a pipe: CR LF line ends."""
    return text.encode().replace(b"\n", b"\r\n")


@pytest.fixture(scope="module")
def console(build_dir):
    program = build_dir / "quillfen-console.exe"
    assert program.is_file(), f"{program} is not built (cmake --build --preset windows)"
    return program


def run_console(build_dir, program, folder, arguments=(), stdout=subprocess.PIPE):
    """The program run under Wine in the test run's prefix, as CTest runs the
    test programs, with no display; returns the run as subprocess gives it,
    its standard error the program's own (Wine's messages apart, and no
    word of wine_run's on an exit status that is not 0, those messages going
    to FOLDER/wine-messages instead). It runs in FOLDER. `stdout` is a file, a
    pipe, or None to run it with standard output closed."""
    command = [str(wine.WINE_RUN), "--limit", str(LIMITS["test_program"]), "--messages",
               str(folder / "wine-messages"), str(wine.test_run_prefix(build_dir)), str(program),
               *arguments]
    if stdout is None:
        command = ["sh", "-c", 'exec "$@" >&-', "sh", *command]
        stdout = subprocess.DEVNULL
    env = {name: value for name, value in os.environ.items() if name != "DISPLAY"}
    return subprocess.run(command, stdin=subprocess.DEVNULL, stdout=stdout,
                          stderr=subprocess.PIPE, env=env, cwd=folder,
                          timeout=LIMITS["test_program"] + LIMITS["margin"], check=False)


@pytest.fixture(scope="module")
def native_summary(request, build_dir):
    """What the Linux console program writes on this computer."""
    given = request.config.getoption("native_build_dir")
    program = Path(given or build_dir.parent / "native") / "quillfen-console"
    assert program.is_file(), f"{program} is not built (cmake --preset native && " \
        "cmake --build --preset native), so there is nothing to compare with"
    result = subprocess.run([str(program)], capture_output=True, timeout=LIMITS["tool"],
                            check=False)
    assert result.returncode == 0, result.stderr
    assert fixtures.console_summary_pattern().search(result.stdout.decode()), \
        "the Linux console program wrote no summary (tests/data/console.tsv)"
    return result.stdout.decode()


@pytest.mark.parametrize("into", ["file", "pipe"])
def test_the_summary_is_the_linux_console_programs(build_dir, console, native_summary,
                                                   tmp_path, into):
    if into == "file":
        with open(tmp_path / "summary.txt", "wb") as out:
            result = run_console(build_dir, console, tmp_path, stdout=out)
        written = (tmp_path / "summary.txt").read_bytes()
    else:
        result = run_console(build_dir, console, tmp_path)
        written = result.stdout
    assert (result.returncode, result.stderr) == (0, b"")
    assert written == windows_lines(native_summary)


@pytest.mark.parametrize("stdout", ["closed", "full"])
def test_ends_well_with_standard_output_closed_or_full(build_dir, console, tmp_path, stdout):
    if stdout == "closed":
        result = run_console(build_dir, console, tmp_path, stdout=None)
    else:
        with open("/dev/full", "wb") as full:
            result = run_console(build_dir, console, tmp_path, stdout=full)
    assert (result.returncode, result.stderr) == (0, b"")


# The arguments, and the help (None) or the unknown argument the program
# names. "?" is also a wildcard that would match the file "a" in the folder
# it runs in, were the C runtime to expand wildcards: /? must reach the
# program as typed.
ARGUMENTS = {
    "slash_question_mark": (["/?"], None),
    "dash_h": (["-h"], None),
    "dash_dash_help": (["--help"], None),
    "a_wildcard": (["?"], "?"),
    "capital_h": (["/H"], "/H"),
    "a_word": (["--verbose"], "--verbose"),
    "empty": ([""], ""),
    "two_words": (["two words"], "two words"),
    "after_help": (["/?", "/quiet"], "/quiet"),
}


@pytest.mark.parametrize("case", ARGUMENTS)
def test_arguments(build_dir, console, tmp_path, case):
    arguments, unknown = ARGUMENTS[case]
    (tmp_path / "a").write_text("a file a wildcard would match\n")
    result = run_console(build_dir, console, tmp_path, arguments)
    if unknown is None:
        assert (result.returncode, result.stderr) == (0, b""), "tests/data/console.tsv, help"
        assert result.stdout == windows_lines(HELP), "tests/data/console.tsv, help"
    else:
        assert (result.returncode, result.stdout) == (2, b""), \
            "an unknown argument ran the check or did not end with status 2"
        assert result.stderr == windows_lines(UNKNOWN.replace("{argument}", unknown)), \
            "tests/data/console.tsv, unknown_argument"
