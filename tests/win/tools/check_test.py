#!/usr/bin/python3
"""kelo-audio check under Wine, against the private PulseAudio server: the
status of every row, the refusals Wine answers with, the children started,
heard and ended, nothing left running or lowered, --json, --strict, the
interactive default change and bad arguments."""
import array
import json
import math
import os
import pathlib
import re
import subprocess
import sys
import threading
import time
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[3]
sys.path.insert(0, str(ROOT / "tests/fixtures"))
from console_ctrl_c import type_ctrl_c_when  # noqa: E402
KIT = pathlib.Path(sys.argv.pop(1)).resolve() if len(sys.argv) > 1 else None
RUNTIME = pathlib.Path(os.environ["KELO_RUNTIME_DIR"])
WINE_RUN = str(ROOT / "scripts/wine-run.sh")
PULSE_ENV = dict(os.environ, PULSE_SERVER=f"unix:{RUNTIME}/pulse-runtime/pulse/native",
                 PULSE_COOKIE=str(RUNTIME / "pulse-cookie"), XDG_RUNTIME_DIR=str(RUNTIME / "pulse-runtime"))
WINE_KEY = r"HKCU\Software\Wine\Drivers\winepulse.drv"

# What this Wine can and cannot do, with the codes it refuses with.
LOOPBACK_REFUSED = "0x88890003"      # AUDCLNT_E_WRONG_ENDPOINT_TYPE from the capture service of a loopback client
APP_LOOPBACK_REFUSED = "0x80070002"  # no "VAD\Process_Loopback" device
SESSIONS_REFUSED = "0x80004001"      # GetSessionEnumerator: E_NOTIMPL
EXPECTED = {
    1: ("PASS", None), 2: ("PASS", None), 3: ("UNAVAILABLE", LOOPBACK_REFUSED), 4: ("PASS", None),
    5: ("UNAVAILABLE", APP_LOOPBACK_REFUSED), 6: ("UNAVAILABLE", SESSIONS_REFUSED),
    7: ("UNAVAILABLE", SESSIONS_REFUSED), 8: ("UNAVAILABLE", SESSIONS_REFUSED), 9: ("SKIPPED", None),
}
# The hint an unavailable row starts with: each says it is Wine that cannot.
HINTS = {3: "Wine refuses loopback capture: ", 5: "Wine has no process loopback: ",
         6: "Wine does not list audio sessions: ", 7: "Wine does not list audio sessions: ",
         8: "Wine does not list audio sessions: "}
# The order the steps run in: the microphone last (a Bluetooth headset's output
# goes away for seconds once its microphone opens).
RUN_ORDER = [1, 2, 3, 5, 6, 7, 8, 9, 4]
ROW = re.compile(r"^ ?(\d) (.+?) {2,}(PASS|FAIL|UNAVAILABLE|SKIPPED)(?: {2,}(.*))?$")


def wine(*args, timeout=60):
    return subprocess.run([WINE_RUN, *args], capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL)


def set_default_output(endpoint_id):
    done = wine("reg", "add", WINE_KEY, "/v", "DefaultOutput", "/t", "REG_SZ", "/d", endpoint_id, "/f")
    assert done.returncode == 0, done.stderr


def kit_processes():
    """Running (not zombie) processes of the kit's kelo-audio.exe: the check and every child it starts."""
    exe = KIT / "kelo-audio.exe"
    marks = (str(exe), "Z:" + str(exe).replace("/", "\\"))
    found = []
    for proc in pathlib.Path("/proc").iterdir():
        if not proc.name.isdigit():
            continue
        try:
            cmdline = (proc / "cmdline").read_bytes().replace(b"\0", b" ").decode("utf-8", "replace")
            state = (proc / "stat").read_text().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if state != "Z" and any(mark in cmdline for mark in marks):
            found.append(cmdline.strip())
    return found


def pulse_state():
    """Streams on the server and the volumes of the sinks: what the check must leave as it found it."""
    def short(kind):
        out = subprocess.run(["pactl", "list", "short", kind], capture_output=True, text=True, env=PULSE_ENV,
                             check=True).stdout
        return sorted(line.split("\t")[0] for line in out.splitlines())
    volumes = {sink: subprocess.run(["pactl", "get-sink-volume", sink], capture_output=True, text=True, env=PULSE_ENV,
                                    check=True).stdout for sink in ("KeloSinkA", "KeloSinkB")}
    return {"sink-inputs": short("sink-inputs"), "source-outputs": short("source-outputs"), "volumes": volumes}


def check_temp_folders():
    return sorted(RUNTIME.glob("wineprefix/drive_c/users/*/Temp/kelo-audio-check-*"))


