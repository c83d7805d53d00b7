"""The harness's promises (the table that opens tools/wine/README.md) name
CTest tests that exist, and every test of the harness but this one serves
one of them: a test named nowhere, or a name that no test has, fails here,
named.

  /usr/bin/python3 -m pytest tests/harness/promises_test.py --build-dir build/windows"""

import re

from tests.harness.helpers import ctest_tests
from tools import CHECKOUT

NOTES = CHECKOUT / "tools" / "wine" / "README.md"
HEADING = "## What the harness promises"


def promised():
    """Each promise of the table, by its text: the tests it names."""
    text = NOTES.read_text()
    assert HEADING in text, f"{NOTES} has no section {HEADING!r}"
    section = text.split(HEADING, 1)[1].split("\n## ", 1)[0]
    rows = [line for line in section.splitlines() if line.startswith("| ")][1:]
    assert rows, f"{NOTES}: {HEADING!r} has no table of promises"
    table = {}
    for row in rows:
        promise, tests = [cell.strip() for cell in row.strip("|").rsplit("|", 1)]
        table[promise] = re.findall(r"`([^`]+)`", tests)
        assert table[promise], f"{NOTES}: the promise {promise!r} names no test"
    return table


def test_each_promise_names_tests_that_exist_and_every_harness_test_serves_one(build_dir,
                                                                               tmp_path):
    tests = ctest_tests(build_dir, tmp_path)
    table = promised()
    named = {name for names in table.values() for name in names}
    unknown = sorted(named - set(tests))
    assert unknown == [], f"{NOTES} names tests that CTest does not have: {', '.join(unknown)}"
    harness = {name for name, (_, properties) in tests.items()
               if "harness" in properties.get("LABELS", [])} - {"promises"}
    serving_none = sorted(harness - named)
    assert serving_none == [], \
        f"harness tests that no promise of {NOTES} names: {', '.join(serving_none)}"
