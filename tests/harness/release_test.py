"""The release, signed and unsigned: with a throwaway certificate authority
and code-signing certificate, scripts/release signs quillfen.exe; the
signature verifies against that authority and fails on a changed byte;
removing it gives back the unsigned build; the signed program passes the
structure check and runs under Wine; the sums match; the zip holds the signed
program, the read-me and the licence, with the same modes whatever the
builder's umask; the password appears nowhere; and an uncommitted version
change stays out of the release, which is built from HEAD.

  python3 -m pytest tests/harness/release_test.py --build-dir build/windows"""

import hashlib
import os
import re
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

from tests import fixtures

ROOT = Path(__file__).resolve().parents[2]
PASSWORD = "throwaway-signing-password-7f3e"
SIGNING_VARIABLES = ("QUILLFEN_SIGNING_PKCS12", "QUILLFEN_SIGNING_PASSWORD_FILE",
                     "QUILLFEN_TIMESTAMP_URL")


def run(command, **options):
    return subprocess.run(command, capture_output=True, text=True, timeout=900, check=False,
                          **options)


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


def release(checkout, output, umask, signing=None):
    env = {k: v for k, v in os.environ.items() if k not in SIGNING_VARIABLES}
    env.update(signing or {})
    return run(["sh", "-c", f'umask {umask} && exec scripts/release "$0"', str(output)],
               cwd=checkout, env=env)


def verify(path, ca):
    return run(["osslsigncode", "verify", "-CAfile", str(ca), "-in", str(path)])


@pytest.fixture(scope="module")
def made(scratch):
    """A signed release (umask 077) from the checkout, and an unsigned one
    (umask 022) from a clone of HEAD whose working tree has another version
    in CMakeLists.txt, which the release must not take; and the keys the
    first was signed with."""
    keys = scratch / "keys"
    make_certificates(keys)
    signing = {"QUILLFEN_SIGNING_PKCS12": str(keys / "signer.p12"),
               "QUILLFEN_SIGNING_PASSWORD_FILE": str(keys / "password")}
    signed = release(ROOT, scratch / "signed", "077", signing)
    assert signed.returncode == 0, signed.stderr
    clone = scratch / "clone"
    assert run(["git", "clone", "--quiet", "--no-hardlinks", str(ROOT), str(clone)]).returncode == 0
    run(["git", "-C", str(clone), "checkout", "--quiet", "--detach",
         run(["git", "rev-parse", "HEAD"], cwd=ROOT).stdout.strip()])
    cmakelists = clone / "CMakeLists.txt"
    version = re.search(r"project\(quillfen VERSION ([0-9.]+)", cmakelists.read_text()).group(1)
    cmakelists.write_text(cmakelists.read_text().replace(f"VERSION {version}", "VERSION 9.9.9", 1))
    unsigned = release(clone, scratch / "unsigned", "022")
    assert unsigned.returncode == 0, unsigned.stderr
    print("signed release:", signed.stdout, sep="\n")
    return {"keys": keys, "signed": scratch / "signed", "unsigned": scratch / "unsigned",
            "signed_result": signed, "unsigned_result": unsigned, "scratch": scratch,
            "version": version}


@pytest.fixture(scope="module")
def package(made):
    """The signed release's zip, its folder's name, and what it holds."""
    zips = list(made["signed"].glob("quillfen-*-win64.zip"))
    assert len(zips) == 1, zips
    with zipfile.ZipFile(zips[0]) as opened:
        yield zips[0].stem, opened


def test_an_unsigned_release_says_so(made):
    assert "not signed" in made["unsigned_result"].stderr


def test_the_signature_verifies_and_names_the_program(made):
    verified = verify(made["signed"] / "quillfen.exe", made["keys"] / "ca.crt")
    assert verified.returncode == 0, verified.stdout
    assert "Quillfen" in verified.stdout


