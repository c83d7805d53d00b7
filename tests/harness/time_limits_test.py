"""The time limits nest by construction (tools/time_limits), so that a step
that hangs is reported by the harness, naming the step, never by CTest
killing the test around it: every CTest test's TIMEOUT is the limit of the
command it runs and limit_margin, and a pytest run that outlives its own
limit says where it was and ends, and a command a test runs that outlives
what is left of that limit is named by the test before. The clean-up of a
test run waits for every other test. (That each wait of the harness's
commands is cut to what its command has left, wine_run_test.py shows of
each.)

  /usr/bin/python3 -m pytest tests/harness/time_limits_test.py"""

import os
import re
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


def test_a_tests_command_that_hangs_is_named_within_the_runs_limit(tmp_path):
    """The run's limit is a budget for the commands its tests run one after
    another: a command that outlives what is left of it is killed and named
    by the test, before the run's limit ends the run, whatever its own
    limit."""
    (tmp_path / "hanging_command_test.py").write_text(
        "from tests.harness.helpers import run\n\n\ndef test_hangs():\n"
        "    run(['sleep', '60'], 60)\n")
    result = run([sys.executable, "-m", "pytest", "-p", "tests.conftest", "-p",
                  "tests.harness.conftest", "-p", "no:cacheprovider", "hanging_command_test.py",
                  "--time-limit", "8"], LIMITS["tool"], cwd=tmp_path,
                 env=dict(os.environ, PYTHONPATH=str(CHECKOUT)))
    assert "Timeout (0:00:08)!" not in result.stderr, "the run's limit ended it, not the test"
    assert result.returncode == 1, "the run passed"
    assert re.search(r"sleep 60 did not end within \d s, what was left of the run's 8 s; it was "
                     r"killed", result.stdout), result.stdout


def test_the_clean_up_of_a_run_waits_for_every_other_test(ctest_tests):
    """It ends every Wine process under test-run/, where each test makes its
    prefixes: one that ran beside a test would end what the test still uses,
    and fail the run for it."""
    waited_for = set(ctest_tests["wine_server_stop"][1].get("DEPENDS", []))
    beside = sorted(set(ctest_tests) - waited_for - {"wine_server_stop"})
    assert beside == [], f"the clean-up (wine_server_stop) can run beside {', '.join(beside)}"
