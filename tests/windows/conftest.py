"""The options of the tests of the Windows program."""


def pytest_addoption(parser):
    parser.addoption("--exe", help="the quillfen.exe the structure test checks (default: "
                     "BUILD_DIR/quillfen.exe)")
    parser.addoption("--console-exe", help="the quillfen-console.exe the structure test checks "
                     "(default: BUILD_DIR/quillfen-console.exe)")
    parser.addoption("--native-build-dir", help="the native build tree, whose console program "
                     "quillfen-console.exe is compared with (default: BUILD_DIR/../native)")
    parser.addoption("--live-folder", help="where the live groups keep their prefixes "
                     "(live-GROUP) and what each case leaves (live/GROUP/) (default: "
                     "BUILD_DIR/test-run)")