class MonitorRecording:
    """parec on a sink's monitor, in stereo, for the whole run: an outside ear on what was played."""

    def __init__(self, sink):
        self.process = subprocess.Popen(["parec", "-d", f"{sink}.monitor", "--format=float32le", "--rate=48000",
                                         "--channels=2", "--latency-msec=20"], stdout=subprocess.PIPE, env=PULSE_ENV)
        self.data = bytearray()
        self.reader = threading.Thread(target=self._read)
        self.reader.start()

    def _read(self):
        while chunk := self.process.stdout.read1(65536):
            self.data += chunk

    def stop(self):
        self.process.terminate()
        self.process.wait(10)
        self.reader.join(10)
        self.process.stdout.close()
        samples = array.array("f")
        samples.frombytes(bytes(self.data[:len(self.data) // 8 * 8]))
        return [(samples[i] + samples[i + 1]) / 2 for i in range(0, len(samples), 2)]


def loudest_at(samples, hz, window=12000):
    """Largest amplitude of the hz component in any window of the recording (Goertzel)."""
    best = 0.0
    coefficient = 2 * math.cos(2 * math.pi * hz / 48000)
    for start in range(0, len(samples) - window, window):
        s1 = s2 = 0.0
        for x in samples[start:start + window]:
            s1, s2 = x + coefficient * s1 - s2, s1
        power = s1 * s1 + s2 * s2 - coefficient * s1 * s2
        best = max(best, 2 * math.sqrt(max(power, 0.0)) / window)
    return best


class Check(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        listed = json.loads(wine(str(KIT / "kelo-audio.exe"), "devices").stdout)
        cls.ids = {d["name"]: d["id"] for d in listed}
        # Wine's own default ("PulseAudio") has no monitor input of its name; KeloSinkA has.
        set_default_output(cls.ids["KeloSinkA"])

    @classmethod
    def tearDownClass(cls):
        wine("reg", "delete", WINE_KEY, "/v", "DefaultOutput", "/f")

    def setUp(self):
        self.assertEqual(kit_processes(), [], "nothing of the kit runs before the check")
        self.before = pulse_state()

    def run_check(self, *args, on_prompt=None, listen=None):
        monitor = MonitorRecording(listen) if listen else None
        started = time.monotonic()
        check = subprocess.Popen([WINE_RUN, str(KIT / "kelo-audio.exe"), "check", *args], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        err_lines = []

        def read_err():
            for line in check.stderr:
                err_lines.append(line.decode("utf-8"))
                if on_prompt and "make another output the default" in err_lines[-1]:
                    on_prompt()
        reader = threading.Thread(target=read_err)
        reader.start()
        try:
            out = check.stdout.read().decode("utf-8")
            code = check.wait(90)
        finally:
            if check.poll() is None:
                check.kill()
            reader.join(30)
            check.stdout.close()
            check.stderr.close()
        self.elapsed = time.monotonic() - started
        heard = monitor.stop() if monitor else None
        return code, out, "".join(err_lines), heard

    def assert_nothing_left(self):
        deadline = time.monotonic() + 5  # Wine reaps ended processes a moment later
        while kit_processes() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(kit_processes(), [], "no child of the check runs after it")
        self.assertEqual(pulse_state(), self.before, "no stream open, no volume changed")
        self.assertEqual(check_temp_folders(), [], "the temporary folder is removed")

    def assert_rows(self, rows, output_name):
        self.assertEqual(sorted(rows), list(range(1, 10)))
        for step, (status, code) in EXPECTED.items():
            with self.subTest(step=step):
                row = rows[step]
                self.assertEqual(row["status"], status, row)
                if code:
                    self.assertRegex(row["error"], r"Windows returned an error: .*" + code + r"\)?$")
                if step in HINTS:
                    self.assertTrue(row["error"].startswith(HINTS[step]), row["error"])
                elif status == "PASS":
                    self.assertEqual(row["error"], "")
        self.assertIn(f'via "Monitor of {output_name}", loopback refused ({LOOPBACK_REFUSED})', rows[2]["figures"])
        self.assertIn("checking " + output_name, rows[1]["figures"])
        self.assertIn("needs --interactive", rows[9]["error"])

    def test_rows_under_this_wine_and_everything_ended(self):
        code, out, err, heard = self.run_check(listen="KeloSinkA")
        self.assertEqual((code, err), (0, ""), out)
        self.assertLess(self.elapsed, 30, "the check stays quick")
        lines = out.splitlines()
        # This Wine says so beside the Windows version it reports.
        self.assertRegex(lines[0], r"^kelo-audio check: .* \(Wine [0-9][^,]*, reporting Windows \d+\.\d+\.\d+\)$")
        self.assertEqual(lines[-1], "3 passed, 0 failed, 5 unavailable, 1 skipped")
        rows = {}
        order = []
        for line in lines[1:-1]:
            if match := ROW.match(line):
                order.append(int(match[1]))
                rows[order[-1]] = {"name": match[2], "status": match[3], "figures": match[4] or "", "error": ""}
            else:
                self.assertTrue(line.startswith("   "), line)
                rows[order[-1]]["error"] = line.strip()
        self.assertEqual(order, RUN_ORDER)
        self.assert_rows(rows, "KeloSinkA")
        # The round trip measured itself: 1000 Hz within 0.5 %, about -12 dBFS, well over the noise, a
        # delay below a second.
        figures = re.search(r"([0-9.]+) Hz \(error (-?[0-9.]+) Hz\), level (-?[0-9.]+) dBFS \(played [-0-9.]+\), "
                            r"(?:([0-9.]+) dB over the noise|no noise at its frequency), .*delay ([0-9.]+) ms",
                            rows[2]["figures"])
        self.assertIsNotNone(figures, rows[2]["figures"])
        self.assertLess(abs(float(figures[2])), 5)
        self.assertLess(abs(float(figures[3]) + 12), 3)
        self.assertTrue(figures[4] is None or float(figures[4]) >= 20, rows[2]["figures"])
        self.assertLess(float(figures[5]), 1000)
        self.assertRegex(rows[4]["figures"], r"^PulseAudio; 4[78][0-9]{3} samples/s")
        # The child in its own tree started and played (an outside ear heard its 660 Hz on the
        # output, as well as the round trip's 1000 Hz); the ducking child started and was killed.
        self.assertRegex(rows[5]["figures"], r"^child pid \d+ plays 660 Hz")
        self.assertRegex(rows[8]["figures"], r"^ducking child pid \d+ killed after [0-9.]+ s, left no state file")
        self.assertIn("ka_duck ran", rows[7]["figures"])
        self.assertGreater(loudest_at(heard, 1000), 0.03, "the round trip's tone was played")
        self.assertGreater(loudest_at(heard, 660), 0.03, "the detached child played its tone")
        self.assertLess(loudest_at(heard, 440), 0.003, "and a tone nobody played is not there")
        self.assert_nothing_left()

    def test_json_strict_on_a_named_output(self):
        code, out, err, _ = self.run_check("--json", "--strict", "--output", self.ids["KeloSinkB"])
        self.assertEqual((code, err), (1, ""), "--strict fails on the unavailable rows")
        listed = json.loads(out)
        self.assertIsInstance(listed, list)
        rows = {row["step"]: row for row in listed}
        for row in listed:
            self.assertEqual(sorted(row), ["error", "figures", "name", "status", "step", "values"])
        self.assert_rows(rows, "KeloSinkB")
        self.assertEqual([row["step"] for row in listed], list(range(1, 10)), "the rows in the order of their steps")
        self.assertEqual(rows[1]["values"]["wine"], 1)
        self.assertGreater(rows[1]["values"]["windows_build"], 0)
        self.assertLess(abs(rows[2]["values"]["frequency_error_hz"]), 5)
        self.assertGreater(rows[4]["values"]["samples_per_second"], 47000)
        self.assert_nothing_left()

    def test_interactive_default_change(self):
        try:
            code, out, err, _ = self.run_check("--interactive", "--json",
                                               on_prompt=lambda: set_default_output(self.ids["KeloSinkB"]))
        finally:
            set_default_output(self.ids["KeloSinkA"])
        self.assertEqual(code, 0, err)
        self.assertIn("make another output the default in the system's sound settings", err)
        row = json.loads(out)[8]
        self.assertEqual((row["step"], row["status"]), (9, "PASS"), row)
        self.assertRegex(row["figures"], r'^failed [0-9.]+ s after the change with "dispositivo padrão trocado"$')
        self.assertLess(row["values"]["failed_after_s"], 3.5)
        self.assert_nothing_left()

    def test_ctrl_c_ends_everything(self):
        # The ^C is sent once the application list row is out, while step 7 ducks the detached child (which
        # plays on). Not while a process starts: the terminal's SIGINT goes to the whole process
        # group, and a process Wine is just forking then hangs before it runs (Windows sends a
        # console event to the console's processes only).
        command = f"trap : INT; '{WINE_RUN}' '{KIT / 'kelo-audio.exe'}' check; echo rc=$?"
        output, sent = type_ctrl_c_when(command, rb"6 Application list +UNAVAILABLE", 60, poll=0.02)
        text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", output)
        self.assertIsNotNone(sent, text)
        self.assertIn("kelo-audio: stopped by Ctrl+C", text)
        self.assertIn("rc=130", text)
        self.assertNotIn("7 Ducking", text, "the check stopped in the middle of step 7")
        self.assertNotIn(" passed, ", text, "an interrupted check prints no summary")
        self.assert_nothing_left()

    def test_bad_arguments_exit_2(self):
        for args in (["--loud"], ["--output"], ["--keep"], ["extra"]):
            with self.subTest(args=args):
                done = wine(str(KIT / "kelo-audio.exe"), "check", *args)
                self.assertEqual(done.returncode, 2)
                self.assertEqual(done.stdout, b"")
                self.assertIn(b"usage: kelo-audio COMMAND", done.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
