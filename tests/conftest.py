"""What the Python tests share: where the Windows build is, a scratch folder of
each test's own in the build tree, each test's outcome for its fixtures, and
the exit status CTest reads as skipped."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
WINE_SERVER = ROOT / "tools" / "wine" / "wine_server"
# What a test writes first in its scratch folder, and so knows it by: any other
# folder of that name is refused, not emptied.
MARK = ".quillfen-test-scratch"


# pytest's exit status when some tests were skipped and none failed: CTest
# counts such a run as skipped (SKIP_RETURN_CODE), never as passed, since a
# skipped test is a difference between Wine and Windows that nothing here proves.
SKIPPED = 77


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """Keeps each phase's report on the test, where its fixtures can see
    whether it failed."""
    outcome = yield
    report = outcome.get_result()
    setattr(item, f"report_{report.when}", report)


def pytest_configure(config):
    # pytest makes its --basetemp folder, but not the folders above it.
    if config.option.basetemp:
        Path(config.option.basetemp).absolute().parent.mkdir(parents=True, exist_ok=True)


def pytest_sessionfinish(session, exitstatus):
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    if exitstatus == 0 and reporter is not None and reporter.stats.get("skipped"):
        session.exitstatus = SKIPPED


def pytest_addoption(parser):
    parser.addoption("--build-dir", default=str(ROOT / "build" / "windows"),
                     help="the windows preset's build tree (default: build/windows)")
    parser.addoption("--scratch", help="the test's own folder (default: "
                     "BUILD_DIR/test-run/MODULE, where the clean-up of a test run finds it)")
    parser.addoption("--exe", help="the executable the structure test checks (default: "
                     "BUILD_DIR/quillfen.exe)")
    parser.addoption("--live-folder", help="where the live groups keep their prefixes "
                     "(live-GROUP) and what each case leaves (live/GROUP/) (default: "
                     "BUILD_DIR/test-run)")


@pytest.fixture(scope="session")
def build_dir(pytestconfig):
    return Path(os.path.abspath(pytestconfig.getoption("build_dir")))


@pytest.fixture(scope="session")
def template_prefix(build_dir):
    """The test run's Wine prefix, which the tests' own prefixes copy."""
    return build_dir / "wineprefix"


def stop_prefixes(folder):
    """Ends every program of every Wine prefix in the folder."""
    return subprocess.run([str(WINE_SERVER), "stop-all", str(folder)], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=300, check=False)


@pytest.fixture(scope="module")
def scratch(request, build_dir):
    """A folder of the test's own, made anew, and removed with the prefixes in
    it once its tests have run."""
    given = request.config.getoption("scratch")
    # As named, no symbolic link followed, so that a link is refused.
    folder = Path(os.path.abspath(given)) if given else \
        build_dir / "test-run" / request.module.__name__.rsplit(".", 1)[-1]
    if folder.is_symlink() or (folder.exists() and not (folder / MARK).is_file()):
        pytest.exit(f"refusing to use {folder}: it is not a folder these tests made; "
                    "left as it was", returncode=2)
    if folder.exists():
        stop_prefixes(folder)
        shutil.rmtree(folder)
    folder.mkdir(parents=True)
    (folder / MARK).write_text(f"The scratch folder of {request.module.__name__}.\n")
    yield folder
    stop_prefixes(folder)
    shutil.rmtree(folder, ignore_errors=True)
