"""The Windows guide, and README.txt as the release makes it from the quick
start and the guide. The guide's examples and quotations of what Quillfen
writes, against the fixtures that hold the program's texts: the summary
example is the console summary (console.tsv) of a computer with AVX and AVX2
but not AVX-512F; the list of last lines is every verdict's title
(verdicts.tsv), in order; and the lines it quotes for scripts are the leaf-7
warning (console.tsv), the start of the line on standard error after a
"Dialog Display Error" box and the console program's line when the check
cannot run (boxes.tsv). Its examples never run the dialog program, which
waits for a person, and never assign $LASTEXITCODE, which a script would
then read as its own. README.txt, as a person reads it in Notepad or a
console: it says first what Quillfen is, then how to run it, then how to
check the download; its first screen tells what stops a double-click and
what a Yes covers; every command a reader types stands on a line of its own,
and any other code in a sentence in double quotes; each fact is said once;
every cross-reference says where its section is; it gives the release page's
address, or where that page is, wherever it sends its reader there, and says
where a document the zip does not hold is; no line is over 79 columns. And
no list of point releases to go stale.

  /usr/bin/python3 -m pytest tests/windows_guide_test.py"""

import re

import pytest

from tests import fixtures
from tools import CHECKOUT, windows_readme

GUIDE = CHECKOUT / "docs" / "windows-guide.md"
README = CHECKOUT / "README.md"
VERSION = "1.0.0"
# The lines of README.txt a reader sees at once: an 80x25 console shows fewer,
# a window of Notepad about this many.
FIRST_SCREEN = 45


def code_blocks():
    """The text of every fenced code block of the guide."""
    return [block.rstrip("\n") + "\n" for block in
            re.findall(r"^```[a-z]*\n(.*?)^```", GUIDE.read_text(), flags=re.M | re.S)]


def prose():
    """The guide's text outside its code blocks, each run of white space one
    space, as a reader reads it."""
    return " ".join(re.sub(r"^```.*?^```", "", GUIDE.read_text(), flags=re.M | re.S).split())


def test_the_summary_example_is_the_programs_summary():
    processor = fixtures.read("scripted_processors.tsv")["avx2_only"]
    title = fixtures.read("verdicts.tsv")[processor.fields[7]].fields[0]
    summary = fixtures.fill(fixtures.text("console.tsv", "summary"), processor.fields[4:7], title)
    assert summary in code_blocks(), f"{GUIDE.name} has no code block reading:\n{summary}"


def test_the_last_lines_are_every_verdicts():
    titles = [row.fields[0] for row in fixtures.read("verdicts.tsv").values()]
    last_lines = "".join(f"Conclusion: {title}\n" for title in titles)
    assert last_lines in code_blocks(), f"{GUIDE.name} has no code block reading:\n{last_lines}"


def test_the_lines_it_quotes_for_scripts_are_the_programs():
    warning = fixtures.text("console.tsv", "leaf7_warning").rstrip("\n")
    boxes = fixtures.read("boxes.tsv")
    error_line = boxes["dialog_failed"].fields[3]
    error_start = error_line[:error_line.index(" (0x{status})")]
    # What the console program writes to standard error is what the box says.
    cpu_error = boxes["leaf1_unavailable"].fields[2]
    for quoted in (warning, error_start, cpu_error):
        assert f'"{quoted}' in prose(), f"{GUIDE.name} does not quote {quoted!r}"


# quillfen.exe where a command, not an argument, stands: at the start of a
# line, after "=", "&", "|" or an opening bracket, or as Start-Process's file.
RUNS_THE_DIALOG = re.compile(r"(^|[=&|({]\s*|FilePath\s*=\s*')(\.\\)?quillfen\.exe\b", re.M)


def test_no_example_runs_the_dialog_program():
    """A script that runs quillfen.exe waits until a person closes its
    dialog: where nobody sees it, forever. The examples run
    quillfen-console.exe; quillfen.exe is only named as a file."""
    runs = [block for block in code_blocks() if RUNS_THE_DIALOG.search(block)]
    assert runs == [], f"examples that run quillfen.exe: {runs}"


# quillfen-console.exe run by its bare or relative name, as a command: at the
# start of a line, or after "=", "&", "|" or an opening bracket.
RUNS_THE_CONSOLE_PROGRAM_RELATIVELY = re.compile(
    r"(^|[=&|({]\s*)['\"]?(\.\\)?quillfen-console\.exe\b", re.M)


