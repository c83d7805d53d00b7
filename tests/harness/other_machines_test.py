"""The commands that run scripts/test as another kind of machine
(tools/machines/) stop at once, in one line and with nothing made, where they
cannot run: for anyone but root, and for root without CAP_SYS_ADMIN, as in
many containers, where the namespaces they run in cannot be made.

  /usr/bin/python3 -m pytest tests/harness/other_machines_test.py"""

import os

import pytest

from tests.harness.helpers import run
from tools import CHECKOUT, LIMITS

COMMANDS = ["debian_13", "normal_user"]


def contents(folder):
    return sorted(str(path.relative_to(folder)) for path in folder.rglob("*")) \
        if folder.exists() else None


@pytest.mark.parametrize("machine", COMMANDS)
def test_stops_at_once_where_it_cannot_run(machine):
    if os.geteuid() == 0:
        # Root without the capability, which its programs then lack too.
        command, said = ["setpriv", "--bounding-set=-sys_admin"], "cannot make the mount, PID " \
            "and network namespaces it runs in (unshare: unshare failed: Operation not permitted)"
    else:
        command, said = [], "run it as root (with sudo)"
    own_folder = CHECKOUT / "build" / machine
    before = contents(own_folder)
    result = run([*command, CHECKOUT / "tools" / "machines" / machine], LIMITS["tool"])
    assert (result.returncode, result.stdout) == (2, ""), result.stderr
    assert result.stderr.startswith(f"{machine}: {said}") and result.stderr.count("\n") == 1, \
        result.stderr
    assert contents(own_folder) == before, f"{own_folder} was changed"
