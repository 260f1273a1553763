#!/usr/bin/python3
"""ka_devices and ka_open_capture on the private PulseAudio endpoints.

Runs device_probe.exe under Wine, parses its JSON with Python's parser, sets up
sinks with pactl and plays a tone with pacat. Usage: devices_real.py <probe.exe>
(KELO_RUNTIME_DIR set, fixtures wine and pulse up).
"""
import array
import json
import math
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
PROBE = None


sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures"))
from wine_of_run import wine_env, wine_major  # noqa: E402

ENV = wine_env()
# The Wine this run uses (scripts/wine-env.sh, KELO_WINE): what the endpoints can do depends on it.
WINE_MAJOR = wine_major(ENV)
# Wine 8 finds and activates an output for capture, but refuses it the capture service; Wine 10
# records what the output plays.
LOOPBACK = WINE_MAJOR >= 10
# The output standing for the system's default (Wine's own "PulseAudio" endpoint).
WINE_DEFAULT_OUTPUT = "PulseAudio Output" if WINE_MAJOR >= 10 else "PulseAudio"


def probe(*args, timeout=120):
    result = subprocess.run([os.path.join(ROOT, "scripts", "wine-run.sh"), PROBE, *args], env=ENV,
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout,
                            cwd=os.path.dirname(PROBE))
    return result.returncode, result.stdout.decode("utf-8").replace("\r\n", "\n")


def pactl(*args):
    return subprocess.run(["pactl", *args], env=ENV, check=True, capture_output=True, text=True).stdout.strip()


def listing():
    """{outputs argument: (raw text, parsed list)} from one probe run."""
    code, out = probe("list")
    assert code == 0, out
    lists = {}
    for line in out.splitlines():
        argument, text = line.split(" ", 1)
        lists[int(argument)] = (text, json.loads(text))
    return lists


def hex_id(text):
    return text.encode("utf-8").hex() if isinstance(text, str) else text.hex()


def open_capture(device_id, loopback):
    code, out = probe("open", hex_id(device_id), str(loopback))
    assert code == 0, out
    return out.strip()


def by_name(devices, name):
    found = [d for d in devices if d["name"] == name]
    assert len(found) == 1, (name, devices)
    return found[0]