def test_examples_run_the_console_program_by_its_full_path():
    """A scheduled task or an agent starts its script in a folder of its own:
    a program named as in the current folder is not found there."""
    relative = [line.strip() for block in code_blocks() for line in block.splitlines()
                if RUNS_THE_CONSOLE_PROGRAM_RELATIVELY.search(line)]
    assert relative == [], f"examples that run quillfen-console.exe by a relative name: {relative}"


def test_no_example_assigns_lastexitcode():
    """PowerShell sets the global $LASTEXITCODE; an assignment in a script
    makes one of the script's own, which hides it from then on, so that the
    example prints nothing new once saved as a script."""
    assigned = [line.strip() for block in code_blocks() for line in block.splitlines()
                if re.search(r"\$(global:|script:)?LASTEXITCODE\s*=[^=]", line, flags=re.I)]
    assert assigned == [], f"examples that assign $LASTEXITCODE: {assigned}"


def readme_txt(release_page=""):
    """README.txt as the release makes it from the tree's documents, with the
    release page's address given, or none."""
    return windows_readme.readme_txt(README.read_text(), GUIDE.read_text(), VERSION,
                                     release_page)


def prose_lines(markdown):
    """The text of MARKDOWN that README.txt shows outside its code blocks
    (the pictures are left out), each run of white space one space."""
    shown = re.sub(r"^<!-- pictures-begin -->.*?^<!-- pictures-end -->", "", markdown,
                   flags=re.M | re.S)
    return " ".join(re.sub(r"^\s*```.*?^\s*```", "", shown, flags=re.M | re.S).split())


def section_titles(lines):
    """Each section title of README.txt's LINES (a line underlined with "=" or
    "-"), by its index."""
    return {number - 1: lines[number - 1] for number, line in enumerate(lines)
            if number and line and set(line) <= {"=", "-"} and len(line) == len(lines[number - 1])}


def test_readme_txt_says_what_quillfen_is_then_how_to_run_it_then_how_to_check_it():
    lines = readme_txt().splitlines()
    titles = section_titles(lines)
    first = min(number for number in titles if number)
    opening = " ".join(" ".join(lines[2:first]).split())
    missing = [words for words in ("AVX, AVX2 and AVX-512", "installs nothing") if words not in opening]
    assert missing == [], f"README.txt's opening does not say {missing}: {opening!r}"
    sections = [titles[number] for number in sorted(titles) if number]
    assert sections[:2] == ["Run it", "Check the download"], \
        f"README.txt's first sections are {sections[:2]}"


def test_readme_txts_first_screen_says_what_stops_a_double_click_and_what_a_yes_covers():
    screen = " ".join(" ".join(readme_txt().splitlines()[:FIRST_SCREEN]).split())
    missing = [words for words in ("SmartScreen", "Smart App Control",
                                   "Open File - Security Warning", '"What a Yes does not cover"')
               if words not in screen]
    assert missing == [], f"not in README.txt's first {FIRST_SCREEN} lines: {missing}"


def test_readme_txt_quotes_every_command_in_a_sentence():
    """Plain text has no code marks: code within a sentence stands in double
    quotes, so that "type SHA256SUMS" does not run into the words around it."""
    markdown = windows_readme.windows_markdown(README.read_text(), GUIDE.read_text())
    spans = set(re.findall(r'"?`([^`]+)`', prose_lines(markdown)))
    text = " ".join(readme_txt().split())
    unquoted = sorted(span for span in spans
                      if f'"{span}"'.replace("VERSION", VERSION) not in text
                      and not (span.startswith('"') and span.replace("VERSION", VERSION) in text))
    assert unquoted == [], f"code in a sentence that README.txt does not quote: {unquoted}"


def test_every_command_a_reader_types_stands_on_a_line_of_its_own():
    """Pasted with the quotes around it, cmd does not run a command: a command
    the guide or the quick start shows in a code block (known by its first
    word) appears in a sentence only as a word, never with its arguments.
    And no line of a code block goes on to the next with PowerShell's
    backtick, which breaks when a line break is lost in copying."""
    markdown = windows_readme.windows_markdown(README.read_text(), GUIDE.read_text())
    blocks = re.findall(r"^\s*```[a-z]*\n(.*?)^\s*```", markdown, flags=re.M | re.S)
    lines = [line for block in blocks for line in block.splitlines() if line.strip()]
    commands = {line.split()[0] for line in lines}
    in_sentences = sorted(span for span in re.findall(r"`([^`]+)`", prose_lines(markdown))
                          if " " in span.strip() and span.split()[0] in commands)
    assert in_sentences == [], f"commands in a sentence, not on a line of their own: {in_sentences}"
    continued = [line.strip() for line in lines if line.rstrip().endswith("`")]
    assert continued == [], f"lines continued with a backtick: {continued}"


