#!/usr/bin/python3
"""The round trip of the demo: plays a 2 s sweep into the null sink KeloSinkB
with kelo-audio.exe while kelo-audio.exe records the sink's monitor, then
measures the recording against what was played (frequency track, level,
delay) and draws its spectrogram with sox.

Runs inside the private PulseAudio server and Wine prefix of
KELO_RUNTIME_DIR (tests/fixtures/*_fixture.sh start). Exit status 0 when the
recording matches the sweep, 1 when it does not or a step failed."""
import argparse
import json
import os
import pathlib
import re
import subprocess
import sys
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
RATE = 48000
SINK = "KeloSinkB"
SWEEP_FROM, SWEEP_TO, SWEEP_SECONDS, SWEEP_DBFS = 200.0, 4000.0, 2.0, -6.0
FADE = 480
RECORD_SECONDS = 6.0  # the sweep and the start of the player's Wine process, with room to spare
# What a matching round trip must show.
MIN_CORRELATION = 0.95
MAX_MEDIAN_FREQ_ERROR = 0.01   # relative
MAX_FREQ_ERROR = 0.03          # relative, any frame
MAX_LEVEL_ERROR_DB = 1.0


def fail(text):
    print(f"demo: {text}", file=sys.stderr)
    sys.exit(1)


def pulse_env():
    """The environment of scripts/wine-env.sh, for Wine and the pulse tools."""
    out = subprocess.run(["bash", "-c", f"source '{ROOT}/scripts/wine-env.sh' && env -0"],
                         check=True, capture_output=True).stdout
    return dict(item.split("=", 1) for item in out.decode().split("\0") if "=" in item)


def sweep():
    """The played signal: an exponential sine sweep with 10 ms raised-cosine fades."""
    n = int(round(SWEEP_SECONDS * RATE))
    k = np.arange(n)
    freq = SWEEP_FROM * (SWEEP_TO / SWEEP_FROM) ** (k / (n - 1))
    phase = np.concatenate(([0.0], np.cumsum(freq[:-1] / RATE)))
    gain = np.full(n, 10 ** (SWEEP_DBFS / 20))
    edge = np.minimum(k, n - 1 - k)
    fading = edge < FADE
    gain[fading] *= 0.5 - 0.5 * np.cos(np.pi * edge[fading] / FADE)
    return (gain * np.sin(2 * np.pi * phase)).astype(np.float32), freq


def write_wav(path, samples):
    data = samples.astype("<f4").tobytes()
    header = b"RIFF" + (50 + len(data)).to_bytes(4, "little") + b"WAVE"
    header += b"fmt " + (18).to_bytes(4, "little") + (3).to_bytes(2, "little") + (1).to_bytes(2, "little")
    header += RATE.to_bytes(4, "little") + (RATE * 4).to_bytes(4, "little") + (4).to_bytes(2, "little")
    header += (32).to_bytes(2, "little") + (0).to_bytes(2, "little")
    header += b"fact" + (4).to_bytes(4, "little") + len(samples).to_bytes(4, "little")
    header += b"data" + len(data).to_bytes(4, "little")
    path.write_bytes(header + data)


def read_wav(path):
    raw = path.read_bytes()
    if raw[:4] != b"RIFF" or raw[8:12] != b"WAVE":
        fail(f"{path} is not a WAV file")
    at, fmt = 12, None
    while at + 8 <= len(raw):
        tag, size = raw[at:at + 4], int.from_bytes(raw[at + 4:at + 8], "little")
        body = raw[at + 8:at + 8 + size]
        if tag == b"fmt ":
            fmt = (int.from_bytes(body[0:2], "little"), int.from_bytes(body[2:4], "little"),
                   int.from_bytes(body[4:8], "little"), int.from_bytes(body[14:16], "little"))
        elif tag == b"data":
            if fmt != (3, 1, RATE, 32):
                fail(f"{path}: format {fmt}, expected 48000 Hz mono 32-bit float")
            return np.frombuffer(body, dtype="<f4").astype(np.float64)
        at += 8 + size + (size & 1)
    fail(f"{path} has no data chunk")


