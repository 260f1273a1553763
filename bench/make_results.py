#!/usr/bin/python3
"""Turns the benchmark outputs in a folder into bench/results.md (stdout)."""
import datetime
import json
import os
import platform
import re
import subprocess
import sys

folder = sys.argv[1]


def load(name):
    path = os.path.join(folder, name)
    if not os.path.exists(path):
        return {}
    data = json.load(open(path))
    figures = {}
    for b in data["benchmarks"]:
        if b.get("aggregate_name") in (None, "median"):
            figures[b["run_name"]] = b
    return figures, data.get("context", {})


core, context = load("core.json")
mmap, _ = load("core_mmap.json") or ({}, {})
wine = {}
if os.path.exists(os.path.join(folder, "wine.txt")):
    for line in open(os.path.join(folder, "wine.txt")):
        key, _, value = line.strip().partition("=")
        if key:
            wine[key] = value


def time_ns(figures, name):
    b = figures.get(name)
    if not b:
        return None
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
    return b["real_time"] * scale


def fmt_time(ns):
    if ns is None:
        return "—"
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"


rows = []


def row(what, ours, peer, ratio, goal, met):
    rows.append((what, ours, peer, "—" if ratio is None else f"{ratio:.2f}×", goal,
                 "—" if met is None else ("met" if met else "**missed**")))


# 1. Queue, one thread: throughput ratio against the copies.
for n in (480, 960, 4800):
    q = time_ns(core, f"BM_QueueOneThread/{n}")
    m2 = time_ns(core, f"BM_MemcpyInOut/{n}")
    m1 = time_ns(core, f"BM_Memcpy/{n}")
    if q:
        r = m2 / q
        row(f"queue 1 thread, {n} samples: ka_write+ka_read vs memcpy in+out", fmt_time(q), fmt_time(m2), r,
            "≥ 0.5× (960)" if n == 960 else "", r >= 0.5 if n == 960 else None)
        row(f"queue 1 thread, {n} samples vs one memcpy", fmt_time(q), fmt_time(m1), m1 / q, "", None)

# 2. Queue, two threads.
k = core.get("BM_QueueTwoThreads/960/real_time")
s = core.get("BM_SpscTwoThreads/960/real_time")
if k and s:
    r = k["items_per_second"] / s["items_per_second"]
    row("queue 2 threads, 960-sample blocks: samples/s vs boost spsc_queue",
        f"{k['items_per_second'] / 1e6:.0f} M/s", f"{s['items_per_second'] / 1e6:.0f} M/s", r, "≥ 0.5×", r >= 0.5)
lw = core.get("BM_ReaderLockWait/iterations:3/real_time")
if lw:
    row("ka_read call under a writer hammering the handle: p50 / p99 / p99.9 / max",
        f"{lw['p50_ns'] / 1e3:.2f} / {lw['p99_ns'] / 1e3:.1f} / {lw['p999_ns'] / 1e3:.1f} / {lw['max_ns'] / 1e3:.0f} µs",
        "", None, "p99.9 < 5 µs", lw["p999_ns"] < 5000)
lr = core.get("BM_ReaderLockWaitAudioRate/iterations:1/real_time")
if lr:
    row("ka_read call beside a writer at audio rate (960 per 20 ms): p50 / p99.9 / max",
        f"{lr['p50_ns'] / 1e3:.2f} / {lr['p999_ns'] / 1e3:.2f} / {lr['max_ns'] / 1e3:.1f} µs", "", None,
        "p99.9 < 5 µs", lr["p999_ns"] < 5000)

# 3. Capture conversion.
for ch in (1, 2):
    c = time_ns(core, f"BM_CaptureConversion/{ch}")
    m = time_ns(core, f"BM_CaptureConversionMemcpy/{ch}")
    if c:
        r = m / c
        row(f"capture conversion, {ch} channel(s), 20 ms vs memcpy of the bytes", fmt_time(c), fmt_time(m), r,
            "≥ 0.5×", r >= 0.5)
if not any(n.startswith("BM_CaptureConversion") for n in core):
    row("capture conversion (1 and 2 channels, 20 ms)", "not measured", "", None, "≥ 0.5×", None)

