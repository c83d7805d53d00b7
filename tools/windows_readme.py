"""Writes the plain-text read-me of the release package, for Windows users,
from the Windows guide and the quick start of README.md, so that neither is
kept twice: the guide's opening paragraph, which says what Quillfen is; the
quick start (between README.md's quick-start markers) without its title,
which a file only Windows users read does not need; then the guide from its
first section on (what lies between its opening paragraph and its first
section is for the project's page). Markdown is made plain and wrapped at 78
columns: code kept whole on its lines and indented, code within a sentence
in double quotes, each table row a block whose cells are labelled with their
column's name, pictures left out, a link to a section of README.txt as that
section's title in double quotes followed by where it is ("below" or
"above"), a link to another document reduced to its text (an address on the
web kept), Windows line ends, plain ASCII, and the package's name with its
version (quillfen-VERSION-win64 becomes quillfen-1.0.0-win64, say).
Wherever the documents send their reader to "the project's release page",
README.txt gives the page's address; made without one, it says instead that
this is the page the zip was downloaded from. The same files, version and
address give the same bytes.

Usage, from the checkout:
  python3 -m tools.windows_readme README.md docs/windows-guide.md VERSION [ADDRESS] > README.txt
The release gives the address that release-page.txt holds at HEAD."""

import re
import sys
import textwrap

from tools.markdown import anchor

WIDTH = 78
CODE_INDENT = "    "
# Stands in for a space inside `code`, so that wrapping never splits it.
KEEP_TOGETHER = "\x00"
# A link, and the double quotes around it, if any: "[text](target)".
LINK = re.compile(r'("?)\[([^\]]*)\]\(([^)]*)\)("?)')
# A code span, and the double quotes around it, if any: "`code`".
CODE_SPAN = re.compile(r'("?)`([^`]*)`("?)')
FENCE = re.compile(r"^\s*```")
# The words with which the documents send their reader to the release page,
# which README.txt follows with the page's address, or, without one, with
# where that page is.
RELEASE_PAGE = "the project's release page"
WITHOUT_ADDRESS = "the page the zip was downloaded from"


def headings(markdown):
    """Each heading of the document outside its code: anchor -> (its line's
    index, its title as plain text)."""
    found, in_code = {}, False
    for number, line in enumerate(markdown.splitlines()):
        if FENCE.match(line):
            in_code = not in_code
            continue
        heading = None if in_code else re.match(r"^#+ (.*)$", line)
        if heading:
            name = anchor(heading.group(1))
            if name in found:
                raise ValueError(f"two sections of README.txt are titled {heading.group(1)!r}")
            found[name] = (number, inline(heading.group(1)).replace(KEEP_TOGETHER, " "))
    return found


def inline(text, sections=None, here=0):
    """Markdown inline text made plain: code in double quotes, no markup; a
    link to one of SECTIONS (anchor -> (line index, title)) as its title in
    double quotes and whether it is below or above line HERE, any other link
    as its text."""
    def link(match):
        before, text, address, after = match.groups()
        _, _, section = address.partition("#")
        if sections and section in sections:
            line, title = sections[section]
            return f'"{title}" {"below" if line > here else "above"}'
        # The reader of the plain text has no other documents to go to; an
        # address on the web is kept.
        return before + (f"{text} ({address})" if re.match(r"[a-z]+:", address) else text) + after

    def code(match):
        before, span, after = match.groups()
        quoted = span if before or span.startswith('"') else f'"{span}"'
        return before + quoted.replace(" ", KEEP_TOGETHER) + after

    text = re.sub(r"!\[[^\]]*\]\([^)]*\)", "", text)
    text = LINK.sub(link, text)
    text = CODE_SPAN.sub(code, text)
    return text.replace("**", "").strip()


def wrap(text, first="", rest=""):
    """Plain TEXT (as inline gives it) wrapped, spaces in code kept."""
    lines = textwrap.wrap(text, WIDTH, initial_indent=first, subsequent_indent=rest,
                          break_long_words=False, break_on_hyphens=False)
    return [line.replace(KEEP_TOGETHER, " ") for line in lines] or [first.rstrip()]


def table(rows):
    """Each row a block: its first cell, then each other cell under its
    column's name, so a row keeps its meaning without the header row."""
    header, out = rows[0], []
    for row in rows[2:]:
        # A cell that held only a picture is left out.
        cells = [(name, cell) for name, cell in zip(header, row) if cell]
        out += wrap(cells[0][1], "- ", "  ")
        for name, cell in cells[1:]:
            out += wrap(f"{name}: {cell}", "  ", "    ")
    return out


