#!/usr/bin/python3
"""A mono capture stream hears both channels of a stereo source at the same
level: pacat plays a 750 Hz tone on the left only and a 1000 Hz tone on the
right only into KeloSinkB, and kelo-audio.exe records the sink's monitor.

Usage: capture_channels_real.py <bin folder> (KELO_RUNTIME_DIR set, fixtures
wine and pulse up)."""
import pathlib
import shutil
import sys
import unittest

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "fixtures"))
import stereo_monitor as sm  # noqa: E402

BIN = None
SINK = "KeloSinkB"
LEFT_HZ, RIGHT_HZ, AMPLITUDE = 750.0, 1000.0, 0.5
PLAY_SECONDS = 10.0  # more than the recorder's Wine start-up and its recording
RECORD_SECONDS = 2.0
# Presence: far above the silence of a null sink, far below any downmix of the
# played level. Balance: the two tones within
# sm.MAX_IMBALANCE_DB of each other.
PRESENT = AMPLITUDE / 20


class CaptureChannels(unittest.TestCase):
    def test_a_tone_only_on_the_left_and_one_only_on_the_right_are_both_heard_equally(self):
        monitor_id = sm.endpoint_id(BIN, f"Monitor of {SINK}", inputs=True)
        signal = np.stack([sm.tone(LEFT_HZ, AMPLITUDE, PLAY_SECONDS), sm.tone(RIGHT_HZ, AMPLITUDE, PLAY_SECONDS)],
                          axis=1)
        folder = sm.scratch_folder()
        try:
            path = pathlib.Path(folder) / "captured.wav"
            with sm.stereo_playback(SINK, signal):
                code, out, err = sm.tool(BIN, "record", "--device", monitor_id, "--seconds", str(RECORD_SECONDS),
                                         sm.windows_path(path))
                self.assertEqual(code, 0, err)
            captured = sm.read_float_wav(path)
        finally:
            shutil.rmtree(folder, ignore_errors=True)

        self.assertEqual(len(captured), int(RECORD_SECONDS * sm.RATE))
        # One second from the middle of the recording: whole periods of both tones.
        window = captured[len(captured) // 4: len(captured) // 4 + sm.RATE]
        left, right = sm.steady_tone_amplitude(window, LEFT_HZ), sm.steady_tone_amplitude(window, RIGHT_HZ)
        print(f"\n  captured from {SINK}'s monitor: left-only {LEFT_HZ:.0f} Hz {left:.3f} ({sm.db(left):.1f} dBFS), "
              f"right-only {RIGHT_HZ:.0f} Hz {right:.3f} ({sm.db(right):.1f} dBFS), "
              f"peak {float(abs(captured).max()):.3f}", file=sys.stderr)
        sm.assert_both_sides(self, left, right, PRESENT, "channel is lost")


if __name__ == "__main__":
    BIN = pathlib.Path(sys.argv.pop(1)).resolve()
    unittest.main(verbosity=2)
