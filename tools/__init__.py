"""The developer tools: where the checkout is, and every time limit of the
Wine harness and the tests (tools/time_limits), by name without "limit_"."""

import os
import re
from pathlib import Path

CHECKOUT = Path(__file__).resolve().parent.parent
LIMITS_FILE = Path(os.environ.get("QUILLFEN_TIME_LIMITS") or CHECKOUT / "tools" / "time_limits")


class Limits(dict):
    """NAME -> seconds; a name the file lacks is an error naming both."""

    def __init__(self, path):
        super().__init__()
        self.path = path

    def __missing__(self, name):
        raise KeyError(f"{self.path} has no limit_{name}")


def read_limits(path):
    """The limits of a file of limit_NAME=SECONDS lines; any other line but a
    comment or an empty one is an error, naming the file and the line."""
    limits = Limits(path)
    for number, line in enumerate(Path(path).read_text().splitlines(), 1):
        if not line.strip() or line.startswith("#"):
            continue
        match = re.fullmatch(r"limit_([a-z_]+)=([0-9]+)", line)
        if match is None:
            raise ValueError(f"{path}, line {number}: not limit_NAME=SECONDS: {line!r}")
        limits[match.group(1)] = int(match.group(2))
    return limits


LIMITS = read_limits(LIMITS_FILE)
