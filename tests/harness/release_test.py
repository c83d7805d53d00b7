"""The release, signed and unsigned: with a throwaway certificate authority
and code-signing certificate, scripts/release signs quillfen.exe and
quillfen-console.exe; each signature verifies against that authority, and
fails on a changed byte; removing it gives back the unsigned build; the
signed programs pass the structure check and run under Wine; the sums match;
the zip holds the signed programs, the read-me and the licence, with the
same modes whatever the builder's umask; the password appears nowhere; an
uncommitted version change stays out of the release, which is built from
HEAD; and README.txt gives HEAD's release page address, or the release says
it has none.

  /usr/bin/python3 -m pytest tests/harness/release_test.py --build-dir build/windows"""

import hashlib
import re
import subprocess
import sys
import zipfile
from dataclasses import dataclass
from pathlib import Path

import pytest

from tests import fixtures
from tests.harness import helpers
from tests.harness.helpers import clone_of_head
from tools import CHECKOUT, LIMITS, windows_readme
from tools.wine import session as wine

PASSWORD = "throwaway-signing-password-7f3e"
# What the release ships in its zip and on its own.
PROGRAMS = ["quillfen.exe", "quillfen-console.exe"]
# The release page that the unsigned release's commit gives.
RELEASE_PAGE = "https://example.org/quillfen/releases"


def run(command, **options):
    """A step of the release's tests, any of which may build."""
    return helpers.run(command, LIMITS["build_command"], **options)


