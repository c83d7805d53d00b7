"""A copy of a template prefix shares Wine's program files with the template,
hard linked and read-only, and has everything else of its own: what a
program does in the copy stays there, a symbolic link is copied as a link,
never written through, a copy that cannot be made whole is not used, and a
write into a shared file never passes silently. As root it is refused (the
shared files are nobody's, and Wine runs without the capabilities to
override that, to give a file away or take it, or to change its mode); any
other user owns the files Wine shares, so there a change of mode is caught
after the program and fails the run.

The template is the test's own, so that a write let through reaches no other
test's prefixes."""

import hashlib
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from tools import LIMITS
from tools.wine.session import WINE_RUN, WINE_SERVER

SHARED = Path("drive_c/windows/system32/notepad.exe")
REGISTRY = "user.reg"
# Where Wine installs the tables (NLS files) that prefixes hold copies of.
WINE_TABLES = Path("/usr/share/wine/nls")
# Where Wine reports a program that wrote into a shared file, and how.
DAMAGE_REPORTED = 125
DAMAGE_MESSAGE = "wrote into Wine's program files"


def harness(*command, env=None):
    return subprocess.run([str(command[0]), *map(str, command[1:])], env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=LIMITS["wine_server_start"] + LIMITS["margin"], check=False)


def wine_run(prefix, *command):
    return harness(WINE_RUN, prefix, *command)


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


def fingerprint(template):
    """Each program file's size, mode and time of last write, and the SHA-256
    of the one the test writes into. (Not its time of change: linking a file
    again, as every copy does, changes that.)"""
    marks = {}
    for path in (template / "drive_c" / "windows").rglob("*"):
        if path.is_file() and not path.is_symlink() and path.stat().st_nlink > 1:
            mark = path.stat()
            marks[str(path)] = (mark.st_size, mark.st_mode, mark.st_mtime_ns,
                                hashlib.sha256(path.read_bytes()).hexdigest()
                                if path.name == SHARED.name else None)
    return marks


@pytest.fixture(scope="module")
def prefixes(scratch):
    """The test's own template, made by Wine, and a copy of it; with the
    folders the template's links point to, as they were before the copy."""
    template, copy = scratch / "template", scratch / "copy"
    made = harness(WINE_SERVER, "make", template)
    assert made.returncode == 0, made.stderr
    before = {link: target_entries(template, link, target)
              for link, target in links(template).items()}
    copied = harness(WINE_SERVER, "make", copy,
                     env=dict(os.environ, WINE_PREFIX_TEMPLATE=str(template)))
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


def shared_files(template, copy):
    """Every file the copy shares with the template (the same inode), by its
    path in the copy."""
    shared = []
    for path in copy.rglob("*"):
        twin = template / path.relative_to(copy)
        if path.is_file() and not path.is_symlink() and twin.is_file() and not twin.is_symlink() \
                and path.stat().st_ino == twin.stat().st_ino:
            shared.append(path.relative_to(copy))
    return shared


def is_wine_program_file(path):
    """A program file (a PE image: DLLs, programs, drivers) or one of the
    tables Wine installs."""
    if path.suffix == ".nls":
        return (WINE_TABLES / path.name).is_file()
    with open(path, "rb") as opened:
        return opened.read(2) == b"MZ"


def test_only_wines_program_files_are_shared(prefixes):
    template, copy, _ = prefixes
    shared = shared_files(template, copy)
    assert SHARED in shared
    assert [path for path in shared if not is_wine_program_file(copy / path)] == []
    size = sum((copy / path).stat().st_size for path in shared)
    print(f"the copy shares {len(shared)} files ({size // 2**20} MiB) with its template")


def test_a_copy_that_cannot_be_made_whole_is_not_used(prefixes, scratch, tmp_path):
    """A cp that fails while the copy makes the registry its own fails the
    copy, names the file, and leaves nothing of it linked to the template."""
    template, _, _ = prefixes
    failing = tmp_path / "bin"
    failing.mkdir()
    (failing / "cp").write_text(f"""#!/bin/sh
for argument in "$@"; do
    case $argument in *{REGISTRY}.copy) echo "cp: cannot create $argument: No space left on device" >&2; exit 1 ;; esac
done
exec /bin/cp "$@"
""")
    (failing / "cp").chmod(0o755)
    broken = scratch / "broken"
    made = harness(WINE_SERVER, "make", broken, env=dict(
        os.environ, WINE_PREFIX_TEMPLATE=str(template), PATH=f"{failing}:{os.environ['PATH']}"))
    assert made.returncode != 0, "the copy passed although a file could not be copied"
    assert "copying" in made.stderr and REGISTRY in made.stderr, made.stderr
    assert not (broken / "quillfen-harness" / "ready").exists()
    assert sorted(entry.name for entry in broken.iterdir()) == ["quillfen-harness"]


