"""What each command does with a folder a person names: it writes only into a
folder that does not exist, is empty, or is its own earlier output, and
refuses any other (exit status 2; wine_run, whose statuses are its program's,
125), with a one-line message and nothing touched, not even beside it. The
tests' own --scratch folder, which their clean-up deletes, is one of them.

The table's columns run as two tests, side by side: the builds (release and
build_from_git, which build HEAD) and the Wine helpers, which copy the test
run's prefix.

  /usr/bin/python3 -m pytest tests/harness/named_folders_test.py::test_builds
  /usr/bin/python3 -m pytest tests/harness/named_folders_test.py -k 'wine_run and missing'

Each test function runs as a CTest test of its own (named_folders.COLUMN), as
pytest collects them."""

import os
import re
import sys
from pathlib import Path

import pytest

from tests.harness.helpers import PERSONS_FILE, run, snapshot
from tools import CHECKOUT, LIMITS


# --- the folders a person may name, each made in a case folder of its own

def persons_folder(case):
    (case / "folder").mkdir()
    (case / "folder" / "notes.txt").write_bytes(PERSONS_FILE)
    return "folder"


def persons_file(case):
    (case / "notes.txt").write_bytes(PERSONS_FILE)
    return "notes.txt"


def folder_inside_persons_file(case):
    return f"{persons_file(case)}/output"


def persons_wine_prefix(case):
    prefix = case / "prefix"
    (prefix / "drive_c" / "users" / "person").mkdir(parents=True)
    (prefix / "dosdevices").mkdir()
    (prefix / "dosdevices" / "c:").symlink_to("../drive_c")
    for name in ("system.reg", "user.reg", "userdef.reg"):
        (prefix / name).write_text("WINE REGISTRY Version 2\n")
    (prefix / "drive_c" / "users" / "person" / "notes.txt").write_bytes(PERSONS_FILE)
    return "prefix"


def persons_empty_folder(case):
    (case / "empty").mkdir()
    os.chmod(case / "empty", 0o2775)
    return "empty"


def link_to_persons_folder(case):
    (case / "empty").mkdir()
    (case / "link").symlink_to("empty")
    return "link"


def dangling_link(case):
    (case / "link").symlink_to("nowhere/deeper")
    return "link"


def earlier_release_and_a_persons_file(case):
    earlier_release(case)
    (case / "out" / "..notes").write_bytes(PERSONS_FILE)
    return "out"


def missing_folder(case):
    return "out"


def relative_name(case):
    (case / "elsewhere").mkdir()
    return "out"


def persons_folder_named_relatively(case):
    (case / "elsewhere").mkdir()
    persons_folder(case / "elsewhere")
    return "folder"


# The earlier output of each command, as that command leaves it.
def earlier_release(case):
    folder = case / "out"
    folder.mkdir()
    (folder / "quillfen-0.9.0-win64.zip").write_bytes(b"PK an earlier package")
    (folder / "quillfen.exe").write_bytes(b"MZ an earlier program")
    (folder / "BUILDINFO.txt").write_text("Quillfen 0.9.0\ncommit 0000000\n")
    (folder / "SHA256SUMS").write_text("0  quillfen.exe\n")
    return "out"


def earlier_build(case):
    folder = case / "out"
    folder.mkdir()
    (folder / ".quillfen-build-from-git").write_text("an earlier build\n")
    (folder / "left-from-an-earlier-build.txt").write_text("old\n")
    return "out"


def earlier_prefix(case, env):
    made = run([WINE_SERVER, "make", case / "out"], LIMITS["wine_server_start"] + LIMITS["margin"],
               cwd=case, env=env)
    assert made.returncode == 0, made.stderr
    return "out"


# --- the commands

WINE_SERVER = CHECKOUT / "tools" / "wine" / "wine_server"


def path_for_pytest(file, cwd):
    """The checkout's FILE as pytest, run in CWD, reads it: pytest takes a
    "[...]" in a file's path for a test's parameters, so the path is relative
    to CWD, inside the checkout, without the name of the checkout's folder
    (which may hold brackets); both real paths, however they were reached."""
    return os.path.relpath(CHECKOUT / file, os.path.realpath(cwd))