def plain(markdown):
    out, paragraph, table_rows = [], [], []
    in_code = in_pictures = False
    code_indent = ""
    sections = headings(markdown)
    # The index of the line where the paragraph being read starts.
    start = 0

    def flush():
        nonlocal paragraph, table_rows
        if paragraph:
            bullet = re.match(r"^(\s*)([-*]|\d+\.) ", paragraph[0])
            text = " ".join(line.strip() for line in paragraph)
            if bullet:
                marker = bullet.group(0)
                body = inline(text[len(marker.strip()):], sections, start)
                out.extend(wrap(body, marker, " " * len(marker)))
            else:
                # A paragraph indented under a list item keeps its indent.
                indent = re.match(r"^\s*", paragraph[0]).group(0)
                out.extend(wrap(inline(text, sections, start), indent, indent))
            paragraph = []
        if table_rows:
            out.extend(table(table_rows))
            table_rows = []

    for number, line in enumerate(markdown.splitlines()):
        if line.startswith("<!-- pictures-"):
            flush()
            in_pictures = line.startswith("<!-- pictures-begin")
            continue
        if in_pictures or line.startswith("<!--"):
            continue
        if line.strip().startswith("```"):
            flush()
            in_code = not in_code
            # Code under a list item is indented with it.
            code_indent = line[:len(line) - len(line.lstrip())]
            if not in_code:
                out.append("")
            continue
        if in_code:
            code = code_indent + CODE_INDENT + line[len(code_indent):]
            if len(code) > WIDTH + 2:
                raise ValueError(f"a code line is too long for the plain read-me: {line!r}")
            out.append(code)
            continue
        if line.startswith("|"):
            if paragraph:
                flush()
            table_rows.append([inline(cell, sections, number)
                               for cell in line.strip().strip("|").split("|")])
            continue
        heading = re.match(r"^(#+) (.*)$", line)
        if heading or not line.strip():
            flush()
            if heading:
                title = inline(heading.group(2)).replace(KEEP_TOGETHER, " ")
                out += [title, ("=" if len(heading.group(1)) <= 2 else "-") * len(title)]
            out.append("")
            continue
        if re.match(r"^\s*([-*]|\d+\.) ", line) and paragraph:
            flush()
        if re.fullmatch(r"!\[.*\]\(.*\)", line.strip()):
            continue
        if not paragraph:
            start = number
        paragraph.append(line)
    flush()
    text = "\n".join(line.rstrip() for line in out)
    return re.sub(r"\n{3,}", "\n\n", text).strip() + "\n"


QUICK_START_BEGIN = "<!-- quick-start-begin"
QUICK_START_END = "<!-- quick-start-end -->"


def windows_markdown(readme, guide):
    """The Markdown that README.txt is made from: the Windows guide's opening
    paragraph, README.md's quick start without its title (its first line,
    starting "## "), then the guide from its first section (a line starting
    "## ")."""
    begin = readme.index(QUICK_START_BEGIN)
    begin = readme.index("-->", begin) + len("-->")
    quick_start = readme[begin:readme.index(QUICK_START_END, begin)].strip("\n")
    if not quick_start.startswith("## "):
        raise ValueError("README.md's quick start does not begin with its title (a line starting \"## \")")
    quick_start = quick_start.partition("\n")[2].strip("\n")
    opening = re.match(r"# [^\n]*\n+(.+?)(\n\n|\Z)", guide, flags=re.S)
    sections = re.search(r"^## ", guide, flags=re.M)
    if opening is None or opening.group(1).startswith("#") or sections is None:
        raise ValueError("the Windows guide does not begin with its title, an opening paragraph "
                         "and, later, a section (a line starting \"## \")")
    return opening.group(1) + "\n\n" + quick_start + "\n\n" + guide[sections.start():]


def with_release_page(markdown, address):
    """MARKDOWN with the release page's ADDRESS (or, when it is empty, where
    that page is) after each mention of the page, the words of which may be
    wrapped over lines."""
    address = address.strip()
    if address and not re.fullmatch(r"https?://[^\s()]+", address):
        raise ValueError(f"the release page's address is not a web address: {address!r}")
    mention = r"\s+".join(re.escape(word) for word in RELEASE_PAGE.split())
    return re.sub(mention, f"{RELEASE_PAGE} ({address or WITHOUT_ADDRESS})", markdown)


def readme_txt(readme, guide, version, release_page=""):
    """README.txt's text, with "\\n" line ends, from the texts of README.md
    and the Windows guide, and the address of the release page, if any."""
    markdown = with_release_page(windows_markdown(readme, guide), release_page)
    # The package's name as the reader has it, so that its commands can be
    # copied as they stand.
    body = plain(markdown).replace("quillfen-VERSION-win64", f"quillfen-{version}-win64")
    title = f"Quillfen {version}"
    document = f"{title}\n{'=' * len(title)}\n\n{body}"
    document.encode("ascii")  # plain ASCII, for any Windows code page
    return document


def main(argv):
    if len(argv) not in (4, 5):
        print(__doc__, file=sys.stdout if "--help" in argv or "-h" in argv else sys.stderr)
        return 0 if "--help" in argv or "-h" in argv else 2
    readme, guide, version = argv[1:4]
    try:
        document = readme_txt(open(readme, encoding="utf-8").read(),
                              open(guide, encoding="utf-8").read(), version, "".join(argv[4:]))
    except ValueError as error:
        print(f"windows_readme: {error}", file=sys.stderr)
        return 1
    sys.stdout.buffer.write(document.replace("\n", "\r\n").encode("ascii"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