@pytest.mark.parametrize("command, written", [
    pytest.param(["reg", "add", r"HKCU\Software\Quillfen\CopyTest", "/v", "written",
                  "/d", "in the copy", "/f"],
                 lambda prefix: "CopyTest" in (prefix / REGISTRY).read_text(),
                 id="registry_value"),
    pytest.param(["cmd.exe", "/c", r"echo in the copy> C:\users\Public\copy-test.txt"],
                 lambda prefix: (prefix / "drive_c/users/Public/copy-test.txt").exists(),
                 id="new_file"),
])
def test_a_write_in_the_copy_stays_there(prefixes, command, written):
    template, copy, _ = prefixes
    result = wine_run(copy, *command)
    # The registry is saved when the wineserver ends.
    harness(WINE_SERVER, "stop", copy)
    assert result.returncode == 0, result.stderr
    assert written(copy)
    assert not written(template)


# Each way a program in the copy might change a shared file, run as Wine runs
# a program in the copy (`start /unix` has Wine start a Unix program, with its
# own privileges): "{file}" is the shared file. Each is refused, for root and
# for any other user, but for a change of mode by its owner, a user who is not
# root (caught after the program:
# test_a_write_into_a_shared_file_never_passes_silently).
REFUSALS = [
    pytest.param(["/bin/chown", "0:0", "{file}"], "Operation not permitted", id="chown"),
    pytest.param(["/bin/cp", "/bin/true", "{file}"], "Permission denied", id="write"),
]
if os.geteuid() == 0:
    REFUSALS.append(pytest.param(["/bin/chmod", "u+w", "{file}"], "Operation not permitted",
                                 id="chmod"))


@pytest.mark.parametrize("command, refusal", REFUSALS)
def test_a_change_to_a_shared_file_from_the_copy_is_refused(prefixes, tmp_path, command,
                                                             refusal):
    template, copy, _ = prefixes
    before = fingerprint(template)
    # Its standard error in a file of its own, written by a script that takes
    # plain words only: Wine passes a Unix program's standard error on, and
    # its exit status, in one version and not in another.
    said = tmp_path / "stderr"
    (tmp_path / "run").write_text(f'#!/bin/sh\nexec 2>"{said}"\nexec "$@"\n')
    (tmp_path / "run").chmod(0o755)
    result = wine_run(copy, "start", "/wait", "/unix", tmp_path / "run",
                      *(part.replace("{file}", str(copy / SHARED)) for part in command))
    assert said.exists(), f"the command did not run: {result.stderr}"
    # The refusal names the file: the command ran, and was refused.
    assert refusal in said.read_text() and SHARED.name in said.read_text(), said.read_text()
    assert result.returncode != DAMAGE_REPORTED, result.stderr
    assert fingerprint(template) == before, "a program in a copy changed the template"


def test_a_write_into_a_shared_file_never_passes_silently(prefixes):
    template, copy, _ = prefixes
    before = fingerprint(template)
    assert str(template / SHARED) in before
    proof = copy / "drive_c/users/Public/ran.txt"
    # Says it ran, clears the shared file's read-only attribute, then writes it
    # over with its own bytes: were either let through, its mode or times
    # would show it.
    result = wine_run(copy, "cmd.exe", "/c",
                      r"echo ran> C:\users\Public\ran.txt"
                      r" & attrib -r C:\windows\system32\notepad.exe"
                      r" & copy /y C:\windows\system32\notepad.exe C:\users\Public\n.exe"
                      r" & copy /y C:\users\Public\n.exe C:\windows\system32\notepad.exe")
    stopped = harness(WINE_SERVER, "stop", copy)
    assert proof.exists(), f"the command did not run: {result.stderr}"
    if os.geteuid() == 0:
        assert fingerprint(template) == before, "a program in a copy changed the template"
        assert result.returncode != DAMAGE_REPORTED and stopped.returncode == 0, \
            result.stderr + stopped.stderr
    else:
        changed = [path for path, mark in fingerprint(template).items() if before[path] != mark]
        assert changed == [str(template / SHARED)]
        assert result.returncode == DAMAGE_REPORTED
        assert DAMAGE_MESSAGE in result.stderr and SHARED.name in result.stderr
        assert stopped.returncode != 0 and SHARED.name in stopped.stderr
        # Made anew on their next use.
        assert not (template / "quillfen-harness" / "ready").exists()
        assert not (copy / "quillfen-harness" / "ready").exists()
        # Damaged on purpose: gone, so that the clean-up meets no damage.
        shutil.rmtree(copy)
        shutil.rmtree(template)