COMMANDS = {
    "release": lambda folder, cwd: [CHECKOUT / "scripts" / "release", folder],
    "build_from_git": lambda folder, cwd: [CHECKOUT / "tools" / "build_from_git", folder],
    "wine_run": lambda folder, cwd: [CHECKOUT / "tools" / "wine" / "wine_run", folder, "cmd.exe",
                                     "/c", "exit 0"],
    "wine_server start": lambda folder, cwd: [WINE_SERVER, "start", folder],
    "wine_server stop": lambda folder, cwd: [WINE_SERVER, "stop", folder],
    # A test whose scratch folder holds prefixes; named, it is only refused here.
    "test scratch": lambda folder, cwd: [sys.executable, "-m", "pytest",
                                         path_for_pytest("tests/harness/prefix_copy_test.py", cwd),
                                         "--scratch", folder],
}
REFUSED_STATUS = {"wine_run": 125}
# The table's columns run as two tests, side by side: the builds, and the Wine helpers.
COLUMNS = {"builds": ("release", "build_from_git"),
           "wine": ("wine_run", "wine_server start", "wine_server stop", "test scratch")}

# What a command leaves in a folder it made or replaced.
MADE = {
    "release": ["quillfen.exe", "SHA256SUMS", "BUILDINFO.txt"],
    "build_from_git": ["build/windows/quillfen.exe", ".quillfen-build-from-git"],
    "wine_run": ["quillfen-harness/ready", "drive_c/windows/system32/kernel32.dll"],
    "wine_server start": ["quillfen-harness/ready", "quillfen-harness/server"],
}
# What is gone once an earlier output has been replaced.
REPLACED = {
    "release": "quillfen-0.9.0-win64.zip",
    "build_from_git": "left-from-an-earlier-build.txt",
}

# Each folder, and what each command must do with it: refuse it, make it, not
# make it (stop: nothing to stop), replace or use an earlier output, or leave
# an earlier output whole when it fails.
ALL_REFUSE = {command: "refused" for command in COMMANDS}
CASES = [
    ("a person's folder with a file in it", persons_folder, None, ALL_REFUSE),
    ("a path that is a file", persons_file, None, ALL_REFUSE),
    # Nothing can be made there, and nothing is written elsewhere instead.
    ("a folder inside a person's file", folder_inside_persons_file, None, ALL_REFUSE),
    ("a person's Wine prefix", persons_wine_prefix, None, ALL_REFUSE),
    ("a symbolic link to a person's folder", link_to_persons_folder, None, ALL_REFUSE),
    ("a symbolic link to nowhere", dangling_link, None, ALL_REFUSE),
    ("an earlier release with a file of a person's", earlier_release_and_a_persons_file, None,
     ALL_REFUSE),
    # A relative name is resolved where the command is typed: the refusal
    # names that folder.
    ("a person's folder named relatively", persons_folder_named_relatively, "elsewhere",
     ALL_REFUSE),
    # The folder itself stays, with its mode: the output moves into it.
    # release and build_from_git put their output in place alike; wine_server
    # start makes a prefix as wine_run does.
    ("a person's empty folder", persons_empty_folder, None,
     {"release": "kept", "wine_run": "kept", "wine_server stop": "refused"}),
    ("a missing folder", missing_folder, None,
     {"release": "made", "build_from_git": "made", "wine_run": "made",
      "wine_server stop": "not made"}),
    ("a relative name typed elsewhere", relative_name, "elsewhere",
     {"release": "made", "build_from_git": "made", "wine_server stop": "not made"}),
    ("an earlier output", None, None,
     {"release": "replaced", "build_from_git": "replaced", "wine_run": "used",
      "wine_server start": "used", "wine_server stop": "used"}),
    ("an earlier output, and a run that fails part way", None, None,
     {"release": "left whole", "build_from_git": "left whole"}),
]
EARLIER = {"release": earlier_release, "build_from_git": earlier_build}

# A command that fails part way leaves an earlier output whole: a signing key
# that cannot be read fails the release once it has built; a revision that
# does not exist fails build_from_git once it has begun.
FAILING = {
    "release": lambda folder, env: ([CHECKOUT / "scripts" / "release", folder], env(signing={
        "pkcs12": Path(folder).parent / "not-a-key.p12",
        "password_file": Path(folder).parent / "password"})),
    "build_from_git": lambda folder, env: (
        [CHECKOUT / "tools" / "build_from_git", folder, "no-such-revision"], env()),
}


