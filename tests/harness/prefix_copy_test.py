"""A copy of a template prefix shares nothing with the template: every file
is its own, so what a program does in the copy, to the registry, a new file
or one of Wine's program files, stays there; a symbolic link is copied as a
link, never followed or written through; a copy that cannot be made whole is
not used; a template that is not ready is not copied; a stop that empties the
copy leaves only the harness's logs, and empties only a copy (one cut off part
way too), never a prefix that records no template, ready or not; and a
session starts from a new copy, whatever an earlier one left in its prefix.

The template is the test's own, so that a write let through would reach no
other test's prefixes."""

import hashlib
import os
from pathlib import Path

import pytest

from tests.harness.helpers import run
from tools import LIMITS
from tools.wine import session as wine
from tools.wine.session import WINE_RUN, WINE_SERVER

PROGRAM_FILE = Path("drive_c/windows/system32/notepad.exe")
REGISTRY = "user.reg"


def harness(*command, env=None):
    """A command of the Wine harness, run to its end."""
    return run(command, LIMITS["wine_server_start"] + LIMITS["margin"], env=env)


def copy_of(template, copy, **environment):
    return harness(WINE_SERVER, "make", copy,
                   env=dict(os.environ, WINE_PREFIX_TEMPLATE=str(template), **environment))


def links(prefix):
    """Every symbolic link in the prefix, by its path, with its target; no
    link is followed."""
    found = {}
    for folder, folders, files in os.walk(prefix):
        for name in folders + files:
            path = Path(folder) / name
            if path.is_symlink():
                found[str(path.relative_to(prefix))] = os.readlink(path)
    return found


def entries(folder):
    """What a folder holds: each entry's name and inode; None for a link to
    something other than a folder."""
    if not folder.is_dir():
        return None
    return {entry.name: entry.inode() for entry in os.scandir(folder)}


def target_entries(prefix, link, target):
    """What the folder a link points to holds, by name, and for a folder
    outside the prefix, also by inode (the same folder for template and copy)."""
    inside = not os.path.isabs(target)
    held = entries((prefix / link).parent / target if inside else Path(target))
    return set(held) if inside and held is not None else held


