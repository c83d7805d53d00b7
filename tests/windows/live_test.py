"""The real dialogs and message boxes under Wine, met as a person meets them:
in Wine's virtual desktop on a private Xvfb display, read from the live
windows, and pressed with real mouse clicks and key presses (XTEST).

Usage, from the checkout:
  python3 -m tests.windows.live_test GROUP PREFIX TEMPLATE_PREFIX BUILD_DIR FIXTURES OUTPUT_DIR
GROUP is one of: input, verdicts, failures, loader, versions, the known
differences between Wine and Windows (escape, without_manifest), or gallery.
Each group runs in a prefix of its own (copied from TEMPLATE_PREFIX), on a
display and wineserver of its own, both started anew after a scenario that
fails or leaves its program running.
Screenshots, each run's streams and Wine's messages are left in OUTPUT_DIR.
A scenario reports ok, FAIL, or KNOWN (a known difference between Wine and
Windows, which is not a pass). The exit status is 1 when any failed, and
otherwise 77 (skipped) when any met a known difference."""

import contextlib
import subprocess
import sys
import time
import traceback
from pathlib import Path

import pefile

from tools.wine import session as wine

# The flags of the processor the scripted program meets for each verdict.
FLAGS = {
    "avx512f_supported": (True, True, True),
    "avx2_only": (True, True, False),
    "avx_only": (True, False, False),
    "avx_not_supported": (False, False, False),
}
# How Wine's icons look on the screen.
ICON_COLOURS = {"error": "red", "information": "blue", "warning": "yellow"}
# The exit status of a group that met a known difference: CTest's skip.
SKIPPED = 77
VERSIONS_PROVE = (
    "These runs show that quillfen.exe starts, shows its dialog and ends well while Wine "
    "reports each Windows version. They cannot catch an import that only a later Windows "
    "has: Wine's DLLs are the same whatever it reports. The proof that it loads on Vista is "
    "the import check against tests/data/vista_imports.tsv (the test executable_structure).")
# Wine's Version setting, and what RtlGetVersion then reports.
WINDOWS_VERSIONS = [("vista", "6.0"), ("win7", "6.1"), ("win8", "6.2"), ("win81", "6.3"),
                    ("win10", "10.0")]


def this_machine():
    """The flags the kernel gives this machine: it clears avx, avx2 and avx512f
    when the operating system has not enabled their state; and their verdict."""
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("flags"):
            flags = set(line.split(":", 1)[1].split())
            break
    avx, avx2, avx512f = ("avx" in flags, "avx2" in flags, "avx512f" in flags)
    verdict = ("avx512f_supported" if avx512f else "avx2_only" if avx2
               else "avx_only" if avx else "avx_not_supported")
    return (avx, avx2, avx512f), verdict


def read_fixture(path):
    """The rows of a tab-separated fixture by their first field, with "\\n"
    read as a line feed."""
    rows = {}
    for line in Path(path).read_text().splitlines():
        if line and not line.startswith("#"):
            fields = line.replace("\\n", "\n").split("\t")
            rows[fields[0]] = fields[1:]
    return rows


def fill(text, flags, title=""):
    words = ["Yes" if flag else "No" for flag in flags]
    return (text.replace("{avx}", words[0]).replace("{avx2}", words[1])
            .replace("{avx512f}", words[2]).replace("{title}", title))


class Known(Exception):
    """A known difference between Wine and Windows: reported, never passed."""


