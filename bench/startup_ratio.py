#!/usr/bin/env python3
"""Start-up of vesk-host against python3.13, side by side.

Runs `vesk-host -e 1` against `python3.13 -c 1`, and both on an empty
script, alternately, and prints the medians and their ratio.

    bench/startup_ratio.py [--host build/bin/vesk-host] [--python python3.13] [--runs 40]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def median_seconds(command, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default=os.path.join(root, "build", "bin", "vesk-host"))
    parser.add_argument("--python", default=None, help="python3.13 (default: the one the host program embeds)")
    parser.add_argument("--runs", type=int, default=40)
    options = parser.parse_args()
    python = options.python or subprocess.run(
        [options.host, "-c", "import os, sys; print(os.path.join(sys.base_prefix, 'bin', 'python3.13'), end='')"],
        check=True, capture_output=True, text=True).stdout or shutil.which("python3.13")

    with tempfile.TemporaryDirectory() as scratch:
        empty = os.path.join(scratch, "empty.py")
        open(empty, "w").close()
        pairs = [
            ("-e 1 / -c 1", [options.host, "-e", "1"], [python, "-c", "1"]),
            ("empty script", [options.host, empty], [python, empty]),
        ]
        worst = 0.0
        for label, host, reference in pairs:
            # Warm the caches first, then alternate so drift hits both.
            median_seconds(host, 3)
            median_seconds(reference, 3)
            host_times, reference_times = [], []
            for _ in range(options.runs):
                host_times.append(median_seconds(host, 1))
                reference_times.append(median_seconds(reference, 1))
            host_median = statistics.median(host_times)
            reference_median = statistics.median(reference_times)
            ratio = host_median / reference_median
            worst = max(worst, ratio)
            print(f"{label:14} vesk-host {host_median * 1000:6.1f} ms   python3.13 {reference_median * 1000:6.1f} ms"
                  f"   ratio {ratio:4.2f}")
        print(f"worst ratio {worst:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
