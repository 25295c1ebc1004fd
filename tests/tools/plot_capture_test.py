#!/usr/bin/python3
"""scripts/plot_capture.py on a real capture (qzrun playing the plug-ins,
qzcapture recording in another process) and on fixtures written here with
soundfile and mido: the picture is a PNG of the asked size, every event is
drawn where the MIDI file puts it (the positions the script prints against
the file read back independently), a long file keeps its single-sample
peaks, and bad input is refused with a message.

Usage: plot_capture_test.py BIN_DIR [unittest arguments, e.g. PlotTest.test_x]
"""
import importlib.util
import json
import pathlib
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

import matplotlib
matplotlib.use("Agg")
import matplotlib.image  # noqa: E402
import mido  # noqa: E402
import numpy as np  # noqa: E402
import soundfile  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
SCRIPT = ROOT / "scripts" / "plot_capture.py"
sys.path.insert(0, str(HERE))
import qzcapture_test as qt  # noqa: E402  (its Run: qzrun and qzcapture in a namespace of their own)

cc = qt.cc  # the demo's readers (mido, ticks to frames by the file's tempo and division)


def plot(*args):
    return subprocess.run([sys.executable, str(SCRIPT), *map(str, args)], capture_output=True, text=True,
                          timeout=120)


def positions(stdout):
    """(port, frame text, seconds, status, data bytes) of each printed line."""
    out = []
    for line in stdout.splitlines():
        if line.startswith("#"):
            continue
        port, frame, seconds, status, *data = line.split()
        out.append((port, frame, float(seconds), int(status, 16), [int(b, 16) for b in data]))
    return out


def png_size(path):
    """(width, height) of a PNG, after checking its signature and the CRC of
    every chunk up to IEND."""
    data = pathlib.Path(path).read_bytes()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise AssertionError(f"{path}: no PNG signature")
    pos, size, chunks = 8, None, []
    while pos < len(data):
        length, kind = struct.unpack_from(">I4s", data, pos)
        body = data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack_from(">I", data, pos + 8 + length)
        if zlib.crc32(kind + body) != crc:
            raise AssertionError(f"{path}: bad CRC in chunk {kind}")
        if kind == b"IHDR":
            size = struct.unpack_from(">II", body)
        chunks.append(kind)
        pos += 12 + length
    if chunks[0] != b"IHDR" or chunks[-1] != b"IEND" or b"IDAT" not in chunks:
        raise AssertionError(f"{path}: chunks {chunks}")
    return size