def test_a_changed_byte_fails_verification(made):
    changed = bytearray((made["signed"] / "quillfen.exe").read_bytes())
    changed[len(changed) // 3] ^= 0x01
    tampered = made["scratch"] / "tampered.exe"
    tampered.write_bytes(bytes(changed))
    assert verify(tampered, made["keys"] / "ca.crt").returncode != 0


def test_removing_the_signature_gives_back_the_build(made):
    stripped = made["scratch"] / "stripped.exe"
    run(["osslsigncode", "remove-signature", "-in", str(made["signed"] / "quillfen.exe"),
         "-out", str(stripped)])
    assert stripped.read_bytes() == (made["unsigned"] / "quillfen.exe").read_bytes()
    buildinfo = (made["signed"] / "BUILDINFO.txt").read_text()
    assert f"before any signature: SHA-256 {hashlib.sha256(stripped.read_bytes()).hexdigest()}" \
        in buildinfo


def test_the_signed_program_passes_the_structure_check(made):
    structure = run([sys.executable, "-m", "pytest", "tests/windows/executable_structure_test.py",
                     "--exe", str(made["signed"] / "quillfen.exe"),
                     "--basetemp", str(made["scratch"] / "structure")], cwd=ROOT)
    assert structure.returncode == 0, structure.stdout


def test_the_sums_list_exactly_what_is_shipped(made):
    sums = run(["sha256sum", "--check", "SHA256SUMS"], cwd=made["signed"])
    assert sums.returncode == 0, sums.stdout + sums.stderr
    listed = {line.split()[1] for line in (made["signed"] / "SHA256SUMS").read_text().splitlines()}
    assert {p.name for p in made["signed"].iterdir()} - {"SHA256SUMS"} == listed


def test_buildinfo_records_the_commit_and_the_toolchain_for_windows(made):
    buildinfo = (made["signed"] / "BUILDINFO.txt").read_bytes()
    assert buildinfo.endswith(b"\r\n") and buildinfo.count(b"\n") == buildinfo.count(b"\r\n"), \
        "BUILDINFO.txt does not have Windows line ends"
    head = run(["git", "rev-parse", "HEAD"], cwd=ROOT).stdout.strip()
    for needed in (f"commit {head}", "binutils-mingw-w64-x86-64", "mingw-w64-x86-64-dev",
                   "g++-mingw-w64-x86-64-posix", "signed with Authenticode"):
        assert needed.encode() in buildinfo


def test_the_zip_holds_the_signed_program_the_readme_and_the_licence(made, package):
    folder, opened = package
    assert opened.namelist() == [f"{folder}/", f"{folder}/quillfen.exe", f"{folder}/README.txt",
                                 f"{folder}/LICENSE.txt"]
    assert opened.read(f"{folder}/quillfen.exe") == (made["signed"] / "quillfen.exe").read_bytes()
    licence = opened.read(f"{folder}/LICENSE.txt")
    assert licence == (ROOT / "LICENSE").read_bytes().replace(b"\n", b"\r\n")
    modes = {i.filename: (i.external_attr >> 16) & 0o777 for i in opened.infolist()}
    assert modes == {f"{folder}/": 0o755, f"{folder}/quillfen.exe": 0o644,
                     f"{folder}/README.txt": 0o644, f"{folder}/LICENSE.txt": 0o644}, \
        "modes in the zip depend on the builder's umask (077)"


def test_the_readme_is_for_windows_and_keeps_every_command_whole(package):
    """README.txt as a Windows user reads it: Windows line ends, no line wider
    than 80 columns, and every command of the read-me's code blocks (in the
    committed README.md, which the release is built from) whole on a line of
    its own; code within the text is not split either."""
    folder, opened = package
    readme = opened.read(f"{folder}/README.txt")
    assert b"\r\n" in readme and b"docs/" not in readme
    lines = readme.decode("ascii").split("\r\n")
    assert [line for line in lines if len(line) > 80] == []
    markdown = run(["git", "show", "HEAD:README.md"], cwd=ROOT).stdout
    part = markdown.split("<!-- windows-readme-begin -->")[1] \
        .split("<!-- windows-readme-end -->")[0]
    shown = {line.strip() for line in lines}
    commands, in_code = [], False
    for line in part.splitlines():
        if line.strip().startswith("```"):
            in_code = not in_code
        elif in_code and line.strip():
            commands.append(line.strip())
    assert [command for command in commands if command not in shown] == []
    prose = re.sub(r"```.*?```", "", part, flags=re.S)
    spans = set(re.findall(r"`([^`]+)`", prose.replace("\n", " ")))
    assert [span for span in spans if " " in span and not any(span in line for line in lines)] \
        == []


def test_the_password_and_the_key_appear_nowhere(made):
    written = made["signed_result"].stdout + made["signed_result"].stderr + "".join(
        p.read_bytes().decode("latin-1") for p in made["signed"].iterdir() if p.is_file())
    assert PASSWORD not in written
    assert (made["keys"] / "signer.key").read_text().splitlines()[1] not in written


def test_the_signed_program_runs_under_wine(made, build_dir, template_prefix):
    """The signed program shown, photographed and closed as scripts/run does
    without a display."""
    shown = run([sys.executable, "-m", "tools.wine.show_dialog",
                 str(made["scratch"] / "prefix"), str(template_prefix),
                 str(made["signed"] / "quillfen.exe"),
                 str(build_dir / "tools/wine/dialog_driver.exe")], cwd=ROOT)
    print(shown.stdout)
    assert shown.returncode == 0, shown.stderr
    assert fixtures.console_summary_pattern().search(shown.stdout), "tests/data/console.tsv"


def test_an_uncommitted_version_change_stays_out(made):
    """The release is built from HEAD, and so is named after HEAD's version,
    whatever the working tree's CMakeLists.txt says."""
    version, output = made["version"], made["unsigned"]
    assert "uncommitted changes are not in the release" in made["unsigned_result"].stderr
    assert [p.name for p in output.glob("*.zip")] == [f"quillfen-{version}-win64.zip"]
    assert (output / "BUILDINFO.txt").read_text().startswith(f"Quillfen {version}\n")
    with zipfile.ZipFile(output / f"quillfen-{version}-win64.zip") as opened:
        assert f"Quillfen {version}".encode() in \
            opened.read(f"quillfen-{version}-win64/README.txt")