def sha256(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


@pytest.fixture(scope="module")
def prefixes(scratch):
    """The test's own template, made by Wine, and a copy of it; with the
    folders the template's links point to, as they were before the copy."""
    template, copy = scratch / "template", scratch / "copy"
    made = harness(WINE_SERVER, "make", template)
    assert made.returncode == 0, made.stderr
    before = {link: target_entries(template, link, target)
              for link, target in links(template).items()}
    copied = copy_of(template, copy)
    assert copied.returncode == 0, copied.stderr
    return template, copy, before


def test_links_are_copied_as_links(prefixes):
    template, copy, before = prefixes
    template_links = links(template)
    assert links(copy) == template_links
    assert template_links, "the template has no links to check"
    for link, target in template_links.items():
        assert target_entries(copy, link, target) == before[link], \
            f"the copy of {link} ({target}) wrote into the folder the link points to"


def test_the_copy_shares_no_file_with_its_template(prefixes):
    template, copy, _ = prefixes
    inodes = {os.lstat(path).st_ino for path in template.rglob("*")
              if path.is_file() and not path.is_symlink()}
    shared = [str(path.relative_to(copy)) for path in copy.rglob("*")
              if path.is_file() and not path.is_symlink() and os.lstat(path).st_ino in inodes]
    assert shared == [], f"files the copy shares with its template: {shared[:10]}"
    assert (copy / PROGRAM_FILE).is_file(), "the copy has no program files"


def test_a_copy_that_cannot_be_made_whole_is_not_used(prefixes, scratch, tmp_path):
    """A cp that fails while it copies the registry fails the copy, names the
    file, and leaves the copy empty but for the harness's folder."""
    template, _, _ = prefixes
    failing = tmp_path / "bin"
    failing.mkdir()
    (failing / "cp").write_text(f"""#!/bin/sh
for argument in "$@"; do
    case $argument in */{REGISTRY}) echo "cp: cannot create $argument: No space left on device" >&2; exit 1 ;; esac
done
exec /bin/cp "$@"
""")
    (failing / "cp").chmod(0o755)
    broken = scratch / "broken"
    made = copy_of(template, broken, PATH=f"{failing}:{os.environ['PATH']}")
    assert made.returncode != 0, "the copy passed although a file could not be copied"
    assert "copying" in made.stderr and REGISTRY in made.stderr, made.stderr
    assert not (broken / "quillfen-harness" / "ready").exists(), "the broken copy counts as ready"
    assert sorted(entry.name for entry in broken.iterdir()) == ["quillfen-harness"]
    # Still a copy, which a stop may empty.
    stopped = harness(WINE_SERVER, "stop", "--empty", broken)
    assert stopped.returncode == 0, f"the broken copy was not emptied: {stopped.stderr}"


def test_a_copy_cut_off_part_way_is_still_a_copy(prefixes, scratch, tmp_path):
    """A copy killed once its first file is there (as CTest kills a test that
    runs out of time) recorded its template before that file: a stop empties
    it, leaving its logs only."""
    template, _, _ = prefixes
    killing = tmp_path / "bin"
    killing.mkdir()
    # The whole of the copy's command is killed, cp with it, after one file.
    (killing / "cp").write_text('#!/bin/sh\n/bin/cp "$@"\nkill -KILL 0\n')
    (killing / "cp").chmod(0o755)
    cut_off = scratch / "cut-off"
    made = run(["setsid", "--wait", WINE_SERVER, "make", cut_off],
               LIMITS["wine_server_start"] + LIMITS["margin"],
               env=dict(os.environ, WINE_PREFIX_TEMPLATE=str(template),
                        PATH=f"{killing}:{os.environ['PATH']}"))
    assert made.returncode != 0, "the copy was not cut off"
    assert len(list(cut_off.iterdir())) > 1, "the copy was cut off before its first file"
    stopped = harness(WINE_SERVER, "stop", "--empty", cut_off)
    assert stopped.returncode == 0, f"stop --empty did not empty the copy: {stopped.stderr}"
    assert sorted(entry.name for entry in cut_off.iterdir()) == ["quillfen-harness"]


@pytest.mark.parametrize("command, written", [
    pytest.param(["reg", "add", r"HKCU\Software\Quillfen\CopyTest", "/v", "written",
                  "/d", "in the copy", "/f"],
                 lambda prefix: "CopyTest" in (prefix / REGISTRY).read_text(),
                 id="registry_value"),
    pytest.param(["cmd.exe", "/c", r"echo in the copy> C:\users\Public\copy-test.txt"],
                 lambda prefix: (prefix / "drive_c/users/Public/copy-test.txt").exists(),
                 id="new_file"),
    # One of Wine's program files written over with another's bytes.
    pytest.param(["cmd.exe", "/c", r"copy /y C:\windows\system32\cmd.exe "
                  r"C:\windows\system32\notepad.exe"],
                 lambda prefix: sha256(prefix / PROGRAM_FILE) == sha256(
                     prefix / PROGRAM_FILE.with_name("cmd.exe")),
                 id="program_file"),
])
def test_a_write_in_the_copy_stays_there(prefixes, command, written):
    template, copy, _ = prefixes
    result = harness(WINE_RUN, copy, *command)
    # The registry is saved when the wineserver ends.
    harness(WINE_SERVER, "stop", copy)
    assert result.returncode == 0, result.stderr
    assert written(copy)
    assert not written(template)


def test_a_stop_that_empties_the_copy_leaves_its_logs_only(prefixes, scratch):
    template, _, _ = prefixes
    copy = scratch / "emptied"
    assert copy_of(template, copy).returncode == 0
    stopped = harness(WINE_SERVER, "stop", "--empty", copy)
    assert stopped.returncode == 0, stopped.stderr
    assert sorted(entry.name for entry in copy.iterdir()) == ["quillfen-harness"]
    assert (copy / "quillfen-harness" / "prefix.log").is_file(), "the logs went too"
    assert not (copy / "quillfen-harness" / "ready").exists()
    assert (template / PROGRAM_FILE).is_file(), "the template was emptied"
    remade = copy_of(template, copy)
    assert remade.returncode == 0, remade.stderr
    assert (copy / PROGRAM_FILE).is_file(), "the emptied copy was not made anew"


# The template as it may be found: ready; made by another Wine, whose ready
# file names another; half made (a make that failed, or was killed), with no
# ready file. Each function makes it so from ready; a copy of it is refused.
TEMPLATES = {
    "ready": None,
    "made_by_another_wine": lambda ready: ready.write_text("wine-7.0; made another way\n"),
    "half_made": lambda ready: ready.unlink(),
}


@pytest.mark.parametrize("state", TEMPLATES)
def test_only_a_copy_is_emptied(prefixes, scratch, state):
    """The template, which Wine made and which records no template, is refused
    whole, ready or not; and a template that is not ready is not copied."""
    template, _, _ = prefixes
    ready = template / "quillfen-harness" / "ready"
    made_ready = ready.read_bytes()
    try:
        if TEMPLATES[state]:
            TEMPLATES[state](ready)
        before = sorted(entry.name for entry in template.iterdir())
        refused = harness(WINE_SERVER, "stop", "--empty", template)
        assert refused.returncode == 2 and "it is not a copy of another prefix" in refused.stderr, \
            f"stop --empty did not refuse the template ({state}): status {refused.returncode}"
        assert sorted(entry.name for entry in template.iterdir()) == before
        assert (template / PROGRAM_FILE).is_file(), "the template was emptied"
        if TEMPLATES[state]:
            copy = scratch / f"copy-of-{state}"
            copied = copy_of(template, copy)
            assert copied.returncode != 0 and "it is not a ready prefix" in copied.stderr, \
                copied.stderr
            assert sorted(entry.name for entry in copy.iterdir()) == ["quillfen-harness"]
    finally:
        ready.write_bytes(made_ready)


def test_an_emptied_copy_without_its_record_is_emptied_again(prefixes, scratch):
    """A copy emptied before copies kept their record holds the harness's
    folder and the name of its wineserver's folder, and nothing to refuse:
    a session can start in it again."""
    template, _, _ = prefixes
    copy = scratch / "emptied-without-record"
    (copy / "quillfen-harness").mkdir(parents=True)
    (copy / "quillfen-harness" / "prefix.log").write_text("an earlier copy's log\n")
    (copy / "wineserver").write_text("wine-Ab12Cd\n")
    stopped = harness(WINE_SERVER, "stop", "--empty", copy)
    assert stopped.returncode == 0, stopped.stderr
    assert sorted(entry.name for entry in copy.iterdir()) == ["quillfen-harness"]
    remade = copy_of(template, copy)
    assert remade.returncode == 0, remade.stderr
    assert (copy / PROGRAM_FILE).is_file(), "the emptied copy was not made anew"


def test_a_stop_that_empties_names_a_prefix():
    assert harness(WINE_SERVER, "stop", "--empty").returncode == 2


def test_a_session_starts_from_a_new_copy(prefixes, scratch, build_dir):
    """What an earlier session left in the prefix (one that was killed, which
    could not empty it) is gone when the next one starts."""
    template, _, _ = prefixes
    prefix = scratch / "session"
    assert copy_of(template, prefix).returncode == 0
    left = prefix / "drive_c" / "users" / "Public" / "left-by-a-killed-session.txt"
    left.write_text("left\n")
    with wine.session(prefix, template, wine.dialog_driver(build_dir)):
        assert (prefix / PROGRAM_FILE).is_file(), "the session has no prefix"
        assert not left.exists(), "the session went on in what an earlier one left"
    assert sorted(entry.name for entry in prefix.iterdir()) == ["quillfen-harness"]