class Tool:
    def __init__(self, bin_dir, env):
        self.exe = str(pathlib.Path(bin_dir) / "kelo-audio.exe")
        self.env = env

    def command(self, *args):
        return [str(ROOT / "scripts" / "wine-run.sh"), self.exe, *args]

    def run(self, *args, timeout=60):
        done = subprocess.run(self.command(*args), env=self.env, capture_output=True, timeout=timeout,
                              stdin=subprocess.DEVNULL)
        return done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode("utf-8", "replace")


def find(devices, name):
    for device in devices:
        if device["name"] == name:
            return device["id"]
    fail(f"no endpoint named \"{name}\" among {[d['name'] for d in devices]}")


def list_endpoints(tool):
    lists = {}
    for label, extra in (("outputs", []), ("inputs", ["--inputs"])):
        code, out, err = tool.run("devices", *extra)
        if code != 0:
            fail(f"kelo-audio devices {' '.join(extra)} failed ({code}): {err.strip()}")
        lists[label] = json.loads(out)
        code, table, _ = tool.run("devices", *extra, "--table")
        print(f"--- {label} ---")
        print(table.rstrip())
    return lists


def wait_for(path, pattern, process, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        match = re.search(pattern, path.read_text(errors="replace")) if path.exists() else None
        if match:
            return match
        if process.poll() is not None:
            return None
        time.sleep(0.05)
    return None


def round_trip(tool, env, out_dir, sink_id, monitor_id):
    played, _ = sweep()
    sweep_path = out_dir / "sweep.wav"
    write_wav(sweep_path, played)
    recording = out_dir / "roundtrip.wav"
    recording.unlink(missing_ok=True)
    record_log = out_dir / "record.log"
    with open(record_log, "w") as log:
        recorder = subprocess.Popen(tool.command("record", "--device", monitor_id, "--seconds", str(RECORD_SECONDS),
                                                 str(recording)),
                                    env=env, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    try:
        started = wait_for(record_log, r"stream open at ([0-9.]+) s", recorder, 30)
        if not started:
            fail(f"the recording did not start:\n{record_log.read_text()}")
        record_clock = float(started.group(1))
        print(f"recording the monitor of {SINK} ({RECORD_SECONDS} s)")
        code, out, err = tool.run("play", str(sweep_path), "--device", sink_id, timeout=30)
        print(out.rstrip())
        if code != 0:
            fail(f"kelo-audio play failed ({code}): {err.strip()}")
        opened = re.search(r"stream open at ([0-9.]+) s", out)
        play_clock = float(opened.group(1)) if opened else None
        try:
            recorder.wait(timeout=RECORD_SECONDS + 20)
        except subprocess.TimeoutExpired:
            recorder.kill()
            fail("the recording did not end")
    finally:
        if recorder.poll() is None:
            recorder.kill()
            recorder.wait()
    print(record_log.read_text().rstrip().splitlines()[-1])
    if recorder.returncode != 0:
        fail(f"kelo-audio record failed ({recorder.returncode}):\n{record_log.read_text()}")
    return played, recording, (None if play_clock is None else play_clock - record_clock)


def dbfs(value):
    return 20 * np.log10(value) if value > 0 else -np.inf


def analyse(played, recorded, play_offset):
    """Aligns the recording with the sweep and compares them frame by frame."""
    n = len(played)
    if len(recorded) < n:
        return None, "the recording is shorter than the sweep"
    size = 1 << int(np.ceil(np.log2(len(recorded) + n)))
    correlation = np.fft.irfft(np.fft.rfft(recorded, size) * np.conj(np.fft.rfft(played, size)), size)
    lag = int(np.argmax(correlation[:len(recorded) - n + 1]))
    segment = recorded[lag:lag + n]
    norm = np.sqrt(np.sum(segment ** 2) * np.sum(played.astype(np.float64) ** 2))
    score = correlation[lag] / norm if norm > 0 else 0.0

    _, freq = sweep()
    frame, hop = 4096, 4800
    window = np.hanning(frame)
    rows = []
    for start in range(hop // 2, n - frame, hop):
        centre = start + frame // 2
        spectrum = np.abs(np.fft.rfft(segment[start:start + frame] * window))
        k = int(np.argmax(spectrum[1:-1])) + 1
        a, b, c = np.log(spectrum[k - 1:k + 2] + 1e-30)
        shift = 0.5 * (a - c) / (a - 2 * b + c) if (a - 2 * b + c) != 0 else 0.0
        measured = (k + shift) * RATE / frame
        rows.append((centre / RATE, freq[centre], measured,
                     dbfs(np.max(np.abs(played[start:start + frame]))), dbfs(np.max(np.abs(segment[start:start + frame])))))
    result = {
        "lag": lag, "score": score, "rows": rows,
        "played_peak": dbfs(np.max(np.abs(played))), "recorded_peak": dbfs(np.max(np.abs(segment))),
        "played_rms": dbfs(np.sqrt(np.mean(played.astype(np.float64) ** 2))),
        "recorded_rms": dbfs(np.sqrt(np.mean(segment ** 2))),
        "before": dbfs(np.max(np.abs(recorded[:lag]))) if lag else -np.inf,
        "path_delay": None if play_offset is None else lag / RATE - play_offset,
    }
    return result, None


def report(result):
    print("\nfrequency track (time in the sweep, played vs recorded):")
    print("    t/s   played Hz  recorded Hz   error   played dBFS  recorded dBFS")
    errors = []
    for t, want, got, level_in, level_out in result["rows"]:
        error = (got - want) / want
        errors.append(abs(error))
        print(f"  {t:5.2f}  {want:10.1f}  {got:11.1f}  {100 * error:+6.2f} %  {level_in:11.1f}  {level_out:13.1f}")
    errors = np.array(errors)
    level_error = result["recorded_rms"] - result["played_rms"]
    print(f"\nlevel: played peak {result['played_peak']:.2f} dBFS, recorded peak {result['recorded_peak']:.2f} dBFS; "
          f"RMS {result['played_rms']:.2f} vs {result['recorded_rms']:.2f} dBFS ({level_error:+.2f} dB)")
    print(f"delay: the sweep starts {result['lag'] / RATE * 1000:.1f} ms into the recording "
          f"(before it the monitor peaks at {result['before']:.1f} dBFS)")
    if result["path_delay"] is not None:
        print(f"       {result['path_delay'] * 1000:.1f} ms from the first write of play to its arrival at the monitor "
              "(the two streams' start times on the monotonic clock)")
    print(f"match: correlation with the played sweep {result['score']:.4f}; frequency error median "
          f"{100 * np.median(errors):.2f} %, largest {100 * np.max(errors):.2f} %")
    problems = []
    if result["score"] < MIN_CORRELATION:
        problems.append(f"correlation {result['score']:.3f} below {MIN_CORRELATION}")
    if np.median(errors) > MAX_MEDIAN_FREQ_ERROR or np.max(errors) > MAX_FREQ_ERROR:
        problems.append("the frequency track departs from the sweep")
    if abs(level_error) > MAX_LEVEL_ERROR_DB:
        problems.append(f"the level differs by {level_error:+.2f} dB")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", required=True, help="folder of kelo-audio.exe and kelo_audio.dll")
    parser.add_argument("--out", required=True, help="folder for roundtrip.wav and roundtrip.png")
    args = parser.parse_args()
    if "KELO_RUNTIME_DIR" not in os.environ:
        fail("KELO_RUNTIME_DIR must name the runtime folder of the started fixtures")
    out_dir = pathlib.Path(args.out).resolve()
    out_dir.mkdir(parents=True, exist_ok=True)
    env = pulse_env()
    tool = Tool(args.bin, env)

    lists = list_endpoints(tool)
    sink_id = find(lists["outputs"], SINK)
    monitor_id = find(lists["inputs"], f"Monitor of {SINK}")
    played, recording, play_offset = round_trip(tool, env, out_dir, sink_id, monitor_id)

    recorded = read_wav(recording)
    png = out_dir / "roundtrip.png"
    subprocess.run(["sox", str(recording), "-n", "spectrogram", "-o", str(png),
                    "-t", f"{SINK} monitor: {SWEEP_FROM:.0f}-{SWEEP_TO:.0f} Hz sweep"], check=True)
    print(f"wrote {recording} ({len(recorded) / RATE:.2f} s) and {png}")

    result, problem = analyse(played.astype(np.float64), recorded, play_offset)
    if problem:
        fail(problem)
    problems = report(result)
    if problems:
        print("\nMISMATCH: " + "; ".join(problems))
        return 1
    print("\nthe recording matches the played sweep")
    return 0


if __name__ == "__main__":
    sys.exit(main())
