"""The reader of the fixtures in tests/data, where every text the user reads
has its one home, for the Python tests and tools."""

import re
from dataclasses import dataclass
from pathlib import Path

DATA = Path(__file__).resolve().parent / "data"


@dataclass(frozen=True)
class Row:
    """A fixture's row: its fields, and where it stands."""
    fields: list
    where: str


def rows(name):
    """Every row of tests/data/NAME, all its fields, with "\\n" read as a line
    feed; comment lines (#) and empty lines are left out."""
    found = []
    for number, line in enumerate((DATA / name).read_text().splitlines(), 1):
        if line and not line.startswith("#"):
            found.append(Row(line.replace("\\n", "\n").split("\t"),
                             f"tests/data/{name}, line {number}"))
    return found


def read(name):
    """The rows of tests/data/NAME by their first field, each with the fields
    after it."""
    return {row.fields[0]: Row(row.fields[1:], row.where) for row in rows(name)}


def text(name, key):
    """The text of a two-column fixture's row."""
    return read(name)[key].fields[0]


def fill(template, words, title=""):
    """A summary's text: {avx}, {avx2} and {avx512f} replaced by the three
    words ("Yes" or "No"), {title} by the verdict's title."""
    for name, value in zip(("{avx}", "{avx2}", "{avx512f}"), words):
        template = template.replace(name, value)
    return template.replace("{title}", title)


def console_summary_pattern():
    """A pattern that matches the console summary of any machine: any word
    for each flag, any verdict's title."""
    titles = "|".join(re.escape(row.fields[0]) for row in read("verdicts.tsv").values())
    pattern = re.escape(text("console.tsv", "summary"))
    for name in ("avx", "avx2", "avx512f"):
        pattern = pattern.replace(re.escape("{" + name + "}"), "(Yes|No)")
    return re.compile(pattern.replace(re.escape("{title}"), f"({titles})"))
