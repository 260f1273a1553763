#!/usr/bin/python3
"""A mono render stream reaches both speakers of a stereo sink at the same
level: kelo-audio.exe plays a tone into KeloSinkB while parec records the
sink's monitor in stereo.

Usage: render_channels_real.py <bin folder> (KELO_RUNTIME_DIR set, fixtures
wine and pulse up)."""
import pathlib
import shutil
import sys
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "fixtures"))
import stereo_monitor as sm  # noqa: E402

BIN = None
SINK = "KeloSinkB"
HZ, DBFS, SECONDS = 1000.0, -6.0, 1.5
# Presence: far above the silence of a null sink, far below any remix of the
# played level. Balance: the two speakers within
# sm.MAX_IMBALANCE_DB of each other.
PRESENT = 10 ** (DBFS / 20) / 10


class RenderChannels(unittest.TestCase):
    def test_a_mono_stream_reaches_left_and_right_at_equal_level(self):
        sink_id = sm.endpoint_id(BIN, SINK)
        folder = sm.scratch_folder()
        try:
            with sm.monitor_recording(SINK, folder) as recorded:
                code, out, err = sm.tool(BIN, "tone", "--hz", str(HZ), "--seconds", str(SECONDS), "--dbfs",
                                         str(DBFS), "--device", sink_id)
                self.assertEqual(code, 0, err)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        frames = recorded[0]

        first, end = sm.sounding_span(frames, PRESENT / 10)
        self.assertGreater(end - first, sm.RATE, "the tone did not reach the monitor for a second")
        # Half a second from the middle of the tone: 500 whole periods.
        middle = (first + end) // 2
        window = frames[middle - sm.RATE // 4: middle + sm.RATE // 4]
        left, right = (sm.steady_tone_amplitude(window[:, c], HZ) for c in (0, 1))
        peaks = (float(abs(frames[:, 0]).max()), float(abs(frames[:, 1]).max()))
        print(f"\n  {HZ:.0f} Hz at {DBFS} dBFS through {SINK}: left {left:.3f} ({sm.db(left):.1f} dBFS), "
              f"right {right:.3f} ({sm.db(right):.1f} dBFS), peaks {peaks[0]:.3f} / {peaks[1]:.3f}", file=sys.stderr)
        sm.assert_both_sides(self, left, right, PRESENT, "speaker stays silent")


if __name__ == "__main__":
    BIN = pathlib.Path(sys.argv.pop(1)).resolve()
    unittest.main(verbosity=2)
