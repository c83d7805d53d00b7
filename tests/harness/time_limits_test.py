"""The time limits nest by construction (tools/time_limits), so that a step
that hangs is reported by the harness, naming the step, never by CTest
killing the test around it: every CTest test's TIMEOUT is the limit of the
command it runs and limit_margin, and a pytest run that outlives its own
limit says where it was and ends. The clean-up of a test run waits for every
other test; and no shell script waits for a lock without a limit, or polls
to a count of its own.

  /usr/bin/python3 -m pytest tests/harness/time_limits_test.py"""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from tests.harness.helpers import ctest_tests, run
from tools import CHECKOUT, LIMITS


@pytest.fixture(name="ctest_tests")
def fixture_ctest_tests(build_dir, tmp_path):
    """The build's CTest tests, as CTest lists them: each one's command and
    properties."""
    return ctest_tests(build_dir, tmp_path)


def command_limit(command):
    """The limit the command keeps by itself: pytest's --time-limit,
    wine_run's --limit, or the limit of the harness command it is; None for
    a command that keeps none."""
    for option in ("--time-limit", "--limit"):
        if option in command[:-1]:
            return int(command[command.index(option) + 1])
    name = Path(command[0]).name
    if name == "wine_server" and command[1] == "start":
        return LIMITS["wine_server_start"]
    if name == "stop_test_run":
        # It stops its prefixes side by side, each within a stop's limit.
        return LIMITS["wine_server_stop"]
    return None


def test_every_ctest_tests_timeout_is_its_commands_limit_and_the_margin(ctest_tests):
    wrong = []
    for name, (command, properties) in ctest_tests.items():
        limit = command_limit(command)
        if limit is None:
            wrong.append(f"{name}: its command keeps no limit of its own: {' '.join(command)}")
        elif properties.get("TIMEOUT") != limit + LIMITS["margin"]:
            wrong.append(f"{name}: TIMEOUT {properties.get('TIMEOUT')}, not its command's "
                         f"{limit} s and the margin, {LIMITS['margin']} s")
    assert wrong == []


def test_a_pytest_run_that_outlives_its_limit_says_where_it_was(tmp_path):
    (tmp_path / "hanging_test.py").write_text("import time\n\n\ndef test_hangs():\n"
                                              "    time.sleep(60)\n")
    # Named from its own folder: pytest takes a "[...]" in a path (the
    # checkout's, say) for a test's parameters.
    result = run([sys.executable, "-m", "pytest", "-p", "tests.conftest", "-p", "no:cacheprovider",
                  "hanging_test.py", "--time-limit", "2"], LIMITS["tool"], cwd=tmp_path,
                 env=dict(os.environ, PYTHONPATH=str(CHECKOUT)))
    assert result.returncode != 0, "the run passed"
    assert "Timeout (0:00:02)!" in result.stderr, result.stderr
    assert 'hanging_test.py", line 5 in test_hangs' in result.stderr, result.stderr


def test_the_clean_up_of_a_run_waits_for_every_other_test(ctest_tests):
    """It ends every Wine process under test-run/, where each test makes its
    prefixes: one that ran beside a test would end what the test still uses,
    and fail the run for it."""
    waited_for = set(ctest_tests["wine_server_stop"][1].get("DEPENDS", []))
    beside = sorted(set(ctest_tests) - waited_for - {"wine_server_stop"})
    assert beside == [], f"the clean-up (wine_server_stop) can run beside {', '.join(beside)}"


def shell_scripts():
    """Every shell script of the tree: the tracked files and new ones that
    start with a shell's #!, and the files the scripts source."""
    listed = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            cwd=CHECKOUT, capture_output=True, check=True,
                            timeout=LIMITS["tool"]).stdout.decode().split("\0")
    found = []
    for name in filter(None, listed):
        path = CHECKOUT / name
        if path.is_file() and (path.suffix == ".sh" or re.match(
                rb"#!(/usr/bin/env |/bin/)(ba)?sh", path.read_bytes()[:40])):
            found.append(path)
    assert found, "no shell script found"
    return found


def test_every_wait_of_the_shell_scripts_has_a_limit_of_its_own():
    """A lock waited for without a limit (flock without -w), or a poll that
    counts to a number written in the script rather than from
    tools/time_limits, would wait outside the limits that nest."""
    unbounded = []
    for path in shell_scripts():
        for number, line in enumerate(path.read_text().splitlines(), 1):
            code = line.split("#", 1)[0]
            if re.search(r"\bflock\b(?!.*\s-w\s)", code) or re.search(r"\$\(seq [0-9]", code):
                unbounded.append(f"{path.relative_to(CHECKOUT)}, line {number}: {line.strip()}")
    assert unbounded == [], "waits without a limit from tools/time_limits:\n" + "\n".join(unbounded)
