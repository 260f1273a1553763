#!/usr/bin/python3
"""Turns the benchmark outputs in a folder into bench/results.md (stdout).

With --tool-memory FOLDER RESULTS, only the section on the tool's memory is
written, into RESULTS in place (scripts/bench.sh tool-memory)."""
import datetime
import json
import os
import platform
import re
import subprocess
import sys

TOOL_MEMORY_TITLE = "## The tool's memory over a long run"
TOOL_MEMORY_WARM_UP = 30  # seconds: streams opened, buffers and the heap at their working size
TOOL_MEMORY_GOAL = 0.05   # KB/s: 180 KB over an hour


def tool_memory_section(folder):
    """The section on kelo-audio.exe's working set over long commands, from
    the tool_memory_<command>.txt files of scripts/bench.sh; None without them."""
    table = []
    for command in ("tone", "play", "record"):
        path = os.path.join(folder, f"tool_memory_{command}.txt")
        if not os.path.exists(path):
            continue
        samples, code = [], None
        for line in open(path):
            fields = dict(part.split("=", 1) for part in line.split())
            if "exit" in fields:
                code = int(fields["exit"])
            elif "t" in fields:
                samples.append((float(fields["t"]), int(fields["working_set"])))
        kept = [(t, v) for t, v in samples if t >= TOOL_MEMORY_WARM_UP]
        if len(kept) < 3:
            continue
        n = len(kept)
        mean_t = sum(t for t, _ in kept) / n
        mean_v = sum(v for _, v in kept) / n
        slope = sum((t - mean_t) * (v - mean_v) for t, v in kept) / sum((t - mean_t) ** 2 for t, _ in kept)
        rate = slope / 1024
        first, last = kept[0], kept[-1]
        table.append((f"`kelo-audio {command}`, {first[0]:.0f} s to {last[0]:.0f} s "
                      f"({n} samples, exit {code})",
                      f"{first[1] / 2**20:.2f} MiB", f"{last[1] / 2**20:.2f} MiB",
                      f"{(last[1] - first[1]) / 1024:+.0f} KB", f"{rate:+.3f} KB/s",
                      f"≤ {TOOL_MEMORY_GOAL} KB/s", "met" if abs(rate) <= TOOL_MEMORY_GOAL else "**missed**"))
    if not table:
        return None
    lines = [TOOL_MEMORY_TITLE, "",
             "Each command runs as its own `kelo-audio.exe` under Wine, all three at once on the private PulseAudio "
             "server (`tone` and `play`, a 16-bit stereo WAV, on the default output, `record` from the default "
             "input). `bench/tool_memory_win.cpp` starts it and every 10 s reads its working set with "
             "`GetProcessMemoryInfo` (Wine 8 gives no private bytes of another process, but its working set is "
             "the process's resident memory). The first 30 s are left out (streams starting, buffers reaching "
             "their size); the rate is the least-squares slope of the samples after that. An hour's run was not "
             "measured: the rate says what one would grow by (3600 × the rate).", "",
             "| Command | Working set at the start | At the end | Growth | Rate | Goal | |",
             "|---|---|---|---|---|---|---|"]
    lines += ["| " + " | ".join(r) + " |" for r in table]
    lines += ["", TOOL_MEMORY_NOTE, ""]
    return "\n".join(lines)


# A one-off run with the same harness, kept as the figure the goal was set against.
TOOL_MEMORY_NOTE = ("Before the fix, `play` and `tone` kept the peak of every 10 ms block they had written, for the "
                    "level display, in one growing vector (400 bytes a second, twice that while the vector "
                    "reallocates), and `play` read the whole file into memory first. The same harness on that build "
                    "(a one-off run of `tone` beside the ones of 2026-12-30 16:00 UTC, ended at 260 s when their Wine "
                    "server stopped) measured 23.78 MiB at 30 s and 23.97 MiB at 260 s: +200 KB, +0.966 KB/s, "
                    "the growth first reported (232 KB over 290 s, 0.8 KB/s). A rate of a few hundredths of a KB/s "
                    "is a few pages taken once during the run and kept, not growth: `record` took its 16 KB at 40 s "
                    "and stayed flat for the 260 s after.")