def load_script():
    spec = importlib.util.spec_from_file_location("plot_capture", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class PlotTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="plot-capture-test-")
        self.addCleanup(self.dir.cleanup)
        self.path = pathlib.Path(self.dir.name)

    def assert_picture(self, png, width, height):
        self.assertEqual(png_size(png), (width, height))
        pixels = matplotlib.image.imread(str(png))
        self.assertEqual(pixels.shape[:2], (height, width))
        self.assertGreater(len(np.unique(pixels.reshape(-1, pixels.shape[2]), axis=0)), 8, "something is drawn")
        self.assertFalse(pathlib.Path(f"{png}.partial").exists())

    def test_a_real_capture_is_drawn_with_every_event_at_its_frame(self):
        run = qt.Run(self.id().split(".")[-1])
        self.addCleanup(run.close)
        rate = 48000
        session = run.session(rate=rate, block=64, seconds=3)
        runner = run.start("qzrun", session)
        wav, mid, png = run.path / "c.wav", run.path / "c.mid", run.path / "c.png"
        done = run.capture("--seconds", 1.5, "--wav", wav, "--midi", mid, "--json")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(json.loads(done.stdout)["ports"], [1, 3])
        runner.wait(timeout=30)

        drawn = plot("--print-positions", "--width", 1200, "--height", 700, wav, mid, png)
        self.assertEqual(drawn.returncode, 0, drawn.stderr)
        self.assertEqual(drawn.stderr, "")
        self.assert_picture(png, 1200, 700)
        printed = positions(drawn.stdout)
        expected = cc.midi_events(mid, rate)  # (frame, port, status, data1, data2), whole frames
        self.assertGreater(len(expected), 10)
        self.assertEqual({p[0] for p in printed}, {"1", "3"})
        self.assertEqual(sorted((int(frame), int(port), status, *(data + [0])[:2])
                                for port, frame, _, status, data in printed), sorted(expected))
        for port, frame, seconds, _, _ in printed:
            self.assertAlmostEqual(seconds, int(frame) / rate, places=8)
        # By port, then in file order.
        self.assertEqual([p[0] for p in printed], sorted(p[0] for p in printed))

        # Without --height the picture grows with its lanes: 2 channels, 2 ports.
        self.assertEqual(plot(wav, mid, png).returncode, 0)
        self.assertEqual(png_size(png), (1600, 150 + 2 * 200 + 2 * 90))

    def write_wav(self, name, frames, rate=44100, channels=2):
        path = self.path / name
        t = np.arange(frames) / rate
        soundfile.write(str(path), np.stack([0.5 * np.sin(2 * np.pi * 220 * t)] * channels, axis=1), rate,
                        subtype="FLOAT")
        return path

    def test_events_are_drawn_where_the_tempo_map_and_the_division_put_them(self):
        """Times known by construction: at 960 ticks a quarter, 120 bpm to
        tick 960 (0.5 s) and 240 bpm after, and at 25 fps x 40 ticks (SMPTE,
        1000 ticks a second). Tracks out of port order, one naming no port,
        one port with no events."""
        rate = 44100
        wav = self.write_wav("f.wav", rate)
        cases = {
            # name: (ticks a quarter, SMPTE word put in by hand or None, tempo changes, [(tick, seconds)])
            "ppq": (960, None, [(0, 500000), (960, 250000)],
                    [(100, 100 / 1920), (480, 0.25), (960, 0.5), (1920, 0.75), (2400, 0.875)]),
            "smpte": (960, (-25, 40), [], [(100, 0.1), (500, 0.5), (1234, 1.234)]),
        }
        for name, (division, smpte, tempi, ticks) in cases.items():
            with self.subTest(name):
                mf = mido.MidiFile(type=1, ticks_per_beat=division)
                tempo = mido.MidiTrack([mido.MetaMessage("track_name", name="tempo")])
                last = 0
                for tick, us in tempi:
                    tempo.append(mido.MetaMessage("set_tempo", tempo=us, time=tick - last))
                    last = tick
                mf.tracks.append(tempo)
                # port 5, then port 2, then a track of another program, then an empty port 7
                for track_name, status in (("port 5", 0x91), ("port 2", 0xB0), ("piano", 0xE3), ("port 7", None)):
                    track = mido.MidiTrack([mido.MetaMessage("track_name", name=track_name)])
                    last = 0
                    for i, (tick, _) in enumerate(ticks if status else []):
                        track.append(mido.Message.from_bytes([status, 40 + i, 64 if status != 0xE3 else i],
                                                             time=tick - last))
                        last = tick
                    mf.tracks.append(track)
                mid = self.path / f"{name}.mid"
                mf.save(str(mid))
                if smpte:
                    # mido writes ticks a quarter only: the SMPTE word
                    # (minus the frames a second, the ticks a frame) by hand.
                    data = bytearray(mid.read_bytes())
                    data[12:14] = struct.pack(">bB", *smpte)
                    mid.write_bytes(bytes(data))

                png = self.path / f"{name}.png"
                drawn = plot("--print-positions", "--width", 800, "--height", 900, wav, mid, png)
                self.assertEqual(drawn.returncode, 0, drawn.stderr)
                self.assert_picture(png, 800, 900)
                got = positions(drawn.stdout)
                want = []
                for port, status in (("2", 0xB0), ("5", 0x91), ("track3", 0xE3)):
                    for i, (_, seconds) in enumerate(ticks):
                        frame = seconds * rate
                        text = str(round(frame)) if abs(frame - round(frame)) < 1e-9 else f"{frame:.3f}"
                        want.append((port, text, seconds, status, [40 + i, 64 if status != 0xE3 else i]))
                self.assertEqual([g[:2] + g[3:] for g in got], [w[:2] + w[3:] for w in want])
                for g, w in zip(got, want):
                    self.assertAlmostEqual(g[2], w[2], places=9)

    def test_a_long_file_is_drawn_from_each_column_s_lowest_and_highest_sample(self):
        """The envelope read in blocks equals each column's min and max of the
        whole file, over many block seams and columns that do not divide the
        frames; a single-sample peak survives, and NaN and infinite samples
        do not stop the picture."""
        pc = load_script()
        rng = np.random.default_rng(7)
        frames, columns = 50_003, 333
        samples = (rng.standard_normal((frames, 2)) * 0.1).astype(np.float32)
        # Left: each frame's number, so that a column's lowest and highest
        # sample are its first and last frame and any frame on the wrong
        # side of a seam shows.
        samples[:, 0] = np.arange(frames)
        samples[31_337, 1] = 0.9
        samples[3000, 1] = -0.8  # the first frame of a block of 1000
        samples[2999, 1] = 0.7   # the last frame of one
        samples[40_000, 1] = np.nan  # marked, and left out of the scale
        samples[45_000, 1] = np.inf
        path = self.path / "long.wav"
        soundfile.write(str(path), samples, 48000, subtype="FLOAT")
        # Blocks of whole columns and less than a column, seams on and off
        # the columns' edges.
        for block in (1000, 997, 100, 151, frames):
            with self.subTest(block=block):
                pc.BLOCK_FRAMES = block
                with soundfile.SoundFile(str(path)) as f:
                    edges, lows, highs = pc.envelope(f, frames, 2, columns)
                self.assertEqual(len(edges), columns + 1)
                self.assertEqual((edges[0], edges[-1]), (0, frames))
                want_low = np.array([samples[a:b].min(axis=0) for a, b in zip(edges[:-1], edges[1:])])
                want_high = np.array([samples[a:b].max(axis=0) for a, b in zip(edges[:-1], edges[1:])])
                np.testing.assert_array_equal(lows, want_low)
                np.testing.assert_array_equal(highs, want_high)
                np.testing.assert_array_equal(lows[:, 0], edges[:-1])
                np.testing.assert_array_equal(highs[:, 0], edges[1:] - 1)
                finite = np.isfinite(lows[:, 1]) & np.isfinite(highs[:, 1])
                self.assertEqual(highs[finite, 1].max(), np.float32(0.9))
                self.assertEqual(lows[finite, 1].min(), np.float32(-0.8))
                self.assertEqual(int((~finite).sum()), 2)

        # And the whole script on it, drawn through the envelope.
        mid = self.path / "none.mid"
        mido.MidiFile(type=1).save(str(mid))
        drawn = plot("--print-positions", "--width", 400, "--height", 300, path, mid, self.path / "long.png")
        self.assertEqual(drawn.returncode, 0, drawn.stderr)
        self.assertEqual(positions(drawn.stdout), [])
        self.assert_picture(self.path / "long.png", 400, 300)

    def test_bad_input_is_refused_with_a_message_and_keeps_the_old_picture(self):
        wav = self.write_wav("ok.wav", 4410)
        mid = self.path / "ok.mid"
        mf = mido.MidiFile(type=1)
        mf.tracks.append(mido.MidiTrack([mido.MetaMessage("track_name", name="port 1"),
                                         mido.Message("note_on", note=60, time=96)]))
        mf.save(str(mid))
        text = self.path / "notes.txt"
        text.write_text("not a capture\n")
        cut_mid = self.path / "cut.mid"
        cut_mid.write_bytes(mid.read_bytes()[:30])
        no_division = self.path / "division0.mid"
        no_division.write_bytes(mid.read_bytes()[:12] + b"\0\0" + mid.read_bytes()[14:])
        folder = self.path / "folder"
        folder.mkdir()
        old = self.path / "old.png"
        cases = [
            # (arguments, exit status, what the message must name)
            ((self.path / "missing.wav", mid, old), 1, "missing.wav: cannot read: No such file"),
            ((wav, self.path / "missing.mid", old), 1, "missing.mid: cannot read: No such file"),
            ((text, mid, old), 1, "notes.txt: not a readable sound file"),
            ((folder, mid, old), 1, "folder: cannot read: Is a directory"),
            ((wav, text, old), 1, "notes.txt: not a Standard MIDI File"),
            ((wav, cut_mid, old), 1, "cut.mid: not a Standard MIDI File"),
            ((wav, no_division, old), 1, "division0.mid: division 0 ticks per quarter note"),
            ((wav, mid, self.path / "no" / "such" / "dir.png"), 1, "dir.png: cannot write: No such file"),
            ((wav, mid, folder), 1, "folder: cannot write"),
            ((wav, mid), 2, "usage:"),
            (("--width", "10", wav, mid, old), 2, "--width"),
        ]
        for args, status, message in cases:
            with self.subTest(args=[str(a) for a in args]):
                old.write_bytes(b"the picture of before")
                done = plot(*args)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertIn(message, done.stderr)
                self.assertNotIn("Traceback", done.stderr)
                self.assertEqual(done.stdout, "")
                self.assertEqual(old.read_bytes(), b"the picture of before", "the old picture stays")
                self.assertEqual(sorted(p.name for p in self.path.glob("*.partial")), [])
        # The same files drawn well replace it.
        self.assertEqual(plot(wav, mid, old).returncode, 0)
        self.assertEqual(png_size(old)[0], 1600)


if __name__ == "__main__":
    qt.BIN = pathlib.Path(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
