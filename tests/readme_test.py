"""The README's examples of what Quillfen writes, which ship in README.txt,
against the fixtures that hold the program's texts: the summary example is
the console summary (console.tsv) of a computer with AVX and AVX2 but not
AVX-512F, and the list of last lines is every verdict's title (verdicts.tsv),
in order.

  /usr/bin/python3 -m pytest tests/readme_test.py"""

import re

from tests import fixtures
from tools import CHECKOUT


def code_blocks():
    """The text of every fenced code block of README.md."""
    return [block.rstrip("\n") + "\n" for block in
            re.findall(r"^```[a-z]*\n(.*?)^```", (CHECKOUT / "README.md").read_text(),
                       flags=re.M | re.S)]


def test_the_summary_example_is_the_programs_summary():
    processor = fixtures.read("scripted_processors.tsv")["avx2_only"]
    title = fixtures.read("verdicts.tsv")[processor.fields[7]].fields[0]
    summary = fixtures.fill(fixtures.text("console.tsv", "summary"), processor.fields[4:7], title)
    assert summary in code_blocks(), f"README.md has no code block reading:\n{summary}"


def test_the_last_lines_are_every_verdicts():
    titles = [row.fields[0] for row in fixtures.read("verdicts.tsv").values()]
    last_lines = "".join(f"Conclusion: {title}\n" for title in titles)
    assert last_lines in code_blocks(), f"README.md has no code block reading:\n{last_lines}"
