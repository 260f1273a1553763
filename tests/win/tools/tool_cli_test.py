#!/usr/bin/python3
"""kelo-audio.exe under Wine: exit codes, usage, the DLL beside the program,
UTF-8 through the command line, the error texts and file names, and plain
status lines when the output is not a console."""
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[3]
sys.path.insert(0, str(ROOT / "tests/fixtures"))
from console_ctrl_c import type_ctrl_c_when  # noqa: E402
from wine_of_run import wine_env, wine_major  # noqa: E402
BIN = pathlib.Path(sys.argv.pop(1)).resolve() if len(sys.argv) > 1 else None
# The Wine of this run (KELO_WINE): what the session listing shows depends on it.
WINE_MAJOR = wine_major(wine_env())


def run(*args, exe=None, timeout=60):
    exe = exe or BIN / "kelo-audio.exe"
    done = subprocess.run([str(ROOT / "scripts/wine-run.sh"), str(exe), *args], capture_output=True,
                          timeout=timeout, stdin=subprocess.DEVNULL)
    return done.returncode, done.stdout.decode("utf-8"), done.stderr.decode("utf-8")


def windows_path(path):
    return "Z:" + str(path).replace("/", "\\")


def running_windows_pid():
    """The Windows process id of a process that runs in the prefix (its services.exe), as wmic lists it."""
    done = subprocess.run([str(ROOT / "scripts/wine-run.sh"), "wmic", "process", "get", "name,processid"],
                          capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
    text = done.stdout.decode("utf-16", "replace") if done.stdout[:2] == b"\xff\xfe" else done.stdout.decode("utf-8", "replace")
    match = re.search(r"services\.exe\s+(\d+)", text.replace("\0", ""))
    assert match, text
    return match[1]


class ToolCli(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = pathlib.Path(tempfile.mkdtemp(dir=os.environ["KELO_RUNTIME_DIR"], prefix="tool-cli-"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_bad_arguments_print_usage_and_exit_2(self):
        cases = [
            ([], "no command given"),
            (["frobnicate"], 'unknown command "frobnicate"'),
            (["record", "--loopback", "out.wav"], "record wants --seconds"),
            (["tone", "--hz", "99999", "--seconds", "1"], "--hz wants a frequency above 0 and below 24000 Hz"),
            (["duck", "abc", "--level", "0.5", "--seconds", "1", "--state", "s"], '"abc" is not a process id'),
        ]
        for args, reason in cases:
            with self.subTest(args=args):
                code, out, err = run(*args)
                self.assertEqual(code, 2)
                self.assertEqual(out, "")
                self.assertIn("kelo-audio: " + reason, err)
                self.assertIn("usage: kelo-audio COMMAND", err)

    def test_help_goes_to_stdout(self):
        code, out, err = run("help")
        self.assertEqual((code, err), (0, ""))
        self.assertTrue(out.startswith("usage: kelo-audio COMMAND"))

    def test_command_help_goes_to_stdout(self):
        for args in (["devices", "--help"], ["check", "--help"], ["play", "-h"], ["record", "--loopback", "-h"]):
            with self.subTest(args=args):
                code, out, err = run(*args)
                self.assertEqual((code, err), (0, ""))
                self.assertTrue(out.startswith("usage: kelo-audio " + args[0] + " "), out)
                self.assertIn("Exit status:", out)

    def test_without_the_dll_beside_it_the_tool_says_so(self):
        alone = self.dir / "alone"
        alone.mkdir()
        shutil.copy(BIN / "kelo-audio.exe", alone / "kelo-audio.exe")
        code, out, err = run("devices", exe=alone / "kelo-audio.exe")
        self.assertEqual(code, 1)
        self.assertIn("kelo-audio: cannot load ", err)
        self.assertIn("alone\\kelo_audio.dll (Windows error 126)", err)
        self.assertIn("copy kelo_audio.dll into the folder of kelo-audio.exe", err, "says what to do")

    def test_unsupported_wav_is_refused_with_its_format(self):
        pcm = self.dir / "pcm16.wav"
        subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", str(pcm), "synth", "0.1", "sine", "440"],
                       check=True)
        code, out, err = run("play", windows_path(pcm))
        self.assertEqual(code, 1)
        self.assertIn("WAV format not supported: 44100 Hz, 2 channels, 16-bit PCM", err)
        self.assertIn("sox in.wav -r 48000 out.wav", err, "says how to convert it")

    def test_wavs_people_have_play(self):
        for name, options in (("pcm16-stereo", ["-b", "16", "-c", "2"]), ("pcm24-mono", ["-b", "24", "-c", "1"]),
                              ("pcm32-stereo", ["-b", "32", "-c", "2"]),
                              ("float-stereo", ["-e", "floating-point", "-b", "32", "-c", "2"])):
            with self.subTest(name=name):
                wav = self.dir / (name + ".wav")
                subprocess.run(["sox", "-n", "-r", "48000", *options, str(wav), "synth", "0.2", "sine", "440", "vol", "0.5"],
                               check=True)
                code, out, err = run("play", windows_path(wav))
                self.assertEqual((code, err), (0, ""))
                self.assertIn("played 0.20 s, max peak -6.0 dBFS", out)

    def test_utf8_reaches_the_library_and_comes_back(self):
        code, _, err = run("record", "--device", "não-existe-ç", "--seconds", "1", windows_path(self.dir / "x.wav"))
        self.assertEqual(code, 1)
        self.assertRegex(err, r"^kelo-audio: ka_open_capture failed: dispositivo não encontrado: "
                              r"Windows returned an error: .*0x[0-9A-F]{8}")

    def test_failed_open_reports_the_library_text_and_leaves_no_file(self):
        # Wine has no process loopback: the activation fails.
        target = self.dir / "app.wav"
        code, out, err = run("record", "--app", "4", "--seconds", "1", windows_path(target))
        self.assertEqual(code, 1)
        self.assertRegex(err, r"^kelo-audio: ka_open_app failed: captura por aplicativo indisponível: "
                              r"Windows returned an error: .*0x[0-9A-F]{8}")
        self.assertFalse(target.exists())

    def test_record_to_a_non_ascii_file_name(self):
        target = self.dir / "gravação-ñ.wav"
        code, out, err = run("record", "--default-input", "--seconds", "0.5", windows_path(target))
        self.assertEqual(code, 0, err)
        self.assertTrue(target.exists())
        self.assertEqual(target.stat().st_size, 58 + 24000 * 4)
        self.assertNotIn("\r", out)

    def test_redirected_playback_prints_plain_lines(self):
        code, out, err = run("tone", "--hz", "440", "--seconds", "1.2")
        self.assertEqual((code, err), (0, ""))
        self.assertNotIn("\r", out)
        lines = out.splitlines()
        self.assertTrue(lines[0].startswith("playing 1.20 s of a 440.0 Hz tone at -6.0 dBFS on the default output"))
        self.assertGreaterEqual(len([l for l in lines if l.startswith("play ")]), 2, out)
        self.assertEqual(lines[-1], "played 1.20 s, max peak -6.0 dBFS")

    def test_console_redraws_in_place_and_ctrl_c_stops_cleanly(self):
        command = (f"trap : INT; '{ROOT}/scripts/wine-run.sh' '{BIN / 'kelo-audio.exe'}' tone --hz 440 --seconds 20;"
                   " echo rc=$?")
        text, sent = type_ctrl_c_when(command, rb"\rplay    1\.", 30)
        self.assertIsNotNone(sent, text)
        self.assertLess(time.monotonic() - sent, 10, "ended well before the 20 s tone")
        self.assertIn("kelo-audio: stopped by Ctrl+C", text)
        self.assertIn("rc=130", text)
        self.assertRegex(text, r"\rstopped after [0-9.]+ s, max peak -6.0 dBFS")

    def test_the_console_code_page_is_left_as_it_was(self):
        # Output to a console goes through WriteConsoleW; the console, shared with the shell, keeps its code page.
        probe = windows_path(BIN / "console_code_page.exe")
        tool = windows_path(BIN / "kelo-audio.exe")
        command = f"'{ROOT}/scripts/wine-run.sh' cmd /c '{probe} & {tool} help & {probe}'"
        done = subprocess.run(["script", "-q", "-e", "-c", command, "/dev/null"], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=60)
        # Wine's console draws through escape sequences; without them the probe's lines remain.
        text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", done.stdout.decode("utf-8", "replace"))
        pages = re.findall(r"code-page=(\d+);", text)
        self.assertEqual(len(pages), 2, text)
        self.assertIn("usage:kelo-audioCOMMAND", re.sub(r"\s", "", text), "the tool ran in between")
        self.assertEqual(pages[1], pages[0], "the tool changed the console's output code page")

    def test_listings_are_json_and_tables(self):
        for args in (["devices"], ["devices", "--inputs"], ["apps"]):
            with self.subTest(args=args):
                code, out, err = run(*args)
                self.assertEqual(code, 0, err)
                listed = json.loads(out)
                self.assertIsInstance(listed, list)
                code, table, err = run(*args, "--table")
                self.assertEqual((code, err), (0, ""))
                # One table line per listed element (plus the heading of a non-empty endpoint table).
                for item in listed:
                    self.assertIn(item.get("name", ""), table)
                if args[0] == "devices" and listed:
                    marked = [line for line in table.splitlines() if line.startswith("* ")]
                    self.assertEqual(len(marked), sum(1 for d in listed if d["default"]), table)

    def test_duck_runs_for_its_time_and_unducks(self):
        pid = running_windows_pid()
        state = self.dir / "duck" / "state.json"
        # An entry an earlier run left: Wine lists no sessions, so nothing
        # proves it put back or gone, and the stop keeps it.
        state.parent.mkdir(parents=True, exist_ok=True)
        state.write_text('{"left":0.5}')
        started = time.monotonic()
        code, out, err = run("duck", pid, "--level", "0.3", "--seconds", "1", "--state", windows_path(state))
        self.assertEqual((code, err), (0, ""))
        self.assertGreaterEqual(time.monotonic() - started, 1.0)
        self.assertRegex(out.splitlines()[-1], r"^unducked after 1\.[0-9] s$")
        self.assertEqual(state.read_text(), '{"left":0.5}', "an entry not put back stays")
        # With nothing owed, ka_unduck leaves no file.
        state.unlink()
        code, out, err = run("duck", pid, "--level", "0.3", "--seconds", "1", "--state", windows_path(state))
        self.assertEqual((code, err), (0, ""))
        self.assertFalse(state.exists(), "a stop that owes nothing leaves no file")

    def test_recover_of_a_missing_state_file_succeeds(self):
        code, out, err = run("recover", windows_path(self.dir / "none.json"))
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out, f"no state file at {windows_path(self.dir / 'none.json')}: nothing to restore\n")

    def test_duck_refuses_what_it_cannot_do(self):
        for args, said in ((["999999", "--state", windows_path(self.dir / "s.json")], "no running process 999999"),
                           (["0", "--state", windows_path(self.dir / "s.json")], "no running process 0"),
                           ([running_windows_pid(), "--state", windows_path(self.dir)],
                            f"cannot write the state file {windows_path(self.dir)}: it is a folder, not a file")):
            with self.subTest(args=args):
                started = time.monotonic()
                code, out, err = run("duck", *args, "--level", "0.3", "--seconds", "5")
                self.assertEqual((code, out, err), (1, "", f"kelo-audio: {said}\n"))
                self.assertLess(time.monotonic() - started, 5, "refused before ducking")

    def test_recover_says_what_the_file_held(self):
        state = self.dir / "bom.json"
        state.write_bytes(b'\xef\xbb\xbf{"a":0.5}')
        code, out, err = run("recover", windows_path(state))
        self.assertEqual((code, out), (1, ""))
        self.assertEqual(err, f"kelo-audio: {windows_path(state)} is not a state file (a byte order mark at the start); "
                              "removed, nothing restored\n")
        self.assertFalse(state.exists())
        # A session of a process that is not running. Wine 8 lists no sessions, so its entry stays; Wine 10
        # lists this process's own, a complete listing without it, so the entry leaves with its process.
        state = self.dir / "kept.json"
        held = '{"{0.0.0.00000000}.{5e4a1f3c-0000-0000-0000-000000000001}|app.exe%b{00000000-0000-0000-0000-000000000000}|1%b99999999":0.5}'
        state.write_text(held)
        code, out, err = run("recover", windows_path(state))
        self.assertEqual((code, err), (0, ""))
        if WINE_MAJOR >= 10:
            self.assertEqual(out, f"{windows_path(state)}: 1 entry; 1 gone with its process; the file is removed\n")
            self.assertFalse(state.exists())
        else:
            self.assertEqual(out, f"{windows_path(state)}: 1 entry; 1 kept for a session that is not listed; the file stays\n")
            self.assertEqual(state.read_text(), held)

    def test_files_that_cannot_be_opened_say_why(self):
        code, out, err = run("play", windows_path(self.dir / "missing.wav"))
        self.assertEqual(code, 1)
        self.assertRegex(err, r"^kelo-audio: .*missing\.wav: cannot open the file: CreateFileW: Windows returned an error: "
                              r".*\(0x80070002\)\n$")
        code, out, err = run("play", windows_path(self.dir))
        self.assertEqual((code, err), (1, f"kelo-audio: {windows_path(self.dir)}: cannot open the file: it is a folder, "
                                          "not a file\n"))

    def test_an_unknown_device_points_to_the_table(self):
        code, out, err = run("tone", "--hz", "440", "--seconds", "1", "--device", "nope")
        self.assertEqual(code, 1)
        self.assertTrue(err.endswith('; the ids are in "kelo-audio devices --table"\n'), err)


if __name__ == "__main__":
    unittest.main(verbosity=2)
