"""Prints each test that CTest skipped, with its reason, from CTest's JUnit
report (ctest --output-junit FILE): pytest's line for each skipped case
("SKIPPED [1] FILE:LINE: REASON"), or else the test's last line of output.
Usage: skipped_tests.py JUNIT_XML"""

import re
import sys
import xml.etree.ElementTree as ElementTree

PYTEST_SKIP = re.compile(r"^SKIPPED \[\d+\] [^:]+(?::\d+)?: (.*)$")


def reasons(output):
    lines = [line.strip() for line in output.splitlines() if line.strip()]
    found = [match.group(1) for match in map(PYTEST_SKIP.match, lines) if match]
    return found or lines[-1:] or ["no reason given"]


def main(argv):
    if len(argv) != 2 or argv[1].startswith("-"):
        print(__doc__)
        return 0 if len(argv) == 2 else 2
    for case in ElementTree.parse(argv[1]).getroot().iter("testcase"):
        if case.find("skipped") is not None:
            for reason in reasons(case.findtext("system-out") or ""):
                print(f"skipped: {case.get('name')}: {reason}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