class Listing(unittest.TestCase):
    def test_outputs_and_inputs(self):
        lists = listing()
        outputs_text, outputs = lists[1]
        inputs_text, inputs = lists[0]
        # Compact: no white space outside the strings.
        for text in (outputs_text, inputs_text):
            self.assertEqual(text, json.dumps(json.loads(text), separators=(",", ":"), ensure_ascii=False))
        for device in outputs + inputs:
            self.assertEqual(list(device), ["id", "name", "default"])
            self.assertIsInstance(device["default"], bool)
        # Any nonzero argument lists the outputs.
        self.assertEqual(lists[-7][0], outputs_text)
        self.assertEqual(lists[2][0], outputs_text)
        names = [d["name"] for d in outputs]
        for name in (WINE_DEFAULT_OUTPUT, "KeloSinkA", "KeloSinkB"):
            self.assertIn(name, names)
        in_names = [d["name"] for d in inputs]
        for name in ("Monitor of KeloSinkA", "Monitor of KeloSinkB", "Null Input"):
            self.assertIn(name, in_names)
        self.assertEqual(sum(d["default"] for d in outputs), 1)
        self.assertTrue(by_name(outputs, WINE_DEFAULT_OUTPUT)["default"])
        self.assertLessEqual(sum(d["default"] for d in inputs), 1)
        self.assertFalse({d["id"] for d in outputs} & {d["id"] for d in inputs})

    def test_the_calling_threads_apartment_is_left_as_it_was(self):
        # The STA starts Wine's desktop process, which keeps the standard handles it inherits
        # open: the output goes to a file, so that only the probe's own end is waited for.
        with tempfile.TemporaryDirectory() as folder:
            output = os.path.join(folder, "apartments.txt")
            with open(output, "wb") as sink:
                code = subprocess.run([os.path.join(ROOT, "scripts", "wine-run.sh"), PROBE, "apartments",
                                       "Z:" + os.path.join(folder, "state.json")], env=ENV,
                                      stdin=subprocess.DEVNULL, stdout=sink, stderr=subprocess.DEVNULL,
                                      timeout=120, cwd=os.path.dirname(PROBE)).returncode
            with open(output, encoding="utf-8") as text:
                out = text.read().replace("\r\n", "\n")
        self.assertEqual(code, 0, out)
        lines = out.splitlines()
        calls = ["ka_devices(1)", "ka_devices(0)", "ka_apps", "ka_recover"]
        fresh = [line.split() for line in lines if line.startswith("fresh ")]
        self.assertEqual([f[1] for f in fresh], calls, out)
        for _, call, listed, hr in fresh:
            self.assertEqual(listed, "listed", (call, out))
            # The call's own CoInitializeEx was balanced: the thread may still become an STA.
            self.assertEqual(hr, "0x00000000", (call, out))
        # On a thread that is already an STA the calls work all the same and leave it an STA.
        lists = listing()
        sta = dict(line.split(" ", 2)[1:] for line in lines if line.startswith("sta "))
        self.assertEqual(list(sta), calls, out)
        self.assertEqual(sta["ka_devices(1)"], lists[1][0], out)
        self.assertEqual(sta["ka_devices(0)"], lists[0][0], out)
        self.assertIsInstance(json.loads(sta["ka_apps"]), list, out)
        self.assertEqual(sta["ka_recover"], "recovered", out)
        self.assertIn("sta-after 0x00000000 sta", lines, out)

    def test_every_listed_id_opens(self):
        lists = listing()
        for device in lists[0][1]:
            self.assertEqual(open_capture(device["id"], 0), "ok", device)
            self.assertEqual(open_capture(device["id"], 1), "ok", device)  # an input id records the input
        for device in lists[1][1]:
            result = open_capture(device["id"], 0)
            if LOOPBACK:
                self.assertEqual(result, "ok", device)
            else:
                # Found and activated; this Wine cannot hand out a loopback capture service.
                self.assertTrue(result.startswith("error cliente de captura: Windows returned an error: "), result)
                self.assertIn("0x88890003", result)

    def test_default_endpoints_and_missing_ids(self):
        self.assertEqual(open_capture("", 0), "ok")
        result = open_capture("", 1)  # the default output by loopback
        if LOOPBACK:
            self.assertEqual(result, "ok")
        else:
            self.assertTrue(result.startswith("error cliente de captura: Windows returned an error: "), result)
            self.assertIn("0x88890003", result)
        for missing in ("default", "{0.0.1.00000000}.{00000000-0000-0000-0000-000000000000}", b"\xff\xfe{x}"):
            result = open_capture(missing, 0)
            self.assertTrue(result.startswith("error dispositivo não encontrado: Windows returned an error: "),
                            (missing, result))

    def test_a_name_with_a_quotation_mark_and_a_non_ascii_letter(self):
        module = pactl("load-module", "module-null-sink", "sink_name=KeloQuoted", "rate=48000",
                       "sink_properties=\"device.description='Kelo \\\"Sala\\\" Ação'\"")
        try:
            lists = listing()
        finally:
            pactl("unload-module", module)
        text, outputs = lists[1]
        by_name(outputs, 'Kelo "Sala" Ação')
        self.assertIn('"name":"Kelo \\"Sala\\" Ação"', text)
        self.assertIn('"name":"Monitor of Kelo \\"Sala\\" Ação"', lists[0][0])


def tone(frequency, amplitude, seconds, channels=2):
    samples = array.array("f")
    for i in range(int(48000 * seconds)):
        value = amplitude * math.sin(2 * math.pi * frequency * i / 48000)
        samples.extend([value] * channels)
    return samples.tobytes()


def goertzel_power(samples, frequency):
    coefficient = 2 * math.cos(2 * math.pi * frequency / 48000)
    s1 = s2 = 0.0
    for x in samples:
        s1, s2 = x + coefficient * s1 - s2, s1
    return (s1 * s1 + s2 * s2 - coefficient * s1 * s2) / (len(samples) ** 2 / 4)


def rms(samples):
    return math.sqrt(sum(x * x for x in samples) / len(samples))