def check(command, case_name, setup, typed_in, expected, scratch, command_environment, template):
    env = command_environment(WINE_PREFIX_TEMPLATE=template)
    case = scratch / f"{command}.{case_name}".replace(" ", "_").replace("'", "")
    case.mkdir()
    if setup is None:
        setup = EARLIER.get(command) or (lambda c: earlier_prefix(c, env))
    name = setup(case)
    cwd = case / typed_in if typed_in else case
    folder = cwd / name
    # Named as typed: a relative name where the command is typed from, else in full.
    typed = name if typed_in else str(folder)
    if expected == "left whole":
        (case / "not-a-key.p12").write_bytes(b"not a key")
        (case / "password").write_text("password\n")
    before = snapshot(case) if expected in ("refused", "left whole") else None
    folder_before = os.lstat(folder) if expected == "kept" else None
    if expected == "left whole":
        failing_command, failing_env = FAILING[command](
            typed, lambda **given: command_environment(WINE_PREFIX_TEMPLATE=template, **given))
        result = run(failing_command, LIMITS["build_command"], cwd=cwd, env=failing_env)
    else:
        result = run(COMMANDS[command](typed, cwd), LIMITS["build_command"], cwd=cwd, env=env)
    said = f"status {result.returncode}; stderr: {result.stderr.strip()[-600:]!r}"
    try:
        if expected == "refused":
            assert result.returncode == REFUSED_STATUS.get(command, 2), f"not refused: {said}"
            assert len(result.stderr.strip().splitlines()) == 1, said
            assert re.search(rf"(^|\s){re.escape(typed)}[:\s]", result.stderr), \
                f"the refusal does not name the folder as typed, {typed}"
            assert snapshot(case) == before, "the folder or what is beside it was changed"
        elif expected == "left whole":
            assert result.returncode != 0, "the failing run did not fail"
            # Its staging folder came and went beside the output, and the case
            # folder's time of change with it.
            after = snapshot(case)
            del after["."], before["."]
            assert after == before, "the earlier output or what is beside it was changed"
        elif expected == "not made":
            assert result.returncode == 0, said
            assert not folder.exists(), "stopping a missing prefix made it"
        else:
            assert result.returncode == 0, said
            for entry in MADE.get(command, ["quillfen-harness/ready"]):
                assert (folder / entry).exists(), f"{entry} is not in the folder"
            if expected == "replaced":
                assert not (folder / REPLACED[command]).exists(), "the earlier output is still there"
            if expected == "kept":
                after = os.lstat(folder)
                assert (after.st_ino, after.st_mode) == \
                    (folder_before.st_ino, folder_before.st_mode), \
                    "the person's folder was replaced, or its mode changed"
            strays = [p.name for p in folder.parent.iterdir()
                      if p.name.startswith(f".{folder.name}.")]
            assert strays == [], "left beside the folder"
            if typed_in:
                assert not (CHECKOUT / name).exists(), f"{name} was made in the checkout"
    finally:
        if command.startswith("wine") and folder.is_dir():
            run([WINE_SERVER, "stop", "--empty", folder],
                LIMITS["wine_server_stop"] + LIMITS["margin"], cwd=cwd, env=env)


def cells(column):
    """The table's cells in the column's commands, as pytest's cases."""
    return [pytest.param(command, case_name, setup, typed_in, expected,
                         id=f"{command}-{case_name}".replace(" ", "_").replace("'", ""))
            for case_name, setup, typed_in, outcomes in CASES
            for command, expected in outcomes.items() if command in COLUMNS[column]]


@pytest.mark.parametrize("command, case_name, setup, typed_in, expected", cells("builds"))
def test_builds(scratch, command_environment, template_prefix, command, case_name, setup,
                typed_in, expected):
    check(command, case_name, setup, typed_in, expected, scratch, command_environment,
          template_prefix)


@pytest.mark.parametrize("command, case_name, setup, typed_in, expected", cells("wine"))
def test_wine_helpers(scratch, command_environment, template_prefix, command, case_name, setup,
                      typed_in, expected):
    check(command, case_name, setup, typed_in, expected, scratch, command_environment,
          template_prefix)
