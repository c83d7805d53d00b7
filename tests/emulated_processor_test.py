"""The console program's real probe on emulated processors this machine does
not have (qemu-user): each model's summary, byte for byte, as tests/data gives
it, and exit status 0.

  /usr/bin/python3 -m pytest tests/emulated_processor_test.py --build-dir build/native"""

import shutil
import subprocess

import pytest

from tests import fixtures
from tools import LIMITS

# Each model, the words its three summary lines end in, and its verdict.
# "Haswell,-xsave" keeps the AVX bit but clears OSXSAVE: XGETBV would fault.
MODELS = [
    pytest.param("Nehalem", ("No", "No", "No"), "avx_not_supported", id="Nehalem"),
    pytest.param("SandyBridge", ("Yes", "No", "No"), "avx_only", id="SandyBridge"),
    pytest.param("Haswell", ("Yes", "Yes", "No"), "avx2_only", id="Haswell"),
    pytest.param("Haswell,-xsave", ("No", "No", "No"), "avx_not_supported",
                 id="Haswell_without_xsave"),
]


@pytest.mark.parametrize("model, words, verdict", MODELS)
def test_summary(build_dir, model, words, verdict):
    qemu = shutil.which("qemu-x86_64")
    if qemu is None:
        pytest.skip("qemu-x86_64 is not installed (Debian's qemu-user)")
    result = subprocess.run([qemu, "-cpu", model, str(build_dir / "quillfen-console")],
                            capture_output=True, timeout=LIMITS["tool"], check=False)
    title = fixtures.read("verdicts.tsv")[verdict]
    summary = fixtures.fill(fixtures.text("console.tsv", "summary"), words, title.fields[0])
    assert result.returncode == 0, result.stderr
    assert result.stdout.decode() == summary, f"tests/data/console.tsv; {title.where}"
