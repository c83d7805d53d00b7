"""The options of the tests of the Windows program."""


def pytest_addoption(parser):
    parser.addoption("--exe", help="the executable the structure test checks (default: "
                     "BUILD_DIR/quillfen.exe)")
    parser.addoption("--live-folder", help="where the live groups keep their prefixes "
                     "(live-GROUP) and what each case leaves (live/GROUP/) (default: "
                     "BUILD_DIR/test-run)")