class Run:
    """One program run in a session, with everything a scenario checks."""

    def __init__(self, context, session, name):
        self.context = context
        self.session = session
        self.name = name
        self.problems = []
        self.seen = []
        self.evidence = []
        self.process = None
        self.status = None
        self.out_path = context.output / f"{name}.stdout"
        self.err_path = context.output / f"{name}.stderr"

    def saw(self, what):
        """Something the scenario saw, reported with its outcome."""
        self.seen.append(what)

    def expect(self, condition, what):
        if not condition:
            self.problems.append(what)
        return condition

    def start(self, program, *arguments, close_stdout=False):
        self.process = self.session.start(program, arguments, self.out_path, self.err_path,
                                          close_stdout=close_stdout)

    def window(self, title):
        """Waits for the window and reads it; None (and a problem) when it never came."""
        window = self.session.wait_for_window(title)
        if window is None:
            self.problems.append(f"no window titled {title!r} within {wine.DIALOG_TIMEOUT} s")
            return None
        return window if window.controls else self.session.read_until(title, lambda w: w.controls)

    def click_control(self, title, text):
        """Clicks the middle of the control reading `text`, where it is now."""
        window = self.session.read(title)
        control = window.control(text) if window else None
        if not self.expect(control is not None, f"no control reading {text!r} in {title!r}"):
            return False
        self.session.click(*control.centre())
        return True

    def activate(self, title):
        """Clicks the window's title bar, as a person does before typing."""
        window = self.session.read(title)
        if self.expect(window is not None, f"no window titled {title!r} to activate"):
            left, top, right, _ = window.rect
            self.session.click((left + right) // 2, top + 8)

    def photograph(self, title, name):
        """A picture of the window, title bar included; a problem when the
        window has gone."""
        screen = self.context.output / f"{self.name}.screen.png"
        self.session.screenshot(screen)
        window = self.session.read(title)
        if self.expect(window is not None,
                       f"no picture {name}.png: the window {title!r} had gone"):
            wine.crop(screen, window.rect, self.context.output / f"{name}.png")

    def record_failure(self):
        """The screen at the moment the scenario failed, and what each window
        of the program showed then."""
        screen = self.context.output / f"{self.name}.failure.png"
        try:
            self.session.screenshot(screen)
            self.evidence.append(f"the screen when it failed: {screen}")
        except (OSError, subprocess.SubprocessError) as error:
            self.evidence.append(f"no screenshot of the failure: {error}")
        shown = []
        for title in ["Quillfen", *self.context.boxes]:
            window = self.session.read(title)
            if window is not None:
                texts = " | ".join(t.replace("\n", " / ") for t in window.texts() if t)
                shown.append(f"the window {title!r} showed: {texts}")
        self.evidence += shown or ["no window of the program was open"]

    def icon_colour(self, title):
        """The colour of the window's icon once it is painted: screenshots
        until it shows one of the colours told apart, or ten seconds pass."""
        window = self.session.read(title)
        icon = window.icon() if window else None
        if not self.expect(icon is not None, f"{title!r} shows no icon control"):
            return None
        screen = self.context.output / f"{self.name}.icon.png"
        deadline = time.monotonic() + 10
        while True:
            self.session.screenshot(screen)
            colour = wine.icon_colour(screen, icon.rect)
            if colour != "none of them" or time.monotonic() >= deadline:
                break
            time.sleep(0.2)
        self.saw(f"{title!r} icon: {colour}")
        return colour

    def finish(self, status, stdout, stderr=b""):
        """Waits for the program's end and checks its status and both streams."""
        self.status = wine.wait_for_exit(self.process)
        if self.status is None:
            self.problems.append(f"still running {wine.DIALOG_TIMEOUT} s after it was closed")
            return
        self.expect(self.status == status, f"exit status {self.status}, expected {status}")
        actual_err = self.err_path.read_bytes()
        lines = self.out_path.read_bytes().count(b"\n")
        self.saw(f"exit status {self.status}; standard output {lines} lines; "
                 f"standard error {actual_err.decode(errors='replace').strip() or 'empty'}")
        self.expect(actual_err == stderr,
                    f"standard error {actual_err!r}, expected {stderr!r}")
        if stdout is not None:
            actual = self.out_path.read_bytes()
            self.expect(actual == stdout, f"standard output {actual!r}, expected {stdout!r}")

    def wine_messages(self):
        path = Path(str(self.err_path) + ".wine")
        return path.read_text(errors="replace").splitlines() if path.exists() else []


class Context:
    """Where the programs are, what this machine is, and the texts the program
    must show, from the fixtures in tests/data that the report tests read too."""

    def __init__(self, prefix, template, build, fixtures, output):
        self.prefix = Path(prefix)
        self.template = Path(template)
        self.build = Path(build)
        self.output = Path(output)
        self.quillfen = self.build / "quillfen.exe"
        self.scripted = self.build / "tests/windows/scripted_quillfen.exe"
        self.driver = self.build / "tools/wine/dialog_driver.exe"
        self.machine_flags, self.machine = this_machine()
        self.verdicts = read_fixture(Path(fixtures) / "verdicts.tsv")
        self.summaries = read_fixture(Path(fixtures) / "summaries.tsv")
        self.boxes = read_fixture(Path(fixtures) / "boxes.tsv")

    def flags(self, verdict):
        """This machine's flags for its own verdict, the scripted one's for the others."""
        return self.machine_flags if verdict == self.machine else FLAGS[verdict]

    def summary(self, verdict):
        """The dialog's summary, for this machine or a scripted one."""
        return fill(self.summaries["dialog"][0], self.flags(verdict))

    def conclusion(self, verdict):
        return self.verdicts[verdict][2]

    def icon_colour(self, verdict):
        return ICON_COLOURS[self.verdicts[verdict][1]]

    def box(self, caption):
        """The box's text, and how its icon looks."""
        icon, text = self.boxes[caption]
        return text, ICON_COLOURS[icon]

    def console(self, verdict):
        """The five summary lines as msvcrt writes them to a file."""
        text = fill(self.summaries["console"][0], self.flags(verdict), self.verdicts[verdict][0])
        return text.encode().replace(b"\n", b"\r\n")


# --- the dialog of the real quillfen.exe, closed every way a person closes it

def close_by_ok_click(run):
    run.click_control("Quillfen", "OK")


def close_by_enter(run):
    run.activate("Quillfen")
    run.session.key("Return")


def close_by_space(run):
    run.activate("Quillfen")
    run.session.key("space")


def close_by_alt_f4(run):
    run.activate("Quillfen")
    run.session.key("alt+F4")


def close_by_close_button(run):
    # The close button sits at the right end of the title bar.
    window = run.session.read("Quillfen")
    if run.expect(window is not None, "no dialog to close"):
        _, top, right, _ = window.rect
        run.session.click(right - 12, top + 11)


def closing_scenario(how):
    def scenario(run):
        context = run.context
        run.start(context.quillfen)
        window = run.window("Quillfen")
        if window is None:
            return
        run.expect(context.summary(context.machine) in window.texts(),
                   f"expected the summary {context.summary(context.machine)!r}, "
                   f"saw {window.texts()}")
        how(run)
        run.finish(0, context.console(context.machine))
    return scenario


def toggle_conclusion(run):
    context = run.context
    conclusion = context.conclusion(context.machine)
    run.start(context.quillfen)
    window = run.window("Quillfen")
    if window is None:
        return
    run.expect(conclusion not in window.texts(), "the conclusion shows before it is asked for")
    if not run.click_control("Quillfen", "Show Conclusion"):
        return
    opened = run.session.read_until("Quillfen", lambda w: conclusion in w.texts())
    run.expect(opened is not None and conclusion in opened.texts()
               and opened.control("Hide Conclusion") is not None,
               f"a click on 'Show Conclusion' did not show {conclusion!r} under "
               f"'Hide Conclusion': {opened.texts() if opened else None}")
    if not run.click_control("Quillfen", "Hide Conclusion"):
        return
    closed = run.session.read_until("Quillfen", lambda w: conclusion not in w.texts())
    run.expect(closed is not None and conclusion not in closed.texts()
               and closed.control("Show Conclusion") is not None,
               "a second click did not hide the conclusion again")
    close_by_ok_click(run)
    run.finish(0, context.console(context.machine))


def escape(run):
    """Escape closes the dialog on Windows (cancellation is allowed); Wine's
    task dialog ignores it when there is no Cancel button. A click on "Show
    Conclusion" follows the key: the dialog takes its input in order, so once
    the conclusion shows, the key has been read and left the dialog open."""
    context = run.context
    conclusion = context.conclusion(context.machine)
    run.start(context.quillfen)
    if run.window("Quillfen") is None:
        return
    run.activate("Quillfen")
    run.session.key("Escape")
    # Where Escape closes the dialog, there may be nothing left to click.
    window = run.session.read("Quillfen")
    show = window.control("Show Conclusion") if window else None
    if show is not None:
        run.session.click(*show.centre())
    deadline = time.monotonic() + wine.DIALOG_TIMEOUT
    while run.process.poll() is None and time.monotonic() < deadline:
        window = run.session.read("Quillfen")
        if window is not None and conclusion in window.texts():
            close_by_ok_click(run)
            run.finish(0, context.console(context.machine))
            if not run.problems:
                raise Known(f"Escape left the dialog open ({wine.wine_version()} ignores Escape "
                            "in a task dialog without a Cancel button; Windows closes it, since "
                            "cancellation is allowed); OK then ended the run with status 0 and "
                            "the summary")
            return
        time.sleep(0.2)
    run.finish(0, context.console(context.machine))


def stdout_closed(run):
    context = run.context
    run.start(context.quillfen, close_stdout=True)
    if run.window("Quillfen") is None:
        return
    close_by_ok_click(run)
    run.finish(0, None)


# --- every verdict, from the scripted program

def verdict_scenario(verdict):
    def scenario(run):
        context = run.context
        run.start(context.scripted, verdict)
        window = run.window("Quillfen")
        if window is None:
            return
        texts = window.texts()
        run.saw("dialog: " + " | ".join(t.replace("\n", " / ") for t in texts if t))
        run.expect("Quillfen Results" in texts, f"main instruction missing: {texts}")
        run.expect(context.summary(verdict) in texts,
                   f"expected the summary {context.summary(verdict)!r}, saw {texts}")
        run.expect(context.conclusion(verdict) not in texts,
                   f"the conclusion shows before it is asked for: {texts}")
        colour = run.icon_colour("Quillfen")
        expected = context.icon_colour(verdict)
        run.expect(colour == expected, f"the icon looks {colour}, expected {expected}")
        run.photograph("Quillfen", f"verdict-{verdict}")
        if run.click_control("Quillfen", "Show Conclusion"):
            conclusion = context.conclusion(verdict)
            opened = run.session.read_until("Quillfen", lambda w: conclusion in w.texts())
            run.expect(opened is not None and conclusion in opened.texts(),
                       f"expected the conclusion {conclusion!r}, saw "
                       f"{opened.texts() if opened else 'no dialog'}")
            if verdict == "avx2_only":
                run.photograph("Quillfen", "dialog-expanded")
        close_by_ok_click(run)
        run.finish(0, context.console(verdict))
    return scenario


# --- the failure boxes, from the scripted program

def box_scenario(scenario_name, title, status, stdout, stderr):
    def scenario(run):
        text, colour = run.context.box(title)
        run.start(run.context.scripted, scenario_name)
        box = run.window(title)
        if box is None:
            return
        run.saw(f"box {title!r}: {' | '.join(t for t in box.texts() if t)}")
        run.expect(text in box.texts(), f"box text {text!r} not shown: {box.texts()}")
        run.expect(box.control("OK", "Button") is not None, f"no OK button: {box.texts()}")
        seen = run.icon_colour(title)
        run.expect(seen == colour, f"the icon looks {seen}, expected {colour}")
        run.photograph(title, "box-" + title.lower().replace(" ", "-"))
        run.click_control(title, "OK")
        run.finish(status, stdout(run.context), stderr)
    return scenario


def com_already_open(run):
    context = run.context
    run.start(context.scripted, "com_single_threaded")
    if run.window("Quillfen") is None:
        return
    close_by_ok_click(run)
    run.finish(0, context.console("avx512f_supported"))


# --- what the loader does with the manifest

def common_controls_scenario(program_name, from_side_by_side):
    def scenario(run):
        context = run.context
        program = context.quillfen
        if program_name == "without_manifest":
            program = context.output / "quillfen-without-manifest.exe"
            strip_manifest(context.quillfen, program)
        run.start(program)
        if run.window("Quillfen") is None:
            return
        comctl32 = [m for m in run.session.modules("Quillfen")
                    if m.lower().endswith("\\comctl32.dll")]
        side_by_side = [m for m in comctl32 if "\\winsxs\\" in m.lower()
                        and "microsoft.windows.common-controls_6595b64144ccf1df_6.0." in m.lower()]
        run.saw(f"comctl32.dll from {', '.join(comctl32) or 'nowhere'}")
        if from_side_by_side:
            run.expect(len(comctl32) == 1 and side_by_side,
                       f"comctl32.dll loaded from {comctl32}, not the 6.0 side-by-side assembly")
        else:
            run.expect(len(comctl32) == 1 and not side_by_side,
                       f"comctl32.dll loaded from {comctl32} without the manifest")
        close_by_ok_click(run)
        run.finish(0, context.console(context.machine))
        if not from_side_by_side and not run.problems:
            raise Known(f"without its manifest the program got {comctl32[0]} and still ran "
                        f"({wine.wine_version()} exports TaskDialogIndirect from it; Windows "
                        "would not start the program)")
    return scenario


def strip_manifest(source, destination):
    """A copy of the executable without its resource section (the manifest is
    its only resource), and without the directory entry that pointed to it."""
    subprocess.run(["x86_64-w64-mingw32-objcopy", "--remove-section=.rsrc", str(source),
                    str(destination)], check=True, timeout=60)
    pe = pefile.PE(str(destination))
    entry = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]]
    entry.VirtualAddress = 0
    entry.Size = 0
    data = pe.write()
    pe.close()
    Path(destination).write_bytes(data)


