"""The folders that a command replaces in the build tree, build/test-logs
(scripts/test) and build/windows/gallery/live (scripts/update_gallery), are
replaced only when they hold what the command writes there; a link, a file, or
a folder with anything else in it is refused (exit status 2) in one line, and
left as it was, with what a link points to. Each command runs in a copy of
the tree in the test's scratch folder, and stops at the refusal.

  /usr/bin/python3 -m pytest tests/harness/own_folders_test.py"""

import shutil

import pytest

from tests.harness.helpers import PERSONS_FILE, copy_of_the_tree, run, snapshot
from tools import CHECKOUT, LIMITS

# Each command, its folder, and what it writes there.
COMMANDS = {
    "test": ("build/test-logs", ["native-build.log", "windows-test.xml"]),
    "update_gallery": ("build/windows/gallery/live",
                       ["verdicts/avx2_only.png", "failures/leaf1_unavailable.stdout"]),
}


def earlier_output(folder, written):
    for name in written:
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).write_bytes(b"written by an earlier run\n")


def link_to_persons_folder(folder, written, person):
    folder.symlink_to(person)


def persons_file(folder, written, person):
    folder.write_bytes(PERSONS_FILE)


def earlier_output_and_a_persons_file(folder, written, person):
    earlier_output(folder, written)
    (folder / "notes.txt").write_bytes(PERSONS_FILE)


def earlier_output_with_a_link_in_it(folder, written, person):
    """A link named as the command names its files, to a file of a person's."""
    earlier_output(folder, written[:-1])
    (folder / written[-1]).parent.mkdir(parents=True, exist_ok=True)
    (folder / written[-1]).symlink_to(person / "notes.txt")


CASES = {
    "a symbolic link to a person's folder": (link_to_persons_folder, "it is a symbolic link"),
    "a person's file": (persons_file, "it is not a folder"),
    "an earlier output with a person's file": (earlier_output_and_a_persons_file,
                                                "it holds files that {command} did not write"),
    "an earlier output with a link in it": (earlier_output_with_a_link_in_it,
                                            "it holds files that {command} did not write"),
}


@pytest.fixture(name="tree", scope="module")
def fixture_tree(scratch):
    copy_of_the_tree(scratch / "tree")
    return scratch / "tree"


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("command", COMMANDS)
def test_anything_but_its_own_output_is_refused(tree, scratch, command, case):
    folder_name, written = COMMANDS[command]
    make, reason = CASES[case]
    person = scratch / "person"
    for made in (tree / "build", person):
        shutil.rmtree(made, ignore_errors=True)
    person.mkdir()
    (person / "notes.txt").write_bytes(PERSONS_FILE)
    folder = tree / folder_name
    folder.parent.mkdir(parents=True)
    make(folder, written, person)
    before = snapshot(tree / "build"), snapshot(person)

    result = run([tree / "scripts" / command], LIMITS["tool"], cwd=tree)
    assert (snapshot(tree / "build"), snapshot(person)) == before, "it was changed"
    assert result.returncode == 2, f"{command} did not refuse {folder_name}"
    assert result.stderr.count("\n") == 1 and \
        f"{command}: refusing to write into " in result.stderr and \
        f"{folder_name}: {reason.format(command=command)}; nothing in it was touched\n" \
        in result.stderr, result.stderr


# What holds_only (tools/output_folder.sh), which each of these commands and
# the release recognise their output by, takes for a command's own.
HOLDS_ONLY = [
    ("logs", 1, ["*.log", "*.xml"], ["native-build.log", "windows-test.xml"], True),
    ("another name", 1, ["*.log"], ["native-build.log", "notes.txt"], False),
    ("a folder among them", 1, ["*.log"], ["native-build.log", "group/native-build.log"], False),
    ("a group's files", 2, ["*"], ["verdicts/avx2_only.png", "failures/run.stdout"], True),
    ("a file beside the groups", 2, ["*"], ["verdicts/avx2_only.png", "notes.txt"], False),
    ("a folder in a group", 2, ["*"], ["verdicts/deeper/avx2_only.png"], False),
]


@pytest.mark.parametrize("depth, patterns, names, recognised",
                         [row[1:] for row in HOLDS_ONLY], ids=[row[0] for row in HOLDS_ONLY])
def test_holds_only(tmp_path, depth, patterns, names, recognised):
    earlier_output(tmp_path / "folder", names)
    result = run(["bash", "-c", 'source "$0"; holds_only "$@"',
                  CHECKOUT / "tools" / "output_folder.sh", tmp_path / "folder", depth, *patterns],
                 LIMITS["tool"])
    assert (result.returncode == 0) == recognised, \
        f"holds_only {depth} {' '.join(patterns)} on {', '.join(names)}"