# 4. Scaling.
for name, label in (("BM_AppList", "ka_apps core (group, name, sort, JSON)"),
                    ("BM_AppGroupsAndSort", "  of which grouping and sort"),
                    ("BM_AppsJson", "  of which JSON"),
                    ("BM_StateFileWrite", "state file write"), ("BM_StateFileRead", "state file read")):
    for figures, note in ((core, ""), (mmap, " (glibc mmap threshold raised)")):
        t10, t100, t1000 = (time_ns(figures, f"{name}/{n}") for n in (10, 100, 1000))
        if t100 and t1000:
            r = t1000 / t100
            row(f"{label}{note}: 10 / 100 / 1000 entries", " / ".join(fmt_time(t) for t in (t10, t100, t1000)),
                "", r, "1000 ≤ 12× of 100", r <= 12)


# 5. Wine.
def w(key):
    return float(wine[key]) if key in wine else None


for side in ("render", "capture"):
    if f"{side}_missing" in wine or f"{side}_error" in wine:
        row(f"{side} stream under Wine", "not measured: " + wine.get(f"{side}_error", f"no ka_open_{side}"), "",
            None, "", None)
        continue
    o, d = w(f"{side}_open_ms"), w(f"{side}_direct_open_ms")
    if o is not None:
        row(f"{side}: open to ready (median of 20), ka_open_{side} vs the same calls directly", f"{o:.2f} ms",
            f"{d:.2f} ms", o / d, "≤ 1.1×", o / d <= 1.1)
        ci, cd = w(f"{side}_idle_cpu_ms_per_s"), w(f"{side}_direct_idle_cpu_ms_per_s")
        ratio = ci / cd if cd else None
        row(f"{side}: CPU per second, idle running stream vs minimal loop with the same waits",
            f"{ci:.1f} ms/s", f"{cd:.1f} ms/s", ratio, "≤ 1.2×", None if ratio is None else ratio <= 1.2)
        c, cm = w(f"{side}_close_ms"), w(f"{side}_close_max_ms")
        row(f"{side}: ka_close latency, median / max", f"{c:.1f} / {cm:.1f} ms", f"{w(side + '_direct_close_ms'):.1f} ms",
            None, "≤ one loop wait (50 ms)", cm <= 50)
if "capture_cap_peak_samples" in wine:
    peak = w("capture_cap_peak_samples")
    row("capture stream nobody reads for 13 s: peak queued samples / private bytes growth",
        f"{peak:.0f} / {w('capture_cap_private_growth_mib'):.1f} MiB", "", None, "≤ 480000 samples", peak <= 480000)


def command(*args):
    try:
        return subprocess.run(args, capture_output=True, text=True).stdout.strip().splitlines()[0]
    except Exception:
        return "?"


cpu = "?"
for line in open("/proc/cpuinfo"):
    if line.startswith("model name"):
        cpu = line.split(":", 1)[1].strip()
        break
memory = next((l.split()[1] for l in open("/proc/meminfo") if l.startswith("MemTotal")), "0")
print("# Benchmark results\n")
print(f"Written by `scripts/bench.sh` on {datetime.datetime.utcnow():%Y-%m-%d %H:%M} UTC.\n")
print(f"Machine: {cpu}, {os.cpu_count()} logical CPUs, {int(memory) // 1024 // 1024} GiB, "
      f"Linux {platform.release()}; {command('g++', '--version')}; {command('x86_64-w64-mingw32-g++-posix', '--version')}; "
      f"{command('/usr/lib/wine/wine64', '--version')}. Native figures are medians of 5 repetitions "
      f"(Google Benchmark, release build); Wine figures come from `bench/wine_bench_win.cpp` on the private "
      f"PulseAudio null sinks. Ratios are ours ÷ peer in throughput (higher is better) for the queue and "
      f"conversion rows, and ours ÷ peer in time or CPU (lower is better) for the Wine rows and the scaling rows "
      f"(1000 ÷ 100).\n")
print("| Figure | Ours | Peer | Ratio | Goal | |")
print("|---|---|---|---|---|---|")
for r in rows:
    print("| " + " | ".join(r) + " |")