# --- the Windows versions the README names

def version_scenario(version, reported):
    def scenario(run):
        context = run.context
        run.session.pose_as(version)
        seen = run.session.windows_version()
        run.saw(f"Wine reports Windows {seen}")
        run.expect(seen is not None and seen.startswith(reported + "."),
                   f"Wine reports Windows {seen}, expected {reported}")
        closing_scenario(close_by_ok_click)(run)
    return scenario


def scenario_groups():
    def stdout_of(verdict):
        return lambda context: context.console(verdict)

    empty = lambda context: b""  # noqa: E731
    return {
        "input": [
            ("conclusion_shown_and_hidden_by_clicks", toggle_conclusion),
            ("closed_by_a_click_on_ok", closing_scenario(close_by_ok_click)),
            ("closed_by_enter", closing_scenario(close_by_enter)),
            ("closed_by_space", closing_scenario(close_by_space)),
            ("closed_by_alt_f4", closing_scenario(close_by_alt_f4)),
            ("closed_by_the_close_button", closing_scenario(close_by_close_button)),
            ("standard_output_closed", stdout_closed),
        ],
        # Known differences between Wine and Windows, each a test of its own,
        # so that it is reported as skipped, never as part of a pass.
        "escape": [("closed_by_escape", escape)],
        "verdicts": [(f"verdict_{v}", verdict_scenario(v)) for v in FLAGS],
        "failures": [
            ("com_in_a_multithreaded_apartment",
             box_scenario("com_multithreaded", "Initialization Error", 1, empty,
                          b"Error: CoInitializeEx failed (0x80010106)\r\n")),
            ("com_already_single_threaded", com_already_open),
            ("cpuid_leaf1_unavailable",
             box_scenario("leaf1_unavailable", "CPU Check Error", 1, empty, b"")),
            ("dialog_cannot_be_shown",
             box_scenario("dialog_fails", "Dialog Display Error", 0,
                          stdout_of("avx512f_supported"),
                          b"Error: TaskDialogIndirect failed (0x8007000e)\r\n")),
        ],
        "loader": [
            ("common_controls_6_from_the_manifest", common_controls_scenario("quillfen", True)),
        ],
        "without_manifest": [
            ("common_controls_without_the_manifest",
             common_controls_scenario("without_manifest", False)),
        ],
        "versions": [(f"posing_as_{v}", version_scenario(v, r)) for v, r in WINDOWS_VERSIONS],
    }