def make_certificates(folder):
    """A CA, and a code-signing certificate it issued, in a PKCS#12 file."""
    def openssl(*arguments):
        result = run(["openssl", *arguments], cwd=folder)
        assert result.returncode == 0, f"openssl {arguments[0]}: {result.stderr}"

    folder.mkdir()
    (folder / "signer.ext").write_text("basicConstraints=critical,CA:FALSE\n"
                                       "keyUsage=critical,digitalSignature\n"
                                       "extendedKeyUsage=codeSigning\n")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out",
            "ca.crt", "-days", "2", "-subj", "/CN=Quillfen Test CA", "-addext",
            "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "signer.key", "-out", "signer.csr",
            "-subj", "/CN=Quillfen Test Signer")
    openssl("x509", "-req", "-in", "signer.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "signer.crt", "-days", "2", "-extfile", "signer.ext")
    (folder / "password").write_text(PASSWORD + "\n")
    openssl("pkcs12", "-export", "-inkey", "signer.key", "-in", "signer.crt", "-certfile",
            "ca.crt", "-out", "signer.p12", "-passout", f"file:{folder / 'password'}")


def release(checkout, output, umask, env):
    return run(["sh", "-c", f'umask {umask} && exec scripts/release "$0"', str(output)],
               cwd=checkout, env=env)


def verify(path, ca):
    return run(["osslsigncode", "verify", "-CAfile", str(ca), "-in", str(path)])


@dataclass(frozen=True)
class Release:
    """A release as scripts/release made it: its folder, and what it said."""
    folder: Path
    result: subprocess.CompletedProcess


@pytest.fixture(scope="module")
def keys(scratch):
    """A throwaway CA, and a code-signing certificate it issued."""
    folder = scratch / "keys"
    make_certificates(folder)
    return folder


@pytest.fixture(scope="module")
def signed(scratch, keys, command_environment):
    """A signed release from the checkout, made with the umask 077."""
    made = release(CHECKOUT, scratch / "signed", "077", command_environment(
        signing={"pkcs12": keys / "signer.p12", "password_file": keys / "password"}))
    assert made.returncode == 0, made.stderr
    print("signed release:", made.stdout, sep="\n")
    return Release(scratch / "signed", made)


@pytest.fixture(scope="module")
def version():
    """HEAD's version, which every release of HEAD carries."""
    cmakelists = run(["git", "show", "HEAD:CMakeLists.txt"], cwd=CHECKOUT).stdout
    return re.search(r"project\(quillfen VERSION ([0-9.]+)", cmakelists).group(1)


@pytest.fixture(scope="module")
def unsigned(scratch, version, command_environment):
    """An unsigned release (umask 022) from a clone of HEAD, with a commit
    that gives a release page, whose working tree has another version in
    CMakeLists.txt, which the release must not take."""
    clone = clone_of_head(scratch / "clone")
    (clone / "release-page.txt").write_text(RELEASE_PAGE + "\n")
    committed = run(["git", "-c", "user.name=Test", "-c", "user.email=test@localhost", "commit",
                     "--quiet", "-am", "a release page"], cwd=clone)
    assert committed.returncode == 0, committed.stderr
    cmakelists = clone / "CMakeLists.txt"
    cmakelists.write_text(cmakelists.read_text().replace(f"VERSION {version}", "VERSION 9.9.9", 1))
    made = release(clone, scratch / "unsigned", "022", command_environment())
    assert made.returncode == 0, made.stderr
    return Release(scratch / "unsigned", made)


@pytest.fixture(scope="module")
def package(signed):
    """The signed release's zip, its folder's name, and what it holds."""
    zips = list(signed.folder.glob("quillfen-*-win64.zip"))
    assert len(zips) == 1, zips
    with zipfile.ZipFile(zips[0]) as opened:
        yield zips[0].stem, opened


def test_an_unsigned_release_says_so(unsigned):
    assert "not signed" in unsigned.result.stderr


def head_release_page():
    return run(["git", "show", "HEAD:release-page.txt"], cwd=CHECKOUT).stdout


def test_a_release_says_when_it_has_no_release_page(signed, unsigned, version):
    """The signed release is made from HEAD, whose release-page.txt is
    empty in the project's tree; the unsigned one from a commit that gives
    an address, which its README.txt gives."""
    for made, address in ((signed, head_release_page().strip()), (unsigned, RELEASE_PAGE)):
        noted = "made without the release page's address" in made.result.stderr
        assert noted == (address == ""), f"made with the release page {address!r}, the " \
            f"release {'says' if noted else 'does not say'} it has none: {made.result.stderr}"
    name = f"quillfen-{version}-win64"
    with zipfile.ZipFile(unsigned.folder / f"{name}.zip") as opened:
        assert f"({RELEASE_PAGE})" in opened.read(f"{name}/README.txt").decode("ascii")


@pytest.mark.parametrize("program", PROGRAMS)
def test_the_signature_verifies_and_names_the_program(signed, keys, program):
    verified = verify(signed.folder / program, keys / "ca.crt")
    assert verified.returncode == 0, verified.stdout
    assert "Quillfen" in verified.stdout


def test_a_changed_byte_fails_verification(signed, keys, scratch):
    changed = bytearray((signed.folder / "quillfen.exe").read_bytes())
    changed[len(changed) // 3] ^= 0x01
    tampered = scratch / "tampered.exe"
    tampered.write_bytes(bytes(changed))
    assert verify(tampered, keys / "ca.crt").returncode != 0


@pytest.mark.parametrize("program", PROGRAMS)
def test_removing_the_signature_gives_back_the_build(signed, unsigned, scratch, program):
    stripped = scratch / f"stripped-{program}"
    removed = run(["osslsigncode", "remove-signature", "-in", str(signed.folder / program),
                   "-out", str(stripped)])
    assert removed.returncode == 0, removed.stdout + removed.stderr
    assert stripped.read_bytes() == (unsigned.folder / program).read_bytes()
    buildinfo = (signed.folder / "BUILDINFO.txt").read_text()
    assert f"{program} as built, before any signature: SHA-256 " \
        f"{hashlib.sha256(stripped.read_bytes()).hexdigest()}" in buildinfo


@pytest.mark.parametrize("program", PROGRAMS)
def test_an_unsigned_release_is_the_build_itself(unsigned, scratch, program):
    """What the developers' guide tells a reader of an unsigned release: there is no
    signature to remove, and the program's own SHA-256 is the build's."""
    path = unsigned.folder / program
    removed = run(["osslsigncode", "remove-signature", "-in", str(path),
                   "-out", str(scratch / f"nothing-to-remove-{program}")])
    assert removed.returncode == 1 and "No signature found" in removed.stdout + removed.stderr
    buildinfo = (unsigned.folder / "BUILDINFO.txt").read_text()
    assert f"{program} as built, before any signature: SHA-256 " \
        f"{hashlib.sha256(path.read_bytes()).hexdigest()}" in buildinfo


def test_the_signed_programs_pass_the_structure_check(signed, scratch):
    structure = run([sys.executable, "-m", "pytest", "tests/windows/executable_structure_test.py",
                     "--exe", str(signed.folder / "quillfen.exe"),
                     "--console-exe", str(signed.folder / "quillfen-console.exe"),
                     "--basetemp", str(scratch / "structure")], cwd=CHECKOUT)
    assert structure.returncode == 0, structure.stdout


def test_the_sums_list_exactly_what_is_shipped(signed):
    sums = run(["sha256sum", "--check", "SHA256SUMS"], cwd=signed.folder)
    assert sums.returncode == 0, sums.stdout + sums.stderr
    listed = {line.split()[1] for line in (signed.folder / "SHA256SUMS").read_text().splitlines()}
    assert {p.name for p in signed.folder.iterdir()} - {"SHA256SUMS"} == listed


def test_buildinfo_records_the_commit_and_the_toolchain_for_windows(signed):
    buildinfo = (signed.folder / "BUILDINFO.txt").read_bytes()
    assert buildinfo.endswith(b"\r\n") and buildinfo.count(b"\n") == buildinfo.count(b"\r\n"), \
        "BUILDINFO.txt does not have Windows line ends"
    head = run(["git", "rev-parse", "HEAD"], cwd=CHECKOUT).stdout.strip()
    for needed in (f"commit {head}", "binutils-mingw-w64-x86-64", "mingw-w64-x86-64-dev",
                   "g++-mingw-w64-x86-64-posix",
                   *(f"{program} as published: signed with Authenticode" for program in PROGRAMS)):
        assert needed.encode() in buildinfo


def test_the_zip_holds_the_signed_programs_the_readme_and_the_licence(signed, package):
    folder, opened = package
    assert opened.namelist() == [f"{folder}/", f"{folder}/quillfen.exe",
                                 f"{folder}/quillfen-console.exe", f"{folder}/README.txt",
                                 f"{folder}/LICENSE.txt"]
    for program in PROGRAMS:
        assert opened.read(f"{folder}/{program}") == (signed.folder / program).read_bytes(), \
            f"the zip's {program} is not the one published on its own"
    licence = opened.read(f"{folder}/LICENSE.txt")
    assert licence == (CHECKOUT / "LICENSE").read_bytes().replace(b"\n", b"\r\n")
    modes = {i.filename: (i.external_attr >> 16) & 0o777 for i in opened.infolist()}
    assert modes == {f"{folder}/": 0o755, f"{folder}/quillfen.exe": 0o644,
                     f"{folder}/quillfen-console.exe": 0o644,
                     f"{folder}/README.txt": 0o644, f"{folder}/LICENSE.txt": 0o644}, \
        "modes in the zip depend on the builder's umask (077)"


def test_the_readme_is_for_windows_and_keeps_every_command_whole(package, version):
    """README.txt as a Windows user reads it: what tools/windows_readme.py
    makes of the committed README.md and Windows guide, which the release is
    built from (tests/windows_guide_test.py checks how that reads), with
    Windows line ends; no line wider than 79 columns (an 80-column console
    wraps a line of 80); and every command of their code blocks whole on a
    line of its own, code within the text not split either."""
    folder, opened = package
    readme = opened.read(f"{folder}/README.txt")
    committed = [run(["git", "show", f"HEAD:{path}"], cwd=CHECKOUT).stdout
                 for path in ("README.md", "docs/windows-guide.md")]
    made = windows_readme.readme_txt(*committed, version, head_release_page())
    assert readme == made.replace("\n", "\r\n").encode("ascii"), \
        "README.txt is not what tools/windows_readme.py makes of HEAD's documents, " \
        "with Windows line ends"
    lines = readme.decode("ascii").split("\r\n")
    assert [line for line in lines if len(line) > 79] == []
    # README.txt names the package with its version.
    part = windows_readme.windows_markdown(*committed).replace("quillfen-VERSION-win64", folder)
    shown = {line.strip() for line in lines}
    commands, in_code = [], False
    for line in part.splitlines():
        if line.strip().startswith("```"):
            in_code = not in_code
        elif in_code and line.strip():
            commands.append(line.strip())
    assert f"certutil -hashfile {folder}.zip SHA256" in commands, \
        "the read-me's commands were not found, so none was checked"
    assert [command for command in commands if command not in shown] == []
    prose = re.sub(r"```.*?```", "", part, flags=re.S)
    spans = set(re.findall(r"`([^`]+)`", prose.replace("\n", " ")))
    assert [span for span in spans if " " in span and not any(span in line for line in lines)] \
        == []


def test_the_password_and_the_key_appear_nowhere(signed, keys):
    written = signed.result.stdout + signed.result.stderr + "".join(
        p.read_bytes().decode("latin-1") for p in signed.folder.iterdir() if p.is_file())
    assert PASSWORD not in written
    assert (keys / "signer.key").read_text().splitlines()[1] not in written


def test_the_signed_program_runs_under_wine(signed, build_dir, scratch):
    """The signed program shown, photographed and closed as scripts/run does
    without a display; the release is left as it was, so that the other
    tests find it whole, whatever their order."""
    before = sorted(p.name for p in signed.folder.iterdir())
    picture = scratch / "quillfen-dialog.png"
    shown = run([sys.executable, "-m", "tools.wine.show_dialog", str(scratch / "prefix"),
                 str(signed.folder / "quillfen.exe"), str(build_dir), str(picture)], cwd=CHECKOUT)
    print(shown.stdout)
    assert shown.returncode == 0, shown.stderr
    assert fixtures.console_summary_pattern().search(shown.stdout), "tests/data/console.tsv"
    assert picture.is_file(), "no picture of the dialog"
    assert sorted(p.name for p in signed.folder.iterdir()) == before, \
        "the run wrote into the release"


def test_the_signed_console_program_runs_under_wine(signed, build_dir, scratch,
                                                    command_environment):
    """The signed companion under Wine, with no display, in a copy of the test
    run's prefix: the summary, and exit status 0."""
    result = helpers.run(
        [wine.WINE_RUN, "--limit", LIMITS["test_program"], scratch / "console-prefix",
         signed.folder / "quillfen-console.exe"], LIMITS["test_program"] + LIMITS["margin"],
        env=command_environment(WINE_PREFIX_TEMPLATE=wine.test_run_prefix(build_dir)))
    assert result.returncode == 0, result.stderr
    # Read as text, each CR LF is a line feed.
    assert fixtures.console_summary_pattern().fullmatch(result.stdout), "tests/data/console.tsv"


def test_an_uncommitted_version_change_stays_out(unsigned, version):
    """The release is built from HEAD, and so is named after HEAD's version,
    whatever the working tree's CMakeLists.txt says."""
    output = unsigned.folder
    assert "uncommitted changes are not in the release" in unsigned.result.stderr
    assert [p.name for p in output.glob("*.zip")] == [f"quillfen-{version}-win64.zip"]
    assert (output / "BUILDINFO.txt").read_text().startswith(f"Quillfen {version}\n")
    with zipfile.ZipFile(output / f"quillfen-{version}-win64.zip") as opened:
        assert f"Quillfen {version}".encode() in \
            opened.read(f"quillfen-{version}-win64/README.txt")


# A project line of HEAD's CMakeLists.txt, and the version the release finds in it.
BAD_VERSIONS = {
    "missing": ("project(quillfen LANGUAGES CXX)", ""),
    "an empty part": ("project(quillfen VERSION 1..0 LANGUAGES CXX)", "1..0"),
    "a letter": ("project(quillfen VERSION 1.0.x LANGUAGES CXX)", "1.0.x"),
}


@pytest.mark.parametrize("case", BAD_VERSIONS)
def test_a_missing_or_malformed_version_is_refused(scratch, version, command_environment, case):
    """Refused before anything is built or written, naming what it found,
    rather than a package named quillfen--win64.zip."""
    line, found = BAD_VERSIONS[case]
    clone = clone_of_head(scratch / f"clone-{case.replace(' ', '-')}")
    cmakelists = clone / "CMakeLists.txt"
    text = cmakelists.read_text()
    assert f"project(quillfen VERSION {version} LANGUAGES CXX)" in text
    cmakelists.write_text(text.replace(f"project(quillfen VERSION {version} LANGUAGES CXX)", line))
    committed = run(["git", "-c", "user.name=Test", "-c", "user.email=test@localhost", "commit",
                     "--quiet", "-am", f"version: {case}"], cwd=clone)
    assert committed.returncode == 0, committed.stderr
    output = scratch / f"release-{case.replace(' ', '-')}"
    made = release(clone, output, "022", command_environment())
    assert made.returncode == 1, made.stdout + made.stderr
    assert f"it gives '{found}'" in made.stderr, made.stderr
    assert not output.exists(), f"{output} was made"
