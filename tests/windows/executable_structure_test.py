"""The structure of the built quillfen.exe and quillfen-console.exe: what
Windows sees when it loads each file. Both are stripped, hardened x86-64
images for Windows Vista and later that import only Windows' own DLLs; each
function they import must be on tests/data/vista_imports.tsv, which says
where Microsoft documents it as present on Windows Vista or earlier, or why
no source does (the C runtime's functions). quillfen.exe's only resource
must be res/quillfen.manifest, byte for byte, and that manifest, as the
loader reads it, names what the program needs and asks for nothing more;
quillfen-console.exe has no resource.

  /usr/bin/python3 -m pytest tests/windows/executable_structure_test.py [--exe FILE]
      [--console-exe FILE]"""

import xml.etree.ElementTree as ElementTree
from pathlib import Path

import pefile
import pytest

from tests import fixtures
from tools import CHECKOUT

MANIFEST = CHECKOUT / "res" / "quillfen.manifest"
# Each program: the option that names another file to check, the subsystem
# it is built for, and the DLLs it imports, all Windows' own.
PROGRAMS = {
    "quillfen.exe": ("exe", "IMAGE_SUBSYSTEM_WINDOWS_GUI",
                     {"kernel32.dll", "user32.dll", "ole32.dll", "comctl32.dll", "msvcrt.dll"}),
    "quillfen-console.exe": ("console_exe", "IMAGE_SUBSYSTEM_WINDOWS_CUI",
                             {"kernel32.dll", "msvcrt.dll"}),
}
IMPORTS_BY_NAME = {
    "CoInitializeEx": "ole32.dll",
    "CoUninitialize": "ole32.dll",
    "MessageBoxW": "user32.dll",
    "TaskDialogIndirect": "comctl32.dll",
}
HARDENING = {
    "IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA": 0x0020,
    "IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE": 0x0040,
    "IMAGE_DLLCHARACTERISTICS_NX_COMPAT": 0x0100,
    "IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE": 0x8000,
}
IMAGE_FILE_RELOCS_STRIPPED = 0x0001
IMAGE_DIRECTORY_ENTRY_BASERELOC = 5
IMAGE_SCN_MEM_EXECUTE = 0x20000000
IMAGE_SCN_MEM_WRITE = 0x80000000
# RT_MANIFEST, CREATEPROCESS_MANIFEST_RESOURCE_ID, English (United States).
MANIFEST_RESOURCE = (24, 1, 1033)
# Windows Vista: the oldest Windows the program declares it runs on. A loader
# refuses an image whose subsystem version is newer than its own.
VISTA = (6, 0)

ASM_V1 = "urn:schemas-microsoft-com:asm.v1"
COMPATIBILITY = "urn:schemas-microsoft-com:compatibility.v1"
ASM_V3 = "urn:schemas-microsoft-com:asm.v3"
# What the manifest holds: the root and the program's description, and what
# the loader acts on, each with the values Microsoft documents. Each is the
# element, by the local names of the path to it from the root, the namespace
# it is read in, and its attributes or its text.
MANIFEST_FACTS = [
    pytest.param([], ASM_V1, [{"manifestVersion": "1.0"}], id="assembly"),
    pytest.param(["description"], ASM_V1, ["Quillfen"], id="description"),
    pytest.param(["dependency", "dependentAssembly", "assemblyIdentity"], ASM_V1,
                 [{"type": "win32", "name": "Microsoft.Windows.Common-Controls",
                   "version": "6.0.0.0", "processorArchitecture": "*",
                   "publicKeyToken": "6595b64144ccf1df", "language": "*"}],
                 id="common_controls_6"),
    pytest.param(["compatibility", "application", "supportedOS"], COMPATIBILITY,
                 [{"Id": "{e2011457-1546-43c5-a5fe-008deee3d3f0}"},  # Vista
                  {"Id": "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"},  # 7
                  {"Id": "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}"},  # 8
                  {"Id": "{1f676c76-80e1-4239-95bb-83d0f6d0da78}"},  # 8.1
                  {"Id": "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"}],  # 10 and 11
                 id="supported_windows"),
    pytest.param(["application", "windowsSettings", "dpiAwareness"],
                 "http://schemas.microsoft.com/SMI/2016/WindowsSettings",
                 ["PerMonitorV2, PerMonitor"], id="dpi_awareness"),
    pytest.param(["application", "windowsSettings", "dpiAware"],
                 "http://schemas.microsoft.com/SMI/2005/WindowsSettings",
                 ["True/PM"], id="dpi_aware"),
]
# Where a manifest asks for an execution level (administrator, say), in
# whatever namespace it is written: asm.v2, asm.v3, or none.
EXECUTION_LEVEL = ("trustInfo", "requestedPrivileges", "requestedExecutionLevel")


def local_name(tag):
    return tag.rsplit("}", 1)[-1]


def namespace(tag):
    return tag[1:].split("}", 1)[0] if tag.startswith("{") else ""


def elements(root, path):
    """The elements reached from the root by a path of local names, in any
    namespace."""
    found = [root]
    for name in path:
        found = [child for parent in found for child in parent if local_name(child.tag) == name]
    return found


def load(request, build_dir, name):
    option = PROGRAMS[name][0]
    return pefile.PE(str(Path(request.config.getoption(option) or build_dir / name)))


@pytest.fixture(scope="module", params=PROGRAMS)
def program(request, build_dir):
    """Each program's name, and its image."""
    image = load(request, build_dir, request.param)
    yield request.param, image
    image.close()


