"""What the tests of the scripts and the Wine harness share: a scratch folder
of each test's own in the build tree, the test run's Wine prefix, and the
environment the commands run in."""

import os
import shutil
import sys
from pathlib import Path

import pytest

from tests.harness.helpers import BUDGET, run
from tools import LIMITS
from tools.wine import session as wine

# What a test writes first in its scratch folder, and so knows it by: any other
# folder of that name is refused, not emptied.
MARK = ".quillfen-test-scratch"
# What scripts/release signs with, when set.
SIGNING_VARIABLES = {"pkcs12": "QUILLFEN_SIGNING_PKCS12",
                     "password_file": "QUILLFEN_SIGNING_PASSWORD_FILE",
                     "timestamp_url": "QUILLFEN_TIMESTAMP_URL"}


def pytest_addoption(parser):
    parser.addoption("--scratch", help="the test's own folder (default: "
                     "BUILD_DIR/test-run/MODULE, where the clean-up of a test run finds it)")


def pytest_configure(config):
    # Each wait of the tests' own is cut to what is left of the run's limit.
    BUDGET.start(config.getoption("time_limit"))


@pytest.fixture(scope="session")
def template_prefix(build_dir):
    """The test run's Wine prefix, which the tests' own prefixes copy."""
    return wine.test_run_prefix(build_dir)


def stop_prefixes(folder):
    """Ends every program of every Wine prefix in the folder; fails, with what
    wine_server said, when it cannot."""
    result = run([wine.WINE_SERVER, "stop-all", folder],
                 LIMITS["wine_server_stop"] + LIMITS["margin"], clean_up=True)
    assert result.returncode == 0, f"wine_server stop-all {folder}: {result.stderr}"


@pytest.fixture(scope="module")
def scratch(request, build_dir):
    """A folder of the test's own, made anew, and removed with the prefixes in
    it once its tests have run."""
    given = request.config.getoption("scratch")
    # As named, no symbolic link followed, so that a link is refused.
    folder = Path(os.path.abspath(given)) if given else \
        build_dir / "test-run" / request.module.__name__.rsplit(".", 1)[-1]
    # The nearest path above it that exists, where the folder would be made.
    above = next(path for path in folder.parents if path.exists() or path.is_symlink())
    if folder.is_symlink() or (folder.exists() and not (folder / MARK).is_file()) \
            or not above.is_dir():
        # Named as the person typed it.
        refusal = f"refusing to use {given or folder}: it is not a folder these tests made; " \
            "left as it was"
        # On the run's own standard error, as every command here refuses a folder.
        with request.config.pluginmanager.getplugin("capturemanager") \
                .global_and_fixture_disabled():
            print(refusal, file=sys.stderr)
        pytest.exit(refusal, returncode=2)
    if folder.exists():
        stop_prefixes(folder)
        shutil.rmtree(folder)
    folder.mkdir(parents=True)
    (folder / MARK).write_text(f"The scratch folder of {request.module.__name__}.\n")
    yield folder
    stop_prefixes(folder)
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture(scope="session")
def command_environment():
    """A function giving the environment the scripts run in: this one without
    a person's signing settings or display, with the given signing variables
    (by their short names: pkcs12, password_file, timestamp_url) and others."""
    def environment(signing=None, **others):
        variables = {name: value for name, value in os.environ.items()
                     if name not in SIGNING_VARIABLES.values() and name != "DISPLAY"}
        variables.update({SIGNING_VARIABLES[name]: str(value)
                          for name, value in (signing or {}).items()})
        variables.update({name: str(value) for name, value in others.items()})
        return variables
    return environment