# What README.txt says once, and the words that say it.
ONCE = {
    "how to compare a SHA-256 with its line": "every character",
    "SmartScreen's warning": "Windows protected your PC",
    "how to extract the zip": "choose Extract All",
    "where Windows names the processor": "Settings, System, About",
    "that xsavedisable 0 turns nothing off": "the value 0",
    "what follows a \"Dialog Display Error\" box": '"Dialog Display Error" box',
    "that an older Windows needs its updates": "install Windows' updates",
}


@pytest.mark.parametrize("fact", ONCE)
def test_readme_txt_says_each_fact_once(fact):
    times = " ".join(readme_txt().split()).count(ONCE[fact])
    assert times == 1, f"README.txt says {fact} ({ONCE[fact]!r}) {times} times"


def test_readme_txt_says_where_each_section_it_names_is():
    """Each link to a section becomes its title in quotes and "below" or
    "above", true of where the section is in README.txt."""
    lines = readme_txt().splitlines()
    titles = {title: number for number, title in section_titles(lines).items()}
    markdown = windows_readme.windows_markdown(README.read_text(), GUIDE.read_text())
    links = re.findall(r"\]\([^)]*#[^)]*\)", prose_lines(markdown))
    joined, wrong, found = "\n".join(lines), [], 0
    for match in re.finditer(r'"([^"]+)"\s+(below|above)\b', joined):
        title, where = " ".join(match.group(1).split()), match.group(2)
        line = joined.count("\n", 0, match.start())
        if title not in titles:
            wrong.append(f"line {line + 1}: no section is titled {title!r}")
        elif (titles[title] > line) != (where == "below"):
            wrong.append(f"line {line + 1}: {title!r} is not {where}")
        found += 1
    assert wrong == [], "\n".join(wrong)
    assert found == len(links), \
        f"{len(links)} links to sections, but {found} references in README.txt say where"


# The address of a release page, and what README.txt says after each mention
# of that page.
RELEASE_PAGES = {"given": ("https://example.org/quillfen/releases",
                           "(https://example.org/quillfen/releases)"),
                 "none": ("", "(the page the zip was downloaded from)")}


@pytest.mark.parametrize("address", RELEASE_PAGES)
def test_readme_txt_says_where_the_release_page_is_wherever_it_sends_the_reader_there(address):
    """The reader of the zip has no link to follow: each mention of the
    release page gives its address, or says which page it is."""
    given, where = RELEASE_PAGES[address]
    text = " ".join(readme_txt(given).split())
    mentions = re.findall(r"release page(?: \([^)]*\))?", text)
    assert mentions, "README.txt never sends its reader to the release page"
    wrong = [mention for mention in mentions if mention != f"release page {where}"]
    assert wrong == [], f"mentions of the release page without {where}: {wrong}"


def test_readme_txt_says_where_a_document_outside_the_zip_is():
    """The zip holds README.txt and the licence, no Markdown document: a
    paragraph that names one says it is not in the zip."""
    paragraphs = [" ".join(paragraph.split()) for paragraph in readme_txt().split("\n\n")]
    unplaced = [paragraph[:60] + "..." for paragraph in paragraphs
                if re.search(r"\b[\w.-]+\.md\b", paragraph) and "not in the zip" not in paragraph]
    assert unplaced == [], f"documents named with no word of where they are: {unplaced}"


def test_readme_txt_fits_an_80_column_console():
    wide = [line for line in readme_txt().splitlines() if len(line) > 79]
    assert wide == [], f"lines over 79 columns: {wide}"


def test_the_guide_lists_no_point_releases():
    """A list of a product's point releases goes stale once written: no
    paragraph names more than one version of three parts (7.1.8, 7.2.10)."""
    paragraphs = re.split(r"\n\s*\n", re.sub(r"^\s*```.*?^\s*```", "", GUIDE.read_text(),
                                                flags=re.M | re.S))
    lists = [" ".join(paragraph.split())[:60] + "..." for paragraph in paragraphs
             if len(set(re.findall(r"\b\d+\.\d+\.\d+\b", paragraph))) > 1]
    assert lists == [], f"paragraphs that list versions: {lists}"