ROUND_TRIP_TITLE = "## The round trip in both shapes"
ROUND_TRIP_GOAL = 1.1
SHAPES = (("steady", "the tone written into a render stream that has run 400 ms"),
          ("first", "the tone written as soon as ka_open_render returns"))
RAW_VARIANTS = (("raw_pre_fill", "silence written before Start"), ("raw_empty", "Start on an empty buffer"))


def round_trip_runs(folder):
    """The figures of each round_trip_<n>.txt of scripts/bench.sh, one dict a run."""
    runs = []
    for name in sorted(os.listdir(folder)):
        if re.fullmatch(r"round_trip_\d+\.txt", name):
            figures = {}
            for line in open(os.path.join(folder, name)):
                key, _, value = line.strip().partition("=")
                if key.endswith("_ms") or key.endswith("_trials"):
                    figures[key] = float(value)
                elif key.endswith("_all"):
                    figures[key] = [float(v) for v in value.split(",")]
                elif key:
                    figures[key] = value
            runs.append(figures)
    return runs


def middle(values):
    return sorted(values)[len(values) // 2]


def spread(values):
    return f"{middle(values):.1f} ms ({min(values):.1f}–{max(values):.1f})"


def round_trip_section(folder):
    """The section on the round trip in both shapes, from three or more runs
    of the harness's round-trip stage; None without them."""
    runs = [r for r in round_trip_runs(folder) if "shape_steady_ours_ms" in r]
    if not runs:
        return None
    n = len(runs)
    table = []

    def figure(shape, key):
        values = [r.get(f"shape_{shape}_{key}_ms") for r in runs]
        return None if None in values else values

    def pooled(shape, key):
        """The median of every trial of every run."""
        values = [v for r in runs for v in r.get(f"shape_{shape}_{key}_all", [])]
        return middle(values) if values else None

    for shape, what in SHAPES:
        ours = figure(shape, "ours")
        variants = [(key, label, figure(shape, key)) for key, label in RAW_VARIANTS]
        variants = [v for v in variants if v[2] is not None]
        if ours is None or not variants:
            continue
        # The faster raw variant for this shape, by the middle of its run medians.
        key, label, best = min(variants, key=lambda v: middle(v[2]))
        ratios = [o / b for o, b in zip(ours, best)]
        table.append((f"round trip, {what}: ka_write to the capture of the sink's monitor through the exports "
                      f"(median of 7; middle and range of {n} runs) vs the raw calls, both streams, {label} "
                      f"(the faster raw variant here)", spread(ours), spread(best),
                      f"{middle(ratios):.2f}× ({min(ratios):.2f}–{max(ratios):.2f})",
                      f"≤ {ROUND_TRIP_GOAL}× (each run)", "met" if max(ratios) <= ROUND_TRIP_GOAL else "**missed**"))
        all_ours, all_best = pooled(shape, "ours"), pooled(shape, key)
        if all_ours is not None and all_best is not None:
            table.append((f"  the same as the median of all trials of the {n} runs", f"{all_ours:.1f} ms",
                          f"{all_best:.1f} ms", f"{all_ours / all_best:.2f}×", "", "—"))
        other_key, other_label = [v for v in RAW_VARIANTS if v[0] != key][0]
        other = figure(shape, other_key)
        if other is not None:
            table.append((f"  the raw calls, {other_label}", spread(ours), spread(other),
                          f"{middle([o / b for o, b in zip(ours, other)]):.2f}×", "", "—"))
        halves = ((f"our render with the raw capture", figure(shape, "our_render_raw_capture")),
                  (f"the raw render ({label}) with our capture", figure(shape, f"{key}_render_our_capture")))
        for name, values in halves:
            if values is not None:
                table.append((f"  split: {name}, vs the raw calls on both streams ({label})", spread(values),
                              spread(best), f"{middle([v / b for v, b in zip(values, best)]):.2f}×", "", "—"))
        built = figure(shape, "other")
        if built is not None:
            name = runs[0].get("other_library", "a second build")
            table.append((f"  the second build in the same turns ({name}), both streams through its exports",
                          spread(ours), spread(built), f"{middle([o / b for o, b in zip(ours, built)]):.2f}×", "",
                          "—"))
            render_half = figure(shape, "other_render_raw_capture")
            if render_half is not None:
                table.append((f"  its render with the raw capture, vs ours with the raw capture",
                              spread(figure(shape, "our_render_raw_capture")), spread(render_half),
                              f"{middle([o / b for o, b in zip(figure(shape, 'our_render_raw_capture'), render_half)]):.2f}×",
                              "", "—"))
    loads = [r["load"] for r in runs if "load" in r]
    lines = [ROUND_TRIP_TITLE, "",
             f"`wine_bench.exe 20 13 round-trip` on KeloSinkA, {n} runs"
             + (f" (load average during them: {', '.join(loads)})" if loads else "") + ". "
             "A capture of \"Monitor of KeloSinkA\" through the exports and one made with the raw calls "
             "(event-driven, 20 ms buffer, a thread of its own) run for the whole measurement; each round trip "
             "opens a render stream on the sink (through the exports, or the raw calls: event-driven, 30 ms "
             "buffer, a thread of its own, with or without the buffer filled with silence before Start), writes "
             "200 ms of 1 kHz at 0.25, reads 1.2 s more, and counts from the capture's count at the write (what "
             "was queued included) to the first sample above 0.05. Every pairing of the two halves runs in "
             "turns within each trial, so all of them see the same load. Ours is each run's median of 7; the "
             "range is that of the runs' medians.", "",
             "| Figure | Ours | Peer | Ratio | Goal | |", "|---|---|---|---|---|---|"]
    lines += ["| " + " | ".join(r) + " |" for r in table]
    lines += ["", ROUND_TRIP_NOTE, ""]
    return "\n".join(lines)


def replace_section(text, title, section):
    """text with its section under `title` replaced by `section`, or with it
    put before the notes on missed goals (or at the end) when it is missing."""
    if title in text:
        start = text.index(title)
        end = text.find("\n## ", start + 1)
        return text[:start] + section + ("" if end < 0 else text[end + 1:])
    if "## Where a goal is missed" in text:
        at = text.index("## Where a goal is missed")
        return text[:at] + section + "\n" + text[at:]
    return text.rstrip("\n") + "\n\n" + section


# Figures from runs beside the table's, on 2027-01-04 between 19:53 and 20:37 UTC, under the same Wine.
ROUND_TRIP_NOTE = (
    "Measured under Wine 8 only (wine-8.0, Debian 8.0~repack-4); no second Wine was in this tree. The machine was "
    "shared with other builds and test runs, and one pairing's median of 7 moves between runs by more than the "
    "10 % the goal allows: the raw calls' own medians spread over 28.5-32.2 ms (steady) and 19.7-25.9 ms (first "
    "words) in the three runs above. By the middle of the three runs and by the median of all their trials ours is "
    "within 1.1× in both shapes; in run 1 (load 10.6) it reached 1.18× (steady) and 1.12× (first words), so "
    "the goal read as \"every run\" is missed there. Six runs of the same stage (these three and three earlier "
    "that day with the two builds' roles swapped, 42 trials a pairing) give, as medians of all trials, 28.6 ms "
    "against 28.5 ms for the raw calls starting on an empty buffer (steady, 1.00×) and 21.9 ms against 20.8 ms "
    "(first words, 1.05×).\n\n"
    "Split (the same 42 trials): our render with the raw capture took 29.2 ms (steady) and 19.9 ms (first words), "
    "the raw render with our capture 28.6 and 18.9 ms, against 28.5 and 20.8 ms for the raw calls on both "
    "streams: neither half holds a steady extra. Opening the capture for each round trip instead, with the render "
    "stream opened right after it and the tone 400 ms later (`wine_bench.exe 20 13 round-trip-fresh`, three runs, "
    "load 3.0-13.9), ours took 26.8, 23.2 and 24.1 ms against 24.8, 23.8 and 23.7 ms for the raw calls on an "
    "empty buffer (1.08×, 0.97×, 1.02×). A gap of about 10 ms between ours (36-38 ms) and the raw calls with "
    "silence before Start (26-27 ms) did not come back in either harness. The field check's step 2 under the "
    "same Wine (its capture of \"Monitor of KeloSinkA\" opened, the render stream opened, 200 ms read, then the "
    "tone, its delay taken from the onset the check's tone detector finds) gave 35.6-37.8 ms in five runs "
    "(`kelo-audio check --json --output <KeloSinkA>`, 20:26 UTC): that figure is the check's shape and "
    "detector, not a slower render stream.\n\n"
    "The empty first buffer: a build that writes one engine period of silence before Start (GetDevicePeriod's "
    "default period, released with AUDCLNT_BUFFERFLAGS_SILENT) ran in the same "
    "turns as the second build (`kelo_audio_pre_fill.dll`, rows above). It was no faster in either shape (30.4 "
    "and 21.2 ms over the 42 trials), and with the capture opened for each round trip 23 of its 70 steady round "
    "trips took 45.5-62.9 ms, against none of 70 over 44 ms for the build that starts empty: about 27 ms more "
    "than its other round trips. It is not shipped; the render stream starts on "
    "an empty buffer. Filling the whole buffer with silence first, as the raw calls' other variant does, puts "
    "that silence ahead of the first words: 39.9-44.3 ms against 19.7-25.9 ms.\n\n"
    "First words: ours took 19.8-24.6 ms in the table's runs (load 4.6-10.6) and 5.0-10.0 ms with the capture "
    "opened for each round trip. The older `render-latency` stage with the tone written as the stream opens "
    "(`wine_bench.exe 20 13 render-latency 0 7`, 20:00 UTC, load 3.5) gave 16.9 ms for ours, 17.4 ms for the raw "
    "calls on an empty buffer and 37.1 ms with the silence before Start, as in the runs of 15-18 ms noted with "
    "the table above; the render stream's code is the same.\n\n"
    "On a PC the figure to compare is the field check's step 2 delay (`delay_ms` in `--json`): a loopback capture "
    "of the output, the render stream opened, 200 ms read, then the tone. Whether an empty first period costs "
    "anything on Windows, or a pre-fill saves anything there, only a PC can show; under "
    "Wine 8 that step reads 35.6-37.8 ms.")

if sys.argv[1] == "--round-trip":
    folder, results = sys.argv[2], sys.argv[3]
    section = round_trip_section(folder)
    if section is None:
        sys.exit("no round-trip runs in " + folder)
    text = replace_section(open(results).read(), ROUND_TRIP_TITLE, section)
    open(results, "w").write(text)
    sys.exit(0)

if sys.argv[1] == "--tool-memory":
    folder, results = sys.argv[2], sys.argv[3]
    section = tool_memory_section(folder)
    if section is None:
        sys.exit("no tool memory samples in " + folder)
    text = open(results).read()
    if TOOL_MEMORY_TITLE in text:
        start = text.index(TOOL_MEMORY_TITLE)
        end = text.find("\n## ", start + 1)
        text = text[:start] + section + ("" if end < 0 else text[end + 1:])
    elif "## Where a goal is missed" in text:
        at = text.index("## Where a goal is missed")
        text = text[:at] + section + "\n" + text[at:]
    else:
        text = text.rstrip("\n") + "\n\n" + section
    open(results, "w").write(text)
    sys.exit(0)

folder = sys.argv[1]


def load(name):
    """The fastest repetition of each benchmark: other load on the machine
    only ever adds time, so the minimum is the steadiest figure."""
    path = os.path.join(folder, name)
    if not os.path.exists(path):
        return {}, {}
    data = json.load(open(path))
    figures = {}
    for b in data["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        best = figures.get(b["run_name"])
        if best is None or b["real_time"] < best["real_time"]:
            figures[b["run_name"]] = b
    return figures, data.get("context", {})


core, context = load("core.json")
mmap, _ = load("core_mmap.json")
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
    row("ka_read call every 200 µs beside a capture-like writer (480 per 10 ms): p50 / p99.9 / max",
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
        row(f"{side}: CPU per second, idle running stream vs minimal loop with the same waits (median of 3 × 8 s)",
            f"{ci:.1f} ms/s", f"{cd:.1f} ms/s", ratio, "≤ 1.2×", None if ratio is None else ratio <= 1.2)
        cc = w(f"{side}_direct_checking_idle_cpu_ms_per_s")
        if cc is not None:
            row(f"{side}: the same minimal loop plus the default-output lookup every 2 s", f"{ci:.1f} ms/s",
                f"{cc:.1f} ms/s", ci / cc if cc else None, "", None)
        c, cm, cd = w(f"{side}_close_ms"), w(f"{side}_close_max_ms"), w(f"{side}_direct_close_ms")
        cp, cpm = w(f"{side}_peer_close_ms"), w(f"{side}_peer_close_max_ms")
        slow, peer_slow = w(f"{side}_close_slow_count"), w(f"{side}_peer_close_slow_count")
        if slow is not None:
            row(f"{side}: closes of the 20 that took more than 6 ms (under Wine about one audio period more), "
                f"ka_close vs the same calls closed as Chromium and WebRTC close a stream", f"{slow:.0f}",
                f"{peer_slow:.0f}", None, "", None)
        if cp is not None:
            row(f"{side}: ka_close latency (median / max of 20) vs the same calls closed as Chromium and WebRTC "
                f"close a stream (stop event set, the worker calls Stop and the releases and ends, joined), from "
                f"the stop request until the join returns", f"{c:.1f} / {cm:.1f} ms", f"{cp:.1f} / {cpm:.1f} ms",
                c / cp if cp else None, "≤ 1.1× (median)", None if not cp else c / cp <= 1.1)
        row(f"{side}: ka_close latency (median of 20) vs Stop and the releases of client, service and event alone, "
            f"from the stop request (median); a reference: it leaves out the thread's end, which Wine makes "
            f"costly", f"{c:.1f} ms", f"{cd:.1f} ms", c / cd if cd else None, "", None)
if "default_switch_error" in wine:
    row("render: default output switched under a following stream", "not measured: " + wine["default_switch_error"],
        "", None, "≤ 100 ms", None)
elif "default_switch_fail_ms" in wine:
    f, fm, n = w("default_switch_fail_ms"), w("default_switch_fail_max_ms"), w("default_switch_notify_ms")
    row(f"render: from a switch of the default output (Wine's registry value) to the following stream's failure "
        f"(median / max of {w('default_switch_count'):.0f}) vs the notification itself (median)",
        f"{f:.1f} / {fm:.1f} ms", "—" if n is None else f"{n:.2f} ms", None, "≤ 100 ms (median)", f <= 100)
if "round_trip_error" in wine:
    row("render: round-trip latency through a null sink's monitor", "not measured: " + wine["round_trip_error"], "",
        None, "≤ 1.1× (median)", None)
elif "round_trip_ms" in wine:
    r, d, b = w("round_trip_ms"), w("round_trip_direct_ms"), w("round_trip_direct_no_prefill_ms")
    t = w("round_trip_trials")
    row(f"render: round-trip latency, ka_write of a tone to its capture from the sink's monitor (median of {t:.0f}), "
        f"vs the raw calls in the order of Microsoft's event-driven sample, silence written before Start",
        f"{r:.1f} ms", f"{d:.1f} ms", r / d if d else None, "≤ 1.1× (median)", None if not d else r / d <= 1.1)
    if b is not None:
        row("render: the same raw calls without the silence before Start", f"{r:.1f} ms", f"{b:.1f} ms",
            r / b if b else None, "", None)
for name, call in (("devices", "ka_devices(1)"), ("apps", "ka_apps()")):
    alone, held, own = (w(f"{name}_{k}_us") for k in ("no_com_alone", "no_com_mta_held", "own_mta"))
    if alone is None:
        row(f"{call} on a host thread without COM", "not measured", "", None, "", None)
        continue
    row(f"{call} on a host thread without COM vs one in its own MTA (median of 50), no other thread in the MTA",
        f"{alone:.0f} µs", f"{own:.0f} µs", alone / own if own else None, "", None)
    row(f"{call} on a host thread without COM while another thread holds the MTA", f"{held:.0f} µs",
        f"{own:.0f} µs", held / own if own else None, "", None)
if "com_start_end_alone_us" in wine:
    row("CoInitializeEx + CoUninitialize on a thread without COM, no other thread in the MTA (median of 50)",
        f"{w('com_start_end_alone_us'):.1f} µs", "", None, "", None)
if "capture_cap_peak_samples" in wine:
    peak = w("capture_cap_peak_samples")
    row("capture stream nobody reads for 13 s: peak queued samples / private bytes growth",
        f"{peak:.0f} / {w('capture_cap_private_growth_mib'):.1f} MiB", "", None, "≤ 480000 samples", peak <= 480000)
if "report_ready_p99_ms" in wine:
    p99 = w("report_ready_p99_ms")
    row(f"start-up: a worker's report_ready() with {wine.get('report_ready_openers', '64')} openers waiting at once "
        f"(workers that report at once, {wine.get('report_ready_reports', '?')} reports): p50 / p90 / p99 / max",
        f"{w('report_ready_p50_ms'):.2f} / {w('report_ready_p90_ms'):.2f} / {p99:.2f} / "
        f"{w('report_ready_max_ms'):.1f} ms", "", None, "", None)

if "duck_reported_p99_ms" in wine:
    p99, peer = w("duck_reported_p99_ms"), w("duck_polled_p99_ms")
    row(f"ducking, on the fakes: a new session of the target from its creation to its SetMasterVolume at the level, "
        f"reported by the session manager vs found by the timed passes alone (registration refused): "
        f"p50 / p99 / max of {wine['duck_reported_rounds']} vs p99 of {wine.get('duck_polled_rounds', '?')}",
        f"{w('duck_reported_p50_ms'):.1f} / {p99:.1f} / {w('duck_reported_max_ms'):.1f} ms",
        "—" if peer is None else f"{peer:.0f} ms", None if not peer else p99 / peer, "p99 ≤ 50 ms", p99 <= 50)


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
print(f"Written by `scripts/bench.sh` on {datetime.datetime.utcnow():%Y-%m-%d %H:%M} UTC "
      f"(load average at the end: {open('/proc/loadavg').read().split()[0]}).\n")
print(f"Machine: {cpu}, {os.cpu_count()} logical CPUs, {int(memory) // 1024 // 1024} GiB, "
      f"Linux {platform.release()}; {command('g++', '--version')}; {command('x86_64-w64-mingw32-g++-posix', '--version')}; "
      f"{command('/usr/lib/wine/wine64', '--version')}. Native figures are the fastest of 7 repetitions "
      f"(Google Benchmark, release build); Wine figures come from `bench/wine_bench_win.cpp` on the private "
      f"PulseAudio null sinks. Ratios are ours ÷ peer in throughput (higher is better) for the queue and "
      f"conversion rows, and ours ÷ peer in time or CPU (lower is better) for the Wine rows and the scaling rows "
      f"(1000 ÷ 100).\n")
print("| Figure | Ours | Peer | Ratio | Goal | |")
print("|---|---|---|---|---|---|")
for r in rows:
    print("| " + " | ".join(r) + " |")

section = tool_memory_section(folder)
print()
if section:
    print(section)
section = round_trip_section(folder)
if section:
    print(section)

print('''## Where a goal is missed

Measured with `perf` on the same machine (figures from the profiling runs, not from this table's run):

- **Queue, two threads.** With a blocking `std::mutex` as the queue lock, producer and consumer that met on
  it slept in the kernel (futex) and were woken later: `perf stat` counted 142 000 context switches in 5.6 s
  of CPU for `ka_write`/`ka_read`, against 2 900 for `boost::lockfree::spsc_queue`, and the ratio was
  0.23-0.34×. The queue lock now spins briefly before it sleeps (`QueueLock` in `audio/streams/stream.h`),
  which brought it to 0.45-0.54× in repeated runs; what remains is two threads taking turns on one lock and
  one cache line, against a queue that needs neither. At the rates of real use (one block per 10 ms) the
  contention never arises.
- **Reader wait under a hammering writer.** The p99.9 of a `ka_read` call is set by the wake-up latency of
  a thread that had to sleep after its spin ran out (tens of µs when it has to be rescheduled), not by how long
  a holder keeps the lock: one hold is one block copy, 0.06-0.3 µs at the median. The spinning lock took the
  p99.9 from 63 µs to about 15 µs. With a capture-like writer (480 samples per 10 ms) and a host polling every
  200 µs, the p99.9 is under 5 µs (row above).
- **Capture conversion.** One iteration copies the engine bytes into the byte FIFO, converts every frame
  (reading floats at a stride, averaging two channels with a division) and appends the samples to the queue:
  three passes over data that fits in L1, against one `memcpy` at L1 speed (55-125 ns for 3.75-7.5 KiB). A
  variant with the division replaced by the exact power-of-two scaling (`* 0.5f`, bit-identical) and a plain
  copy for one channel costs 246 ns for one channel (0.22× of `memcpy`); the FIFO's copies alone keep the
  ratio well under 0.5×. In absolute terms the conversion costs 0.4-0.6 µs per 20 ms of audio (0.003 % of a core).
- **ka_close against Stop and the releases.** The goal row compares ka_close with the way Chromium and WebRTC
  close a stream: set the stop event and join the worker, which calls Stop and the releases before it ends;
  both are timed from the stop request until the join returns. The bare row (Stop and the releases alone,
  timed to the last release) is kept as a reference without a goal: it leaves out the thread's exit and the
  join, which under this Wine cost 0.67-0.78 ms for an empty thread (median of 30, `std::thread` and
  `CreateThread` alike), because every server call costs 50-100 µs; against it ka_close was 1.21× (render)
  and 1.35× (capture) in earlier runs, with the worker joined before ka_close returns, as callers are
  promised. The stop event took ka_close from 12.6 ms (render) and 14.1 ms (capture), when the worker saw the
  stop only after its engine wait, to the figures above. Under Wine a close takes about 2 ms or one audio
  period (about 10.6 ms) more, on both sides; when close to half of the 20 take the long way, the median
  flips between the two, so the row of slow closes is the one to compare across runs. What the ratio is on
  Windows, where a thread's exit does not go through Wine's server, only a real PC can show.
  Two changes to the close path were measured on the way:
  - A start-up channel whose own winpthreads condition (backed by semaphores) was closed by the worker's last
    step cost 70-130 µs on the close path by timestamps of an instrumented build (not this table's run). The
    channels then shared one lock and condition, but every report woke every waiting opener, and a broadcast in
    winpthreads also waits for the previous broadcast's waiters: `report_ready()` took 9.1-12.1 ms at the p99
    with 64 openers (three runs of `bench/startup_bench_win.cpp` on that build). Each channel now has an
    `SRWLOCK` and a `CONDITION_VARIABLE` of its own, user-mode objects that cost no server call to make, wait on
    or drop (row "start-up" above).
  - Returning once the worker's function had returned, with the thread leaving afterwards through
    `FreeLibraryAndExitThread` on a reference to the DLL of its own, met the goal: 0.72-1.07× (render) and
    1.05-1.10× (capture) over four runs. Not shipped: a caller of ka_close is promised that the worker thread
    has ended when it returns.
- **Application list and state file growth.** The JSON text of 1000 sessions is 171 KiB. glibc serves the
  string's last growth step (a 256 KiB block) with `mmap` and gives it back with `munmap` on every call, and
  each of its pages then faults in (about 2 µs a fault on this virtual machine): building a 171 KiB string by
  appends costs 128 µs with the default threshold and 8.8 µs with `MALLOC_MMAP_THRESHOLD_` raised. The rows
  marked "(glibc mmap threshold raised)" rerun the same code that way; what remains is the sort
  (n log n) and run-to-run noise of a shared machine (the load average is given above). The DLL uses the
  Windows heap, which serves blocks of this size from its segments and maps only far larger ones.
''')
