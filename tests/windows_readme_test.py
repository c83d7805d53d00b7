"""How tools/windows_readme.py makes Markdown plain for README.txt, on small
documents of its own: code within a sentence stands in double quotes, a link
to a section says where that section is, a link to another document keeps
its text only, and README.txt is the guide's opening paragraph, the quick
start without its title, then the guide's sections, with the release page's
address after each mention of that page, or, made without one, which page
that is.

  /usr/bin/python3 -m pytest tests/windows_readme_test.py"""

import pytest

from tools import windows_readme

QUICK_START = """<!-- quick-start-begin: the quick start -->
## Quick start on Windows

### Run it

Run it.

### Check it

Check it.
<!-- quick-start-end -->
"""
GUIDE = ("# The guide\n\nWhat it is.\n\nFor the project's page only.\n\n"
         "## The end\n\nThe end.\n")

PLAIN_CASES = {
    "a command in a sentence": ("Type `cmd` and press Enter.",
                                'Type "cmd" and press Enter.'),
    "a command with spaces, kept on one line": (
        "When the drive is encrypted and its protection is on, and only then, run "
        "`manage-bde -status %SystemDrive%` again.",
        "When the drive is encrypted and its protection is on, and only then, run\n"
        '"manage-bde -status %SystemDrive%" again.'),
    "code the text already quotes": ('The line "`Conclusion:`" names it.',
                                     'The line "Conclusion:" names it.'),
    "code that holds its own quotes": ('Type `"SHA256SUMS (1)"` as it stands.',
                                       'Type "SHA256SUMS (1)" as it stands.'),
    "a web address kept": ("See [the page](https://example.org/page).",
                           "See the page (https://example.org/page)."),
    "another document by its text": ("See [the licence](../LICENSE).", "See the licence."),
}


@pytest.mark.parametrize("case", PLAIN_CASES)
def test_inline_markdown_made_plain(case):
    markdown, expected = PLAIN_CASES[case]
    assert windows_readme.plain(markdown) == expected + "\n"


def test_a_link_to_a_section_says_where_it_is():
    markdown = ('## First\n\nSee "[Last](#last)" and [Last](other.md#last).\n\n'
                "## Middle\n\n| Box | Where |\n|---|---|\n| one | [First](#first) |\n\n"
                '## Last\n\nBack to "[First](#first)"; [away](../CONTRIBUTING.md).\n')
    assert windows_readme.plain(markdown) == (
        'First\n=====\n\nSee "Last" below and "Last" below.\n\n'
        'Middle\n======\n\n- one\n  Where: "First" above\n\n'
        'Last\n====\n\nBack to "First" above; away.\n')


def test_two_sections_of_one_title_are_refused():
    with pytest.raises(ValueError, match="two sections of README.txt are titled 'Twice'"):
        windows_readme.plain("## Twice\n\nOnce.\n\n## Twice\n\nAgain.\n")


def test_readme_txt_opens_with_the_guides_opening_then_the_quick_start_then_the_guide():
    document = windows_readme.readme_txt(QUICK_START, GUIDE, "1.2.3")
    assert document == ("Quillfen 1.2.3\n==============\n\nWhat it is.\n\n"
                        "Run it\n------\n\nRun it.\n\nCheck it\n--------\n\nCheck it.\n\n"
                        "The end\n=======\n\nThe end.\n")


# A quick start that sends its reader to the release page twice, once with
# the words wrapped over two lines.
RELEASE_QUICK_START = QUICK_START.replace(
    "Run it.\n", "Get it from the project's release page.\n").replace(
    "Check it.\n", "Get its sums from the project's\nrelease page too.\n")
RELEASE_PAGE_CASES = {
    "an address": ("https://example.org/quillfen/releases",
                   "Get it from the project's release page\n"
                   "(https://example.org/quillfen/releases).",
                   "Get its sums from the project's release page\n"
                   "(https://example.org/quillfen/releases) too."),
    "no address": ("",
                   "Get it from the project's release page (the page the zip was downloaded "
                   "from).",
                   "Get its sums from the project's release page (the page the zip was "
                   "downloaded\nfrom) too."),
}


@pytest.mark.parametrize("case", RELEASE_PAGE_CASES)
def test_each_mention_of_the_release_page_says_where_it_is(case):
    address, run_it, check_it = RELEASE_PAGE_CASES[case]
    document = windows_readme.readme_txt(RELEASE_QUICK_START, GUIDE, "1.2.3", address)
    assert document == ("Quillfen 1.2.3\n==============\n\nWhat it is.\n\n"
                        f"Run it\n------\n\n{run_it}\n\nCheck it\n--------\n\n{check_it}\n\n"
                        "The end\n=======\n\nThe end.\n")


@pytest.mark.parametrize("address", ["example.org/releases", "https://example.org/a page",
                                     "file:///releases"])
def test_a_release_page_that_is_no_web_address_is_refused(address):
    with pytest.raises(ValueError, match="the release page's address is not a web address"):
        windows_readme.readme_txt(RELEASE_QUICK_START, GUIDE, "1.2.3", address)


@pytest.mark.parametrize("readme, guide, refusal", [
    (QUICK_START.replace("## Quick start on Windows\n", ""), GUIDE,
     "README.md's quick start does not begin with its title"),
    (QUICK_START, "# The guide\n\n## The end\n\nThe end.\n",
     "the Windows guide does not begin with its title, an opening paragraph"),
    (QUICK_START, "# The guide\n\nWhat it is.\n", "the Windows guide does not begin"),
], ids=["a quick start without its title", "a guide without an opening",
        "a guide without a section"])
def test_a_document_of_another_shape_is_refused(readme, guide, refusal):
    with pytest.raises(ValueError, match=refusal):
        windows_readme.readme_txt(readme, guide, "1.2.3")
