"""Writes the plain-text read-me of the release package, for Windows users,
from the part of README.md between its windows-readme markers, so the two
cannot drift apart: Markdown made plain and wrapped at 78 columns, code kept
whole on its lines and indented, each table row a block whose cells are
labelled with their column's name, pictures left out, Windows line ends,
plain ASCII, and the package's name with its version (quillfen-VERSION-win64
becomes quillfen-1.0.0-win64, say). The same README.md gives the same bytes.

Usage: windows_readme.py README.md VERSION > README.txt"""

import re
import sys
import textwrap

WIDTH = 78
CODE_INDENT = "    "
# Stands in for a space inside `code`, so that wrapping never splits it.
KEEP_TOGETHER = "\x00"


def inline(text):
    """Markdown inline text made plain: links as "text (address)", no markup."""
    text = re.sub(r"!\[[^\]]*\]\([^)]*\)", "", text)
    text = re.sub(r"\[([^\]]*)\]\(([^)]*)\)", r"\1 (\2)", text)
    text = re.sub(r"`([^`]*)`", lambda m: m.group(1).replace(" ", KEEP_TOGETHER), text)
    return text.replace("**", "").strip()


def wrap(text, first="", rest=""):
    lines = textwrap.wrap(inline(text), WIDTH, initial_indent=first, subsequent_indent=rest,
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

    def flush():
        nonlocal paragraph, table_rows
        if paragraph:
            bullet = re.match(r"^(\s*)([-*]|\d+\.) ", paragraph[0])
            text = " ".join(line.strip() for line in paragraph)
            if bullet:
                marker = bullet.group(0)
                out.extend(wrap(text[len(marker.strip()):], marker, " " * len(marker)))
            else:
                # A paragraph indented under a list item keeps its indent.
                indent = re.match(r"^\s*", paragraph[0]).group(0)
                out.extend(wrap(text, indent, indent))
            paragraph = []
        if table_rows:
            out.extend(table(table_rows))
            table_rows = []

    for line in markdown.splitlines():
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
            table_rows.append([inline(c) for c in line.strip().strip("|").split("|")])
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
        paragraph.append(line)
    flush()
    text = "\n".join(line.rstrip() for line in out)
    return re.sub(r"\n{3,}", "\n\n", text).strip() + "\n"


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stdout if "--help" in argv or "-h" in argv else sys.stderr)
        return 0 if "--help" in argv or "-h" in argv else 2
    readme, version = argv[1:3]
    text = open(readme, encoding="utf-8").read()
    begin = text.index("<!-- windows-readme-begin -->")
    end = text.index("<!-- windows-readme-end -->")
    # The package's name as the reader has it, so that its commands can be
    # copied as they stand.
    body = plain(text[begin:end]).replace("quillfen-VERSION-win64", f"quillfen-{version}-win64")
    title = f"Quillfen {version}"
    document = f"{title}\n{'=' * len(title)}\n\n{body}"
    document.encode("ascii")  # plain ASCII, for any Windows code page
    sys.stdout.buffer.write(document.replace("\n", "\r\n").encode("ascii"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
