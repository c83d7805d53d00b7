"""Checks the structure of the built quillfen.exe: what Windows sees when it
loads the file. Usage: check_executable.py QUILLFEN_EXE IMPORTS_TSV
IMPORTS_TSV lists every function the program may import, with where it is
documented as present on Windows Vista or earlier."""

import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import pefile

SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "ole32.dll", "comctl32.dll", "msvcrt.dll"}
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
RT_MANIFEST = 24
CREATEPROCESS_MANIFEST_RESOURCE_ID = 1
ENGLISH_UNITED_STATES = 1033
# Windows Vista: the oldest Windows the program declares it runs on. A loader
# refuses an image whose subsystem version is newer than its own.
VISTA = (6, 0)

ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
COMPATIBILITY = "{urn:schemas-microsoft-com:compatibility.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
SETTINGS_2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
SETTINGS_2005 = "{http://schemas.microsoft.com/SMI/2005/WindowsSettings}"

XML_DECLARATION = b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
# Every element in document order: tag, attributes in order, text.
MANIFEST_ELEMENTS = [
    (ASM_V1 + "assembly", [("manifestVersion", "1.0")], None),
    (ASM_V1 + "description", [], "Quillfen"),
    (ASM_V1 + "dependency", [], None),
    (ASM_V1 + "dependentAssembly", [], None),
    (ASM_V1 + "assemblyIdentity", [
        ("type", "win32"),
        ("name", "Microsoft.Windows.Common-Controls"),
        ("version", "6.0.0.0"),
        ("processorArchitecture", "*"),
        ("publicKeyToken", "6595b64144ccf1df"),
        ("language", "*"),
    ], None),
    (COMPATIBILITY + "compatibility", [], None),
    (COMPATIBILITY + "application", [], None),
    (COMPATIBILITY + "supportedOS", [("Id", "{e2011457-1546-43c5-a5fe-008deee3d3f0}")], None),  # Vista
    (COMPATIBILITY + "supportedOS", [("Id", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}")], None),  # 7
    (COMPATIBILITY + "supportedOS", [("Id", "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}")], None),  # 8
    (COMPATIBILITY + "supportedOS", [("Id", "{1f676c76-80e1-4239-95bb-83d0f6d0da78}")], None),  # 8.1
    (COMPATIBILITY + "supportedOS", [("Id", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}")], None),  # 10, 11
    (ASM_V3 + "application", [], None),
    (ASM_V3 + "windowsSettings", [], None),
    (SETTINGS_2016 + "dpiAwareness", [], "PerMonitorV2, PerMonitor"),
    (SETTINGS_2005 + "dpiAware", [], "True/PM"),
]


def resources(pe):
    """Every resource as ((type, id, language), bytes)."""
    found = []
    if not hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"):
        return found
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        for name in kind.directory.entries:
            for language in name.directory.entries:
                data = language.data.struct
                found.append(((kind.id, name.id, language.id),
                              pe.get_data(data.OffsetToData, data.Size)))
    return found


def check_manifest(document, problems):
    if document.startswith(b"\xef\xbb\xbf"):
        problems.append("the manifest starts with a byte-order mark")
    if not document.startswith(XML_DECLARATION):
        problems.append(f"the manifest does not start with {XML_DECLARATION!r}")
    root = ElementTree.fromstring(document.decode("utf-8"))
    actual = [(element.tag, list(element.attrib.items()),
               element.text.strip() if element.text and element.text.strip() else None)
              for element in root.iter()]
    for index in range(max(len(actual), len(MANIFEST_ELEMENTS))):
        want = MANIFEST_ELEMENTS[index] if index < len(MANIFEST_ELEMENTS) else None
        got = actual[index] if index < len(actual) else None
        if want != got:
            problems.append(f"manifest element {index + 1}: expected {want}, found {got}")
            break


def read_import_list(path):
    """(dll, function) of every row of the import list."""
    rows = set()
    for line in Path(path).read_text().splitlines():
        if line and not line.startswith("#"):
            dll, function, _since, _source = line.split("\t")
            rows.add((dll, function))
    return rows


def check(path, imports_list):
    problems = []
    pe = pefile.PE(path)
    if pe.FILE_HEADER.Machine != pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]:
        problems.append(f"machine 0x{pe.FILE_HEADER.Machine:x}, not x86-64")
    if pe.OPTIONAL_HEADER.Magic != pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS:
        problems.append("not a PE32+ image")
    if pe.OPTIONAL_HEADER.Subsystem != pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"]:
        problems.append(f"subsystem {pe.OPTIONAL_HEADER.Subsystem}, not the windowed one (2)")
    if pe.FILE_HEADER.PointerToSymbolTable or pe.FILE_HEADER.NumberOfSymbols:
        problems.append("the executable carries a symbol table: not stripped")

    for name, flag in HARDENING.items():
        if not pe.OPTIONAL_HEADER.DllCharacteristics & flag:
            problems.append(f"DllCharacteristics 0x{pe.OPTIONAL_HEADER.DllCharacteristics:04x} lacks {name}")
    relocations = pe.OPTIONAL_HEADER.DATA_DIRECTORY[IMAGE_DIRECTORY_ENTRY_BASERELOC]
    if pe.FILE_HEADER.Characteristics & IMAGE_FILE_RELOCS_STRIPPED or relocations.Size == 0:
        problems.append("relocations are stripped: ASLR cannot move the image")
    for section in pe.sections:
        both = IMAGE_SCN_MEM_WRITE | IMAGE_SCN_MEM_EXECUTE
        if section.Characteristics & both == both:
            section_name = section.Name.rstrip(b"\0").decode()
            problems.append(f"section {section_name} is writable and executable")

    header = pe.OPTIONAL_HEADER
    subsystem = (header.MajorSubsystemVersion, header.MinorSubsystemVersion)
    system = (header.MajorOperatingSystemVersion, header.MinorOperatingSystemVersion)
    for what, version in [("subsystem version", subsystem), ("operating system version", system)]:
        if version != VISTA:
            problems.append(f"{what} {version[0]}.{version[1]}, expected Vista's "
                            f"{VISTA[0]}.{VISTA[1]}")

    imported = {entry.dll.decode().lower(): entry for entry in pe.DIRECTORY_ENTRY_IMPORT}
    if set(imported) != SYSTEM_DLLS:
        problems.append(f"imports {sorted(imported)}, expected exactly {sorted(SYSTEM_DLLS)}")
    for function, dll in IMPORTS_BY_NAME.items():
        names = [symbol.name.decode() for symbol in imported[dll].imports
                 if symbol.name] if dll in imported else []
        if function not in names:
            problems.append(f"{function} is not imported by name from {dll}")

    documented = read_import_list(imports_list)
    for dll, entry in imported.items():
        for symbol in entry.imports:
            name = symbol.name.decode() if symbol.name else f"ordinal {symbol.ordinal}"
            if (dll, name) not in documented:
                problems.append(f"{dll} {name} is imported but not on {Path(imports_list).name}, "
                                "the list of functions present on Windows Vista")

    found = resources(pe)
    keys = [key for key, _ in found]
    manifest_key = (RT_MANIFEST, CREATEPROCESS_MANIFEST_RESOURCE_ID, ENGLISH_UNITED_STATES)
    if keys != [manifest_key]:
        problems.append(f"resources {keys}, expected only the manifest at {manifest_key}")
    for key, document in found:
        if key == manifest_key:
            check_manifest(document, problems)
    return problems


def main(argv):
    problems = check(argv[1], argv[2])
    for problem in problems:
        print(f"FAIL  {problem}")
    print("executable structure: " + ("ok" if not problems else f"{len(problems)} problems"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
