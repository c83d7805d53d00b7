"""Root's run of a command a person types, in a clone that another user owns
(with sudo, say): it installs what is missing, then stops with one line that
says to run it as that user, and leaves the clone exactly as it was.

The clone is a copy of the tree's files, owned by a user id that no account
has, in the test's scratch folder. Only root can run it.

  sudo /usr/bin/python3 -m pytest tests/harness/checkout_owner_test.py --build-dir build/windows"""

import os

import pytest

from tests.harness.helpers import copy_of_the_tree, free_user_id, run, snapshot
from tools import LIMITS

COMMANDS = ["scripts/run", "scripts/test", "scripts/release", "scripts/update_gallery"]


@pytest.fixture(scope="module")
def clone(scratch):
    uid = free_user_id()
    folder = scratch / "clone"
    copy_of_the_tree(folder)
    assert run(["chown", "-R", f"{uid}:{uid}", folder], LIMITS["tool"]).returncode == 0
    return folder, uid


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root: it runs the commands as root in a "
                    "clone that another user owns")
@pytest.mark.parametrize("command", COMMANDS)
def test_root_stops_in_another_users_clone_and_changes_nothing(clone, command):
    folder, uid = clone
    before = snapshot(folder)
    # As sudo starts a command: root, with the caller named, and no display.
    env = {name: value for name, value in os.environ.items() if name != "DISPLAY"}
    env.update(HOME="/root", SUDO_UID=str(uid), SUDO_GID=str(uid), SUDO_USER="contributor")
    # It installs what is missing first, which can take as long as a build.
    result = run([folder / command], LIMITS["build_command"], cwd=folder, env=env)
    assert result.returncode == 1, f"{command} as root went on in user {uid}'s clone"
    assert result.stderr.splitlines() == [
        f"{command}: the packages it needs are installed; the checkout is user {uid}'s, so run "
        f"{command} as user {uid}, not as root (nothing in the checkout was changed)"]
    assert snapshot(folder) == before, "the clone was changed"