def steady_window(samples, expected_rms, start=0, seconds=1.0, block=2400):
    """The first window of the given length, from start on in steps of a block (50 ms), in which
    every block carries the tone within 1.5 dB of expected_rms: a stretch the load did not starve
    (a player that ran dry for a moment leaves blocks of silence). None when there is none."""
    length = int(48000 * seconds)
    low, high = expected_rms * 10 ** (-1.5 / 20), expected_rms * 10 ** (1.5 / 20)
    good = [low <= rms(samples[i:i + block]) <= high for i in range(0, len(samples) - block + 1, block)]
    per_window = length // block
    for first in range(start // block, len(good) - per_window + 1):
        if all(good[first:first + per_window]):
            return samples[first * block:first * block + length]
    return None


def frequency(samples):
    """Frequency from the rising zero crossings, each placed between its two samples."""
    times = [i + a / (a - b) for i, (a, b) in enumerate(zip(samples, samples[1:])) if a < 0 <= b]
    return (len(times) - 1) * 48000 / (times[-1] - times[0])


def dbfs(level):
    return 20 * math.log10(max(level, 1e-12))


class ToneCapture(unittest.TestCase):
    def test_monitor_capture_holds_the_tone_and_keeps_pace(self):
        inputs = listing()[0][1]
        monitor = by_name(inputs, "Monitor of KeloSinkB")
        silent_monitor = by_name(inputs, "Monitor of KeloSinkA")
        # A deep buffer, so that a loaded machine starves the player less often.
        player = subprocess.Popen(["pacat", "--playback", "--device=KeloSinkB", "--format=float32le",
                                   "--rate=48000", "--channels=2", "--latency-msec=200", "--raw"],
                                  env=ENV, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        def feed():
            try:
                player.stdin.write(tone(1000.0, 0.5, 12))
                player.stdin.close()
            except (BrokenPipeError, ValueError):
                pass  # the player was stopped first

        feeder = threading.Thread(target=feed)
        feeder.start()
        try:
            time.sleep(0.5)
            with tempfile.TemporaryDirectory() as folder:
                def capture(endpoint, seconds, name):
                    path = os.path.join(folder, name)
                    code, output = probe("capture", hex_id(endpoint["id"]), seconds, "Z:" + path)
                    self.assertEqual(code, 0, output)
                    samples = array.array("f")
                    with open(path, "rb") as file:
                        samples.frombytes(file.read())
                    return samples, output

                captured, out = capture(monitor, "4", "captured.f32")
                quiet, _ = capture(silent_monitor, "1", "other.f32")
        finally:
            player.kill()
            player.wait()
            feeder.join()

        words = out.split()
        count, seconds = int(words[1]), float(words[3])
        self.assertEqual(count, len(captured))
        # The sample count keeps pace with real time (what the engine buffers is not read yet).
        self.assertAlmostEqual(count / 48000, seconds, delta=0.1 + 0.03 * seconds)

        # One second the player was not starved in, from the first half second on (the level settled).
        middle = steady_window(captured, 0.5 / math.sqrt(2), start=24000)
        self.assertIsNotNone(middle, "no second of the capture carries the tone throughout: "
                             + " ".join(f"{rms(captured[i:i + 2400]):.3f}" for i in range(0, len(captured) - 2399, 2400)))
        level = rms(middle)
        self.assertAlmostEqual(level, 0.5 / math.sqrt(2), delta=0.05)
        # Power sits at 1000 Hz, not at its neighbours.
        at_tone = goertzel_power(middle, 1000.0)
        self.assertAlmostEqual(at_tone, 0.25, delta=0.05)
        for off in (900.0, 1100.0, 2000.0):
            self.assertLess(goertzel_power(middle, off), at_tone / 100, off)
        crossings = sum(1 for a, b in zip(middle, middle[1:]) if a < 0 <= b)
        self.assertTrue(995 <= crossings <= 1005, crossings)
        print(f"\n  captured {count} samples in {seconds:.3f} s ({count / 48000 / seconds:.4f} of real time), "
              f"rms {level:.4f}, power at 1000 Hz {at_tone:.4f}, {crossings} rising zero crossings per second",
              file=sys.stderr)
        # The other sink's monitor heard nothing.
        self.assertGreater(len(quiet), 24000)
        self.assertEqual(max(abs(x) for x in quiet), 0.0)


class Loopback(unittest.TestCase):
    """Loopback of an output, judged against parec on the sink's monitor: what the DLL itself plays
    there (kelo-audio tone) must come back at its frequency and level."""

    def capture_output(self, name, seconds, folder):
        outputs = listing()[1][1]
        path = os.path.join(folder, name + ".f32")
        code, out = probe("capture", hex_id(by_name(outputs, name)["id"]), str(seconds), "Z:" + path)
        samples = array.array("f")
        if code == 0:
            with open(path, "rb") as file:
                samples.frombytes(file.read())
        return code, out, samples

    def test_loopback_hears_what_the_dll_plays(self):
        played_dbfs = -12.0
        played_rms = 10 ** (played_dbfs / 20) / math.sqrt(2)
        outputs = listing()[1][1]
        recorder = subprocess.Popen(["parec", "-d", "KeloSinkB.monitor", "--format=float32le", "--rate=48000",
                                     "--channels=1", "--latency-msec=20", "--raw"], env=ENV, stdout=subprocess.PIPE)
        heard = bytearray()
        reader = threading.Thread(target=lambda: [heard.extend(chunk) for chunk in iter(
            lambda: recorder.stdout.read1(65536), b"")])
        reader.start()
        tone_player = subprocess.Popen([os.path.join(ROOT, "scripts", "wine-run.sh"),
                                        os.path.join(os.path.dirname(PROBE), "kelo-audio.exe"), "tone", "--hz", "1000",
                                        "--seconds", "6", "--dbfs", str(played_dbfs), "--device",
                                        by_name(outputs, "KeloSinkB")["id"]], env=ENV, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(1.0)
            with tempfile.TemporaryDirectory() as folder:
                code, out, captured = self.capture_output("KeloSinkB", 3, folder)
            self.assertEqual(tone_player.wait(60), 0)
        finally:
            if tone_player.poll() is None:
                tone_player.kill()
            recorder.terminate()
            recorder.wait(10)
            reader.join(10)
            recorder.stdout.close()
        if not LOOPBACK:
            self.assertNotEqual(code, 0, out)
            self.assertTrue(out.startswith("error cliente de captura: Windows returned an error: "), out)
            self.assertIn("0x88890003", out)
            return
        self.assertEqual(code, 0, out)
        outside = array.array("f")
        outside.frombytes(bytes(heard[:len(heard) // 4 * 4]))
        ours = steady_window(captured, played_rms, start=4800)
        theirs = steady_window(outside, played_rms, start=48000)
        self.assertIsNotNone(theirs, "the monitor never carried the tone for a second")
        self.assertIsNotNone(ours, "the loopback never carried the tone for a second: " + " ".join(
            f"{rms(captured[i:i + 2400]):.3f}" for i in range(0, len(captured) - 2399, 2400)))
        ours_hz, theirs_hz = frequency(ours), frequency(theirs)
        ours_db, theirs_db = dbfs(rms(ours)), dbfs(rms(theirs))
        played_db = dbfs(played_rms)
        print(f"\n  loopback {ours_hz:.2f} Hz {ours_db:.2f} dB, monitor {theirs_hz:.2f} Hz {theirs_db:.2f} dB, "
              f"played 1000 Hz {played_db:.2f} dB (rms, dBFS)", file=sys.stderr)
        self.assertLess(abs(theirs_hz - 1000) / 1000, 0.005, "the outside ear heard the tone that was played")
        self.assertLess(abs(theirs_db - played_db), 1)
        self.assertLess(abs(ours_hz - 1000) / 1000, 0.005)
        self.assertLess(abs(ours_hz - theirs_hz) / theirs_hz, 0.005)
        self.assertLess(abs(ours_db - played_db), 1)
        self.assertLess(abs(ours_db - theirs_db), 1)

    def test_silent_loopback_keeps_pace(self):
        with tempfile.TemporaryDirectory() as folder:
            code, out, captured = self.capture_output("KeloSinkA", 10, folder)
        if not LOOPBACK:
            self.assertNotEqual(code, 0, out)
            self.assertIn("0x88890003", out)
            return
        self.assertEqual(code, 0, out)
        words = out.split()
        count, seconds = int(words[1]), float(words[3])
        self.assertEqual(count, len(captured))
        self.assertGreater(seconds, 9.5)
        # 48000 samples a second within 2 %, and silence (nothing above -90 dBFS).
        self.assertLess(abs(count / seconds - 48000) / 48000, 0.02, (count, seconds))
        self.assertLessEqual(max(abs(x) for x in captured), 10 ** (-90 / 20))
        print(f"\n  silent loopback: {count} samples in {seconds:.3f} s ({count / seconds:.1f} a second)",
              file=sys.stderr)


if __name__ == "__main__":
    PROBE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