def report(context, name, outcome, notes, run):
    """A scenario's line, its notes and what it saw; for a failure, what the
    windows showed, Wine's messages, and where its files are."""
    print(f"{outcome:<6}{name}")
    for note in notes:
        print(f"      {note}")
    for seen in (run.seen if run else []):
        print(f"      saw: {seen}")
    if outcome == "FAIL" and run is not None:
        for line in run.evidence:
            print(f"      {line}")
        messages = run.wine_messages()
        if messages:
            print("      Wine's messages for the run:")
            for line in messages:
                print(f"        {line}")
        print(f"      its files: {context.output}/{name}.*; Wine's log: "
              f"{context.prefix}/quillfen-harness/runs.log and prefix.log")


def main(argv):
    group, prefix, template, build, fixtures, output = argv[1:7]
    groups = scenario_groups()
    if group == "gallery":
        scenarios = groups["verdicts"] + [s for s in groups["failures"]
                                          if s[0] != "com_already_single_threaded"]
    else:
        scenarios = groups[group]
    context = Context(prefix, template, build, fixtures, Path(output) / group)
    context.output.mkdir(parents=True, exist_ok=True)
    if group == "versions":
        print(VERSIONS_PROVE)
    counts = {"ok": 0, "FAIL": 0, "KNOWN": 0}
    # One display and wineserver serve the group's scenarios; after a scenario
    # that fails, or leaves its program running, the next one gets new ones.
    # However the group ends, Ctrl+C included, they end with it.
    with contextlib.ExitStack() as sessions:
        session = None
        for name, scenario in scenarios:
            outcome, notes = "ok", []
            run = None
            clean = False
            try:
                if session is None:
                    session = sessions.enter_context(
                        wine.session(context.prefix, context.template, context.driver))
                run = Run(context, session, name)
                try:
                    scenario(run)
                    if run.problems:
                        run.record_failure()
                except Known:
                    raise
                except Exception:
                    run.record_failure()
                    raise
                finally:
                    clean = run.process is None or run.process.poll() is not None
                    if not clean:
                        wine.stop_server(context.prefix)
                        run.process.wait(30)
                notes = run.problems
                outcome = "FAIL" if notes else "ok"
            except Known as known:
                outcome, notes = "KNOWN", [str(known)]
            except Exception:  # a scenario that breaks is a failure, and the next one still runs
                outcome, notes = "FAIL", (run.problems if run else []) + [traceback.format_exc()]
            if outcome == "FAIL" or not clean:
                sessions.close()
                session = None
            report(context, name, outcome, notes, run)
            counts[outcome] += 1
    print(f"{group}: {counts['ok']} passed, {counts['FAIL']} failed, "
          f"{counts['KNOWN']} known differences from Windows")
    if sum(counts.values()) != len(scenarios):
        print(f"FAIL  {sum(counts.values())} of the group's {len(scenarios)} scenarios reported")
        return 1
    if counts["FAIL"]:
        return 1
    return SKIPPED if counts["KNOWN"] else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
