#!/usr/bin/env python3
"""One report of every benchmark of a `make bench` run.

Reads the Google Benchmark JSON files that the benchmark programs wrote into RESULTS_DIR (one per
program), prints one table of every figure with its unit, and writes the same figures as one JSON
file (OUTPUT), so that two runs can be compared side by side. Ratios are computed from this run
only, each against its reference measured in the same run: the wire's limit (the benchmarks'
share_of_wire), the host's malloc, a bare queue, an empty event-loop pass.

usage: bench_report.py RESULTS_DIR OUTPUT
"""
import json
import os
import platform
import sys
import time

# (figure, reference, what the ratio says): both are benchmark names without the program; the ratio
# is the figure's time over the reference's time.
RATIOS = [
    ("BM_FirmwareHeapAllocFree/16", "BM_HostMallocFree/16", "x host malloc"),
    ("BM_FirmwareHeapAllocFree/256", "BM_HostMallocFree/256", "x host malloc"),
    ("BM_FirmwareHeapAllocFree/2048", "BM_HostMallocFree/2048", "x host malloc"),
    ("BM_EventLoopQueueDispatch/iterations:5/real_time",
     "BM_BlockedThreadQueueGet/iterations:5/real_time", "x bare queue"),
    ("BM_TimerRestartAmong100", "BM_EventLoopEmptyPass", "x empty loop pass"),
]

# Units of the counters, by name (the rest are plain numbers).
COUNTER_UNITS = {
    "frames_per_s": "frames/s",
    "wire_limit_frames_per_s": "frames/s",
    "share_of_wire": "x wire",
    "ethernet_Mbit_per_s": "Mbit/s",
    "lost": "frames",
    "signatures_per_s": "1/s",
    "heap_peak_bytes": "B",
    "per_op": "s",
    "bytes_per_second": "B/s",
    "items_per_second": "1/s",
    "firmware_cpu_us_per_frame": "us/frame",
    "simulation_cpu_us_per_frame": "us/frame",
    "firmware_switches_per_frame": "switches/frame",
}

TO_SECONDS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def unit_of(counter):
    if counter in COUNTER_UNITS:
        return COUNTER_UNITS[counter]
    if counter.endswith("_ms"):
        return "ms"
    if "/" in counter:
        return counter.split("/", 1)[0].split("_")[-1] + "/" + counter.split("/", 1)[1]
    return ""


def main():
    if len(sys.argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    results_dir, output = sys.argv[1], sys.argv[2]
    figures = []
    times = {}
    context = {}
    for name in sorted(os.listdir(results_dir)):
        if not name.endswith(".json"):
            continue
        program = name[:-5]
        try:
            with open(os.path.join(results_dir, name)) as f:
                data = json.load(f)
        except (OSError, ValueError) as e:
            figures.append({"program": program, "benchmark": "-", "figure": "error",
                            "value": None, "unit": "", "error": str(e)})
            continue
        context = context or data.get("context", {})
        for b in data.get("benchmarks", []):
            if b.get("run_type") == "aggregate":
                continue
            bench = b["name"]
            if b.get("error_occurred"):
                figures.append({"program": program, "benchmark": bench, "figure": "error",
                                "value": None, "unit": "", "error": b.get("error_message", "")})
                continue
            unit = b.get("time_unit", "ns")
            figures.append({"program": program, "benchmark": bench, "figure": "time",
                            "value": b["real_time"], "unit": unit})
            times[bench] = b["real_time"] * TO_SECONDS[unit]
            skip = {"name", "family_index", "per_family_instance_index", "run_name", "run_type",
                    "repetitions", "repetition_index", "threads", "iterations", "real_time",
                    "cpu_time", "time_unit", "error_occurred", "error_message", "label"}
            for key, value in b.items():
                if key in skip or not isinstance(value, (int, float)):
                    continue
                figures.append({"program": program, "benchmark": bench, "figure": key,
                                "value": value, "unit": unit_of(key)})
    ratios = []
    for figure, reference, what in RATIOS:
        if figure in times and reference in times and times[reference] > 0:
            ratios.append({"benchmark": figure, "reference": reference,
                           "value": times[figure] / times[reference], "unit": what})

    machine = {
        "date": time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime()),
        "host": platform.node(),
        "cpus": os.cpu_count(),
        "load_average": list(os.getloadavg()),
        "mhz_per_cpu": context.get("mhz_per_cpu"),
        "kernel": platform.release(),
        "machine": platform.machine(),
    }
    with open(output, "w") as f:
        json.dump({"machine": machine, "figures": figures, "ratios": ratios}, f, indent=1)

    rows = [("program", "benchmark", "figure", "value", "unit")]
    for fig in figures:
        if fig["figure"] == "error":
            rows.append((fig["program"], fig["benchmark"], "ERROR", fig.get("error", ""), ""))
            continue
        rows.append((fig["program"], fig["benchmark"], fig["figure"], "%.4g" % fig["value"],
                     fig["unit"]))
    for r in ratios:
        rows.append(("(ratio)", r["benchmark"], "/ " + r["reference"], "%.3g" % r["value"],
                     r["unit"]))
    widths = [max(len(str(row[i])) for row in rows) for i in range(5)]
    print()
    print("Benchmark report: %s, %s cores, load average %.2f %.2f %.2f"
          % (machine["date"], machine["cpus"], *machine["load_average"]))
    for i, row in enumerate(rows):
        print("  ".join(str(cell).ljust(widths[j]) if j != 3 else str(cell).rjust(widths[j])
                        for j, cell in enumerate(row)).rstrip())
        if i == 0:
            print("  ".join("-" * w for w in widths))
    print("\nThe same figures as JSON: %s" % output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