@pytest.fixture(scope="module")
def pe(request, build_dir):
    """quillfen.exe's image."""
    image = load(request, build_dir, "quillfen.exe")
    yield image
    image.close()


def resources(pe):
    """Every resource as ((type, id, language), bytes)."""
    found = []
    kinds = pe.DIRECTORY_ENTRY_RESOURCE.entries if hasattr(pe, "DIRECTORY_ENTRY_RESOURCE") else []
    for kind in kinds:
        for name in kind.directory.entries:
            for language in name.directory.entries:
                data = language.data.struct
                found.append(((kind.id, name.id, language.id),
                              pe.get_data(data.OffsetToData, data.Size)))
    return found


def imports(pe):
    """Each imported DLL, lower case, with the names it is asked for."""
    return {entry.dll.decode().lower():
            [s.name.decode() if s.name else f"ordinal {s.ordinal}" for s in entry.imports]
            for entry in pe.DIRECTORY_ENTRY_IMPORT}


def test_a_stripped_x86_64_image_of_its_subsystem(program):
    name, pe = program
    assert pe.FILE_HEADER.Machine == pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]
    assert pe.OPTIONAL_HEADER.Magic == pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS
    assert pe.OPTIONAL_HEADER.Subsystem == pefile.SUBSYSTEM_TYPE[PROGRAMS[name][1]]
    assert not (pe.FILE_HEADER.PointerToSymbolTable or pe.FILE_HEADER.NumberOfSymbols), \
        "the executable carries a symbol table: not stripped"


@pytest.mark.parametrize("flag", HARDENING)
def test_hardening(program, flag):
    _, pe = program
    assert pe.OPTIONAL_HEADER.DllCharacteristics & HARDENING[flag]


def test_relocations_kept_and_no_section_writable_and_executable(program):
    _, pe = program
    relocations = pe.OPTIONAL_HEADER.DATA_DIRECTORY[IMAGE_DIRECTORY_ENTRY_BASERELOC]
    assert not pe.FILE_HEADER.Characteristics & IMAGE_FILE_RELOCS_STRIPPED
    assert relocations.Size != 0, "relocations are stripped: ASLR cannot move the image"
    both = IMAGE_SCN_MEM_WRITE | IMAGE_SCN_MEM_EXECUTE
    assert [s.Name.rstrip(b"\0").decode() for s in pe.sections
            if s.Characteristics & both == both] == []


def test_declares_vista_as_the_oldest_windows(program):
    _, pe = program
    header = pe.OPTIONAL_HEADER
    assert (header.MajorSubsystemVersion, header.MinorSubsystemVersion) == VISTA
    assert (header.MajorOperatingSystemVersion, header.MinorOperatingSystemVersion) == VISTA


def test_imports_only_windows_own_dlls(program):
    name, pe = program
    assert set(imports(pe)) == PROGRAMS[name][2]


def test_imports_the_four_calls_by_name(pe):
    imported = imports(pe)
    for function, dll in IMPORTS_BY_NAME.items():
        assert function in imported[dll]


def test_every_import_is_on_the_import_list(program):
    _, pe = program
    documented = {tuple(row.fields[:2]) for row in fixtures.rows("vista_imports.tsv")}
    missing = [f"{dll} {name}" for dll, names in imports(pe).items() for name in names
               if (dll, name) not in documented]
    assert missing == [], "imported but not on tests/data/vista_imports.tsv"


def test_the_only_resource_is_the_manifest_file(pe):
    found = resources(pe)
    assert [key for key, _ in found] == [MANIFEST_RESOURCE]
    assert found[0][1] == MANIFEST.read_bytes(), "the embedded manifest is not res/quillfen.manifest"


def test_the_console_program_has_no_resource(request, build_dir):
    """No manifest either: it shows no window, so it needs neither the common
    controls nor DPI awareness."""
    image = load(request, build_dir, "quillfen-console.exe")
    try:
        assert [key for key, _ in resources(image)] == []
    finally:
        image.close()


@pytest.fixture(scope="module")
def manifest(pe):
    """The embedded manifest, as the loader reads it."""
    found = resources(pe)
    assert found and found[0][0] == MANIFEST_RESOURCE, "no manifest resource"
    document = found[0][1]
    assert not document.startswith(b"\xef\xbb\xbf"), "a byte-order mark"
    assert document.startswith(b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>')
    return ElementTree.fromstring(document.decode("utf-8"))


@pytest.mark.parametrize("path, loader_namespace, expected", MANIFEST_FACTS)
def test_manifest(manifest, path, loader_namespace, expected):
    found = elements(manifest, path)
    assert [namespace(element.tag) for element in found] == [loader_namespace] * len(found), \
        f"{'/'.join(path)} in a namespace the loader does not read it in"
    if expected and isinstance(expected[0], dict):
        assert [dict(element.attrib) for element in found] == expected
    else:
        assert [(element.text or "").strip() for element in found] == expected


def test_manifest_holds_its_elements_in_order_and_no_other(manifest):
    assert [local_name(child.tag) for child in manifest] == \
        ["description", "dependency", "compatibility", "application"]


def test_manifest_asks_for_no_execution_level(manifest):
    """No elevation: a manifest that asks for one, in any namespace, fails."""
    asked = [f"{element.tag} {dict(element.attrib)}" for element in manifest.iter()
             if local_name(element.tag) in EXECUTION_LEVEL]
    assert asked == []
