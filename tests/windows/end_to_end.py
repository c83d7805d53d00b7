"""The real quillfen.exe under Wine, on a private Xvfb display: what its dialog
shows, what pressing its controls does, what it writes and how it exits.

Usage: end_to_end.py PREFIX QUILLFEN_EXE DIALOG_DRIVER_EXE CONSOLE_FIXTURES OUTPUT_DIR
Screenshots of the collapsed and the expanded dialog are left in OUTPUT_DIR."""

import sys
import traceback
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
import wine_session as wine  # noqa: E402

CONCLUSIONS = {
    "avx512f_supported": "Full support for AVX512F instructions was detected.\n\n"
                         "Applications optimized for AVX512F, AVX2, or AVX should run correctly.",
    "avx2_only": "Full support for AVX2 instructions was detected.\n\n"
                 "Applications optimized for AVX2 or AVX should run correctly",
    "avx_only": "Full support for AVX instructions was detected.\n\n"
                "AVX2 and AVX512F support were not detected. Applications requiring these "
                "higher instruction sets may not run correctly.",
    "avx_not_supported": "AVX instruction support (CPU and OS) was not detected.\n\n"
                         "Applications requiring AVX or higher will likely not run correctly.",
}


def this_machine():
    """What the kernel says: it clears avx, avx2 and avx512f when their state is off."""
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("flags"):
            flags = set(line.split(":", 1)[1].split())
            break
    avx, avx2, avx512f = ("avx" in flags, "avx2" in flags, "avx512f" in flags)
    verdict = ("avx512f_supported" if avx512f else "avx2_only" if avx2
               else "avx_only" if avx else "avx_not_supported")
    words = ["Yes" if flag else "No" for flag in (avx, avx2, avx512f)]
    summary = ("AVX Supported (CPU+OS): {}\nAVX2 Supported (CPU+OS): {}\n"
               "AVX512F Supported (CPU+OS): {}").format(*words)
    return verdict, summary


def texts(children):
    """The texts of the visible controls."""
    return [text for _, visible, text in children if visible]


def expect(problems, condition, what):
    if not condition:
        problems.append(what)


def run_scenario(name, args, how_to_close, problems, close_stdout=False, photograph=False):
    prefix, exe, driver, fixtures, output_dir = args
    verdict, summary = this_machine()
    expected_stdout = (Path(fixtures) / f"{verdict}.txt").read_bytes().replace(b"\n", b"\r\n")
    out_path = Path(output_dir) / f"{name}.stdout"
    err_path = Path(output_dir) / f"{name}.stderr"
    with wine.private_display() as display:
        with wine.running(prefix, display, exe, out_path, err_path,
                          close_stdout=close_stdout) as process:
            wine.wait_for_dialog(prefix, display, driver)
            collapsed = wine.read_dialog(prefix, display, driver)
            shown = texts(collapsed)
            expect(problems, "Quillfen Results" in shown,
                   f"{name}: main instruction missing: {shown}")
            expect(problems, summary in shown, f"{name}: summary {summary!r} not shown: {shown}")
            expect(problems, "Show Conclusion" in shown, f"{name}: no 'Show Conclusion': {shown}")
            expect(problems, "OK" in shown, f"{name}: no OK button: {shown}")
            expect(problems, CONCLUSIONS[verdict] not in shown,
                   f"{name}: the conclusion shows before it is asked for")
            if not close_stdout:
                expect(problems, out_path.stat().st_size == 0,
                       f"{name}: standard output written while the dialog is open")
            if photograph:
                wine.screenshot(display, Path(output_dir) / "dialog-collapsed.png")
                wine.click(prefix, display, driver, "Show Conclusion")

                def expanded_texts():
                    shown = texts(wine.read_dialog(prefix, display, driver))
                    opened = CONCLUSIONS[verdict] in shown and "Hide Conclusion" in shown
                    return shown if opened else None

                expanded = wine.wait_until(expanded_texts)
                expect(problems, bool(expanded),
                       f"{name}: 'Show Conclusion' did not show {CONCLUSIONS[verdict]!r}"
                       " under a 'Hide Conclusion' toggle")
                wine.screenshot(display, Path(output_dir) / "dialog-expanded.png")
            how_to_close(prefix, display, driver)
            status = process.wait(wine.DIALOG_TIMEOUT)
    expect(problems, status == 0, f"{name}: exit status {status}")
    expect(problems, err_path.read_bytes() == b"",
           f"{name}: standard error {err_path.read_bytes()!r}")
    if not close_stdout:
        actual = out_path.read_bytes()
        expect(problems, actual == expected_stdout,
               f"{name}: standard output {actual!r}, expected {expected_stdout!r}")


def main(argv):
    args = argv[1:6]
    Path(args[4]).mkdir(parents=True, exist_ok=True)
    scenarios = [
        ("ok_button", lambda p, d, x: wine.click(p, d, x, "OK"), {"photograph": True}),
        ("close_message", wine.close, {}),
        ("stdout_closed", lambda p, d, x: wine.click(p, d, x, "OK"), {"close_stdout": True}),
    ]
    passed = failed = 0
    for name, how_to_close, options in scenarios:
        problems = []
        try:
            run_scenario(name, args, how_to_close, problems, **options)
        except Exception:  # a scenario that breaks is a failure, and the next one still runs
            problems.append(f"{name}: {traceback.format_exc()}")
        if problems:
            failed += 1
            print(f"FAIL  {name}")
            for problem in problems:
                print(f"      {problem}")
            wine_messages = Path(args[4]) / f"{name}.stderr.wine"
            if wine_messages.exists():
                print(f"      Wine's messages for the run ({wine_messages}):")
                for line in wine_messages.read_text(errors="replace").splitlines():
                    print(f"        {line}")
        else:
            passed += 1
            print(f"ok    {name}")
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
