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
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[3]
sys.path.insert(0, str(ROOT / "tests/fixtures"))
from wine_of_run import wine_env, wine_major  # noqa: E402
from console_ctrl_c import type_ctrl_c_when  # noqa: E402
KIT = pathlib.Path(sys.argv.pop(1)).resolve() if len(sys.argv) > 1 else None
VERSION = sys.argv.pop(1) if len(sys.argv) > 1 else None  # the product version the build gives every binary
if len(sys.argv) > 1:  # with the build identifier the build wrote beside them: "1.0.0-beta+3f2a9c1"
    VERSION += "+" + pathlib.Path(sys.argv.pop(1)).read_text().strip()
RUNTIME = pathlib.Path(os.environ["KELO_RUNTIME_DIR"])
WINE_RUN = str(ROOT / "scripts/wine-run.sh")
PULSE_ENV = dict(os.environ, PULSE_SERVER=f"unix:{RUNTIME}/pulse-runtime/pulse/native",
                 PULSE_COOKIE=str(RUNTIME / "pulse-cookie"), XDG_RUNTIME_DIR=str(RUNTIME / "pulse-runtime"))
WINE_KEY = r"HKCU\Software\Wine\Drivers\winepulse.drv"
# The Wine of this run (KELO_WINE) and its prefix, as scripts/wine-env.sh gives them.
WINE_ENV = wine_env()
WINE_MAJOR = wine_major(WINE_ENV)
PREFIX = pathlib.Path(WINE_ENV["WINEPREFIX"])

# What this Wine can and cannot do, with the codes it refuses with.
LOOPBACK_REFUSED = "0x88890003"      # AUDCLNT_E_WRONG_ENDPOINT_TYPE from the capture service of a loopback client
APP_LOOPBACK_REFUSED = "0x80070002"  # no "VAD\Process_Loopback" device
SESSIONS_REFUSED = "0x80004001"      # GetSessionEnumerator: E_NOTIMPL
# By step name: the numbers and the order come from the check's own --json rows.
# A step not named here must not fail under this Wine.
EXPECTED = {
    "Endpoints": ("PASS", None), "Render and loopback round trip": ("PASS", None),
    "Silent loopback keeps pace": ("UNAVAILABLE", LOOPBACK_REFUSED), "Microphone": ("PASS", None),
    "Application capture": ("UNAVAILABLE", APP_LOOPBACK_REFUSED), "Application list": ("UNAVAILABLE", SESSIONS_REFUSED),
    "Ducking": ("UNAVAILABLE", SESSIONS_REFUSED), "Crash recovery": ("UNAVAILABLE", SESSIONS_REFUSED),
    "Default output change": ("SKIPPED", None), "Speech into the microphone": ("SKIPPED", None),
}
# The hint an unavailable row starts with: each says it is Wine that cannot.
HINTS = {"Silent loopback keeps pace": "Wine refuses loopback capture: ",
         "Application capture": "Wine has no process loopback: ",
         "Application list": "Wine does not list audio sessions: ", "Ducking": "Wine does not list audio sessions: ",
         "Crash recovery": "Wine does not list audio sessions: "}
# Wine 10 records an output by loopback, and lists the sessions of the calling process only: the
# child's session is never listed, and the steps on it say so without a code of Windows'.
LOOPBACK = WINE_MAJOR >= 10
if LOOPBACK:
    OWN_SESSIONS_ONLY = "Wine lists only this process's audio sessions: "
    EXPECTED.update({"Silent loopback keeps pace": ("PASS", None), "Application list": ("UNAVAILABLE", None),
                     "Ducking": ("UNAVAILABLE", None), "Crash recovery": ("UNAVAILABLE", None)})
    del HINTS["Silent loopback keeps pace"]
    HINTS.update({"Application list": OWN_SESSIONS_ONLY, "Ducking": OWN_SESSIONS_ONLY,
                  "Crash recovery": OWN_SESSIONS_ONLY})
