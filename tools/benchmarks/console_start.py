"""A measured report on quillfen-console.exe: its size, and how long it takes
under Wine from its start to its exit, against the least console program that
prints five lines (five_lines.exe, built beside it with the same compiler and
C runtime). The two run side by side: one after the other, in a new random
order each round, in a prefix of their own (a copy of the test run's) with
one wineserver, standard output to /dev/null. Its targets: a median time at
most 1.2 times the least program's, and a size of at most 64 KiB.

  /usr/bin/python3 -m tools.benchmarks.console_start [--rounds N] [BUILD_DIR]

BUILD_DIR is the windows preset's build tree (build/windows), built with its
five_lines target (cmake --build --preset windows). Prints each program's
median and fastest time, the ratio of the medians and the size; ends with
exit status 1 when a target is missed. Not part of the tests: a time depends
on the machine and on whatever else it is doing."""

import argparse
import os
import random
import statistics
import subprocess
import sys
import time
from pathlib import Path

from tools import CHECKOUT, LIMITS
from tools.wine import session as wine

COMMON = CHECKOUT / "tools" / "wine" / "common.sh"
RATIO_TARGET = 1.2
SIZE_TARGET = 64 * 1024


def wine_environment(prefix):
    """The command that starts a Windows program under Wine, and the
    environment it runs in, as the harness's commands have them."""
    listed = subprocess.run(
        ["bash", "-c", 'prefix=$1; source "$0" && printf "%s\\0" "${wine_command[@]}" "" && env -0',
         str(COMMON), wine.one_spelling(prefix)],
        capture_output=True, timeout=LIMITS["tool"], check=True).stdout.decode()
    fields = listed.split("\0")
    end = fields.index("")
    variables = dict(field.split("=", 1) for field in fields[end + 1:] if "=" in field)
    return fields[:end], variables


def start_to_exit(command, env, program):
    """Seconds from the program's start to its exit; it must end with 0."""
    started = time.perf_counter()
    result = subprocess.run([*command, str(program)], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            timeout=LIMITS["test_program"], check=False)
    seconds = time.perf_counter() - started
    if result.returncode != 0:
        sys.exit(f"{program.name} ended with exit status {result.returncode}: "
                 + result.stderr.decode(errors="replace"))
    return seconds


def measure(build_dir, rounds):
    programs = {"quillfen-console.exe": build_dir / "quillfen-console.exe",
                "five_lines.exe": build_dir / "tools" / "benchmarks" / "five_lines.exe"}
    for path in programs.values():
        if not path.is_file():
            sys.exit(f"{path} is not built (cmake --build --preset windows)")
    template = wine.test_run_prefix(build_dir)
    prefix = build_dir / "wineprefix-benchmark"
    wine.run_checked([str(wine.WINE_SERVER), "make", str(template)], None,
                     LIMITS["wine_server_start"])
    times = {name: [] for name in programs}
    # Whatever an earlier, killed run left in the prefix goes first.
    wine.stop_server(prefix, empty=True)
    try:
        wine.run_checked([str(wine.WINE_SERVER), "start", str(prefix)],
                         dict(os.environ, WINE_PREFIX_TEMPLATE=str(template)),
                         LIMITS["wine_server_start"])
        command, env = wine_environment(prefix)
        env.pop("DISPLAY", None)
        # Wine's own first start of each is not what a person waits for.
        for path in programs.values():
            start_to_exit(command, env, path)
        for _ in range(rounds):
            order = list(programs)
            random.shuffle(order)
            for name in order:
                times[name].append(start_to_exit(command, env, programs[name]))
    finally:
        wine.stop_server(prefix, empty=True)
    return programs, times


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build_dir", nargs="?", default=CHECKOUT / "build" / "windows",
                        type=Path, help="the windows preset's build tree (build/windows)")
    parser.add_argument("--rounds", type=int, default=30, help="runs of each program (30)")
    arguments = parser.parse_args()
    build_dir = Path(os.path.abspath(arguments.build_dir))
    programs, times = measure(build_dir, arguments.rounds)
    for name, seconds in times.items():
        print(f"{name}: median {statistics.median(seconds) * 1000:.1f} ms, fastest "
              f"{min(seconds) * 1000:.1f} ms, over {len(seconds)} runs")
    ratio = statistics.median(times["quillfen-console.exe"]) / statistics.median(
        times["five_lines.exe"])
    size = programs["quillfen-console.exe"].stat().st_size
    print(f"ratio of the medians: {ratio:.3f} (target: at most {RATIO_TARGET})")
    print(f"size of quillfen-console.exe: {size} bytes (target: at most {SIZE_TARGET})")
    return 0 if ratio <= RATIO_TARGET and size <= SIZE_TARGET else 1


if __name__ == "__main__":
    sys.exit(main())