ROW = re.compile(r"^ ?(\d+) (.+?) {2,}(PASS|FAIL|UNAVAILABLE|SKIPPED)(?: {2,}(.*))?$")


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
    return sorted(PREFIX.glob("drive_c/users/*/Temp/kelo-audio-check-*"))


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
            self.ended = time.monotonic()
        finally:
            if check.poll() is None:
                check.kill()
            reader.join(30)
            check.stdout.close()
            check.stderr.close()
        self.elapsed = time.monotonic() - started
        heard = monitor.stop() if monitor else None
        if "--json" in args and code in (0, 1):
            self.learn_steps(json.loads(out))  # the steps of this build, without a run of their own
        return code, out, "".join(err_lines), heard

    def assert_nothing_left(self):
        deadline = time.monotonic() + 5  # Wine reaps ended processes a moment later
        while kit_processes() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(kit_processes(), [], "no child of the check runs after it")
        self.assertEqual(pulse_state(), self.before, "no stream open, no volume changed")
        self.assertEqual(check_temp_folders(), [], "the temporary folder is removed")

    @classmethod
    def steps(cls):
        """The check's steps as its --json rows give them: number by name, and the numbers in run order."""
        if not hasattr(cls, "_steps"):
            cls.learn_steps(json.loads(wine(str(KIT / "kelo-audio.exe"), "check", "--json", timeout=90).stdout))
        return cls._steps

    @classmethod
    def learn_steps(cls, listed):
        cls._steps = ({row["name"]: row["step"] for row in listed},
                      [row["step"] for row in sorted(listed, key=lambda row: row["run"])])

    def by_name(self, rows):
        """The rows (by step number) by step name."""
        numbers, _ = self.steps()
        return {name: rows[number] for name, number in numbers.items() if number in rows}

    def assert_rows(self, rows, output_name):
        numbers, _ = self.steps()
        self.assertEqual(sorted(rows), sorted(numbers.values()))
        self.assertLessEqual(set(EXPECTED), set(numbers), "every step this test names is one the check runs")
        named = self.by_name(rows)
        for name, row in named.items():
            with self.subTest(step=name):
                status, code = EXPECTED.get(name, (None, None))
                if status:
                    self.assertEqual(row["status"], status, row)
                else:
                    self.assertNotEqual(row["status"], "FAIL", row)
                if code:
                    self.assertRegex(row["error"], r"Windows returned an error: .*" + code + r"\)?$")
                if name in HINTS:
                    self.assertTrue(row["error"].startswith(HINTS[name]), row["error"])
                elif row["status"] == "PASS":
                    self.assertEqual(row["error"], "")
        if LOOPBACK:
            self.assertTrue(named["Render and loopback round trip"]["figures"].startswith(f"loopback of {output_name}; "),
                            named["Render and loopback round trip"]["figures"])
            self.assertTrue(named["Silent loopback keeps pace"]["figures"].startswith(f"loopback of {output_name}; "),
                            named["Silent loopback keeps pace"]["figures"])
        else:
            self.assertIn(f'via "Monitor of {output_name}", loopback refused ({LOOPBACK_REFUSED})',
                          named["Render and loopback round trip"]["figures"])
        self.assertIn("checking " + output_name, named["Endpoints"]["figures"])
        self.assertIn("needs --interactive", named["Default output change"].get("reason") or named["Default output change"]["error"])

    def test_rows_under_this_wine_and_everything_ended(self):
        report = pathlib.Path(tempfile.mkdtemp(prefix="kelo-report-"))
        self.addCleanup(shutil.rmtree, report, True)
        code, out, err, heard = self.run_check("--report", "Z:" + str(report).replace("/", "\\"), listen="KeloSinkA")
        self.assertEqual((code, err), (0, ""), out)
        self.assertLess(self.elapsed, 30, "the check stays quick")
        lines = out.splitlines()
        # This Wine says so beside the Windows version it reports.
        # Each version with its build, which the version either carries ("+abc1234") or follows.
        build = r"(?: \(build [^)]+\))?"
        self.assertRegex(lines[0], r"^kelo-audio check: .* \(Wine [0-9][^,]*, reporting Windows \d+\.\d+\.\d+; "
                                   + re.escape(f"kelo-audio {VERSION}") + build + re.escape(f", kelo_audio.dll {VERSION}")
                                   + build + r"\)$")
        rows = {}
        order = []
        for line in lines[1:-1]:
            if match := ROW.match(line):
                order.append(int(match[1]))
                rows[order[-1]] = {"name": match[2], "status": match[3], "figures": match[4] or "", "error": ""}
            else:
                self.assertTrue(line.startswith("   "), line)
                rows[order[-1]]["error"] = line.strip()
        self.assertEqual(order, self.steps()[1], "the steps in the order the check runs them")
        self.assert_rows(rows, "KeloSinkA")
        statuses = [row["status"] for row in rows.values()]
        self.assertEqual(lines[-1], f"{statuses.count('PASS')} passed, 0 failed, {statuses.count('UNAVAILABLE')} "
                                    f"unavailable, {statuses.count('SKIPPED')} skipped")
        named = self.by_name(rows)
        round_trip = named["Render and loopback round trip"]["figures"]
        # The round trip measured itself: 1000 Hz within 0.5 %, about -12 dBFS, well over the noise, a
        # delay below a second.
        figures = re.search(r"([0-9.]+) Hz \(error (-?[0-9.]+) Hz\), level (-?[0-9.]+) dBFS \(played [-0-9.]+\), "
                            r"(?:([0-9.]+) dB over the noise|no noise at its frequency), .*delay ([0-9.]+) ms",
                            round_trip)
        self.assertIsNotNone(figures, round_trip)
        self.assertLess(abs(float(figures[2])), 5)
        self.assertLess(abs(float(figures[3]) + 12), 3)
        # The level it reports is the one an outside ear on the same monitor heard.
        outside_dbfs = 20 * math.log10(max(loudest_at(heard, 1000), 1e-9))
        self.assertLess(abs(float(figures[3]) - outside_dbfs), 2, (round_trip, outside_dbfs))
        self.assertLess(float(figures[5]), 1000)
        # Wine's own default input: "PulseAudio" under Wine 8, "PulseAudio Input" under Wine 10.
        default_input = "PulseAudio Input" if WINE_MAJOR >= 10 else "PulseAudio"
        self.assertRegex(named["Microphone"]["figures"], "^" + default_input + r"; 4[78][0-9]{3} samples/s")
        # The child in its own tree started and played (an outside ear heard its 660 Hz on the
        # output, as well as the round trip's 1000 Hz); the ducking child started and was killed.
        self.assertRegex(named["Application capture"]["figures"], r"^child pid \d+ plays 660 Hz")
        self.assertRegex(named["Crash recovery"]["figures"],
                         r"^ducking child pid \d+ killed after [0-9.]+ s, left no state file")
        self.assertIn("ka_duck ran", named["Ducking"]["figures"])
        self.assert_report(report, out, rows)
        self.assertGreater(loudest_at(heard, 1000), 0.03, "the round trip's tone was played")
        self.assertGreater(loudest_at(heard, 660), 0.03, "the detached child played its tone")
        self.assertLess(loudest_at(heard, 440), 0.003, "and a tone nobody played is not there")
        self.assert_nothing_left()

    def assert_report(self, report, out, rows):
        """The report folder: the console's text, the same rows with what they ran on, the recordings."""
        self.assertEqual((report / "check.txt").read_text(encoding="utf-8").replace("\r\n", "\n"), out.replace("\r\n", "\n"))
        saved = json.loads((report / "check.json").read_text(encoding="utf-8"))
        self.assertRegex(saved["system"], r"^Wine [0-9]")
        self.assertEqual(saved["versions"], {"kelo-audio.exe": VERSION, "kelo_audio.dll": VERSION})
        self.assertFalse(saved["stopped"])
        # The console shows a skipped row's reason where a failure's error stands.
        self.assertEqual({row["step"]: {"name": row["name"], "status": row["status"], "figures": row["figures"],
                                        "error": row["error"] or row["reason"]}
                          for row in saved["rows"]}, rows, "check.json holds the rows the console showed")
        for row in saved["rows"]:
            self.assertEqual(row["error"] if row["status"] == "SKIPPED" else row["reason"], "", row)
        self.assert_report_facts(saved, report)
        endpoints = self.by_name({row["step"]: row for row in saved["rows"]})["Endpoints"]["values"]
        for side in ("output", "input"):
            for fact in ("form_factor", "bus", "sample_rate", "channels", "bits", "sample_format"):
                self.assertIn(f"{side}_{fact}", endpoints, "read, or null where Wine gives nothing")
        self.assertEqual(endpoints["wine_version"], saved["system"].split(",")[0].split(" ", 1)[1])
        wavs = sorted(path.name for path in (report / "wavs").iterdir())
        self.assertIn("round-trip.wav", wavs)
        self.assertIn("microphone.wav", wavs)
        for wav in wavs:
            self.assertEqual((report / "wavs" / wav).read_bytes()[:4], b"RIFF", wav)

    def assert_report_facts(self, saved, report):
        """check.json read back: the JSON types its values mean, when and how the check ran, on what."""
        endpoints = self.by_name({row["step"]: row for row in saved["rows"]})["Endpoints"]["values"]
        for count in ("windows_major", "windows_minor", "windows_build"):
            self.assertIs(type(endpoints[count]), int, (count, endpoints[count]))
        self.assertIs(endpoints["wine"], True)
        for side in ("output", "input"):
            for count in ("sample_rate", "channels", "bits"):
                self.assertIn(type(endpoints[f"{side}_{count}"]), (int, type(None)), (side, count, endpoints))
            for flag in ("muted", "enhancements_off", "hands_free"):
                self.assertIn(type(endpoints[f"{side}_{flag}"]), (bool, type(None)), (side, flag, endpoints))
        iso = r"^20\d\d-[01]\d-[0-3]\dT[0-2]\d:[0-5]\d:[0-6]\dZ$"
        self.assertRegex(saved["started"], iso)
        self.assertRegex(saved["ended"], iso)
        self.assertLessEqual(saved["started"], saved["ended"])
        self.assertEqual(saved["options"], {"output": None, "keep": None, "report": "Z:" + str(report).replace("/", "\\"),
                                            "interactive": False, "strict": False, "json": False})
        self.assertEqual(saved["exit_status"], 0)
        self.assertEqual(saved["endpoints"]["output"], {"id": self.ids["KeloSinkA"], "name": "KeloSinkA"})
        self.assertEqual(endpoints["output_id"], self.ids["KeloSinkA"])
        # One build identifier for both files of the kit, as the version carries it where it does.
        self.assertEqual(saved["builds"]["kelo-audio.exe"], saved["builds"]["kelo_audio.dll"])
        if "+" in VERSION:
            self.assertEqual(saved["builds"]["kelo-audio.exe"], VERSION.split("+", 1)[1])

    def test_json_strict_on_a_named_output(self):
        code, out, err, _ = self.run_check("--json", "--strict", "--output", self.ids["KeloSinkB"])
        self.assertEqual((code, err), (1, ""), "--strict fails on the unavailable rows")
        listed = json.loads(out)
        self.assertIsInstance(listed, list)
        rows = {row["step"]: row for row in listed}
        for row in listed:
            self.assertEqual(sorted(row), ["error", "figures", "name", "reason", "run", "status", "step", "values"])
        self.assert_rows(rows, "KeloSinkB")
        self.assertEqual([row["step"] for row in listed], sorted(rows), "the rows in the order of their steps")
        named = self.by_name(rows)
        self.assertIs(named["Endpoints"]["values"]["wine"], True)
        self.assertGreater(named["Endpoints"]["values"]["windows_build"], 0)
        self.assertLess(abs(named["Render and loopback round trip"]["values"]["frequency_error_hz"]), 5)
        self.assertGreater(named["Microphone"]["values"]["samples_per_second"], 47000)
        if LOOPBACK:
            # The silent output's loopback kept pace: 48000 samples a second within 2 %, in silence.
            pace = named["Silent loopback keeps pace"]["values"]
            self.assertLess(abs(pace["samples_per_second"] - 48000) / 48000, 0.02, pace)
            self.assertTrue(pace["peak_dbfs"] is None or pace["peak_dbfs"] <= -90, pace)
        self.assert_nothing_left()

    def test_interactive_default_change(self):
        switched = []

        def switch():
            set_default_output(self.ids["KeloSinkB"])
            switched.append(time.monotonic())
        try:
            code, out, err, _ = self.run_check("--interactive", "--json", on_prompt=switch)
        finally:
            set_default_output(self.ids["KeloSinkA"])
        self.assertEqual(code, 0, err)
        self.assertIn("make another output the default in the system's sound settings", err)
        row = self.by_name({row["step"]: row for row in json.loads(out)})["Default output change"]
        self.assertEqual(row["status"], "PASS", row)
        figure = re.match(r'^the stream ended ([0-9.]+) s after the switch with "dispositivo padrão trocado", as it should$',
                          row["figures"])
        self.assertIsNotNone(figure, row["figures"])
        # What the check measured fits between this test's own switch and the check's end, and the
        # figure says the same as the value.
        failed_after = row["values"]["failed_after_s"]
        self.assertEqual(len(switched), 1)
        self.assertGreaterEqual(failed_after, 0)
        self.assertLessEqual(failed_after, self.ended - switched[0])
        self.assertAlmostEqual(float(figure[1]), failed_after, delta=0.006)
        self.assertIn("check: set the default output back to KeloSinkA", err)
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

    def test_an_unknown_output_is_a_bad_argument(self):
        done = wine(str(KIT / "kelo-audio.exe"), "check", "--output", "nope")
        self.assertEqual((done.returncode, done.stdout), (2, b""))
        err = done.stderr.decode("utf-8")
        self.assertTrue(err.startswith('kelo-audio: no output has the id "nope"; the outputs are:\n'), err)
        for name, endpoint_id in self.ids.items():
            self.assertIn(f"  {endpoint_id}  {name}", err)
        self.assert_nothing_left()

    def test_a_report_folder_that_is_a_file_is_refused_before_step_1(self):
        taken = pathlib.Path(tempfile.mkdtemp(prefix="kelo-report-"))
        self.addCleanup(shutil.rmtree, taken, True)
        (taken / "report").write_text("mine")
        done = wine(str(KIT / "kelo-audio.exe"), "check", "--report", "Z:" + str(taken / "report").replace("/", "\\"))
        self.assertEqual((done.returncode, done.stdout), (2, b""))
        self.assertIn(b"is a file", done.stderr)
        self.assertEqual((taken / "report").read_text(), "mine")

    def test_bad_arguments_exit_2(self):
        for args in (["--loud"], ["--output"], ["--keep"], ["extra"]):
            with self.subTest(args=args):
                done = wine(str(KIT / "kelo-audio.exe"), "check", *args)
                self.assertEqual(done.returncode, 2)
                self.assertEqual(done.stdout, b"")
                self.assertIn(b"usage: kelo-audio COMMAND", done.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
