#!/usr/bin/python3
"""The reader library's audio clock end to end: qzrun plays a tone through the
real plug-in files, pacing its blocks as a device clock off by a known number
of ppm and logging the system time at which it published each block; a
consumer (clock_probe) reads through the C interface in another process and
reports its estimate. Measured deviation and frame times are held against
that log.

Usage: clock_test.py --bin DIR [--wine-run SCRIPT] [unittest arguments]
"""
import argparse
import bisect
import datetime
import glob
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time
import unittest

config = None
RATE = 48000
WINDOW_SECONDS = 10


def program(name, *args):
    path = config.bin / (f"{name}.exe" if config.wine_run else name)
    return ([config.wine_run] if config.wine_run else []) + [str(path), *map(str, args)]


def host_path(path):
    return "Z:" + str(path).replace("/", "\\") if config.wine_run else str(path)


def percentile(values, q):
    values = sorted(values)
    return values[int(q * (len(values) - 1))]


class ClockTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="qz-clock-")
        self.path = pathlib.Path(self.dir.name)
        self.env = dict(os.environ, QZ_SESSION=f"clock{os.getpid()}-{self._testMethodName}")
        self.processes = []

    def tearDown(self):
        for p in self.processes:
            if p.poll() is None:
                p.kill()
                p.wait()
            p.out.close()
        self.dir.cleanup()
        # The regions of this case's namespace (natively; Wine's sections
        # go with its server).
        for name in glob.glob(glob.escape(f"/dev/shm/qz-u{os.getuid()}-{self.env['QZ_SESSION']}-") + "*"):
            os.remove(name)

    def start(self, command, name):
        # Output to files, not pipes: a Wine server started by a program
        # would hold a pipe open after it ended.
        out = open(self.path / f"{name}.out", "w+")
        p = subprocess.Popen(command, env=self.env, stdout=out, stderr=subprocess.STDOUT)
        p.out = out
        self.processes.append(p)
        return p

    def finish(self, p, timeout):
        self.assertEqual(p.wait(timeout=timeout), 0, self.output(p))
        return self.output(p)

    @staticmethod
    def output(p):
        p.out.seek(0)
        return p.out.read()

    def play(self, ppm, block, seconds, name):
        log = self.path / f"{name}.timing"
        p = self.start(program("qzrun", "--tone", 440, "--seconds", seconds, "--block", block,
                               "--rate-ppm", ppm, "--timing-log", host_path(log)), name)
        return p, log

    def probe(self, seconds, releases=1):
        """A consumer reading until `releases` owners have released the
        region (or seconds)."""
        return self.start(program("clock_probe", seconds, releases), "probe")

    # Programs under Wine take a moment to start; the probe must hold capture
    # open before the first block.
    def settle(self):
        time.sleep(3.0 if config.wine_run else 0.5)

    def judge(self, estimate, log, ppm):
        """The estimate against the log: its deviation, and the time it gives
        each published frame of its window against when qzrun published it."""
        self.assertEqual(estimate["valid"], 1, estimate)
        self.assertEqual(estimate["nominal_rate"], RATE)
        self.assertGreaterEqual(estimate["span_seconds"], WINDOW_SECONDS - 0.5, estimate)
        self.assertLess(abs(estimate["ppm"] - ppm), 5.0, estimate)
        published = [tuple(map(int, line.split())) for line in log.read_text().split("\n") if line]
        # qzrun counts every block it performed, the stream only those after
        # capture opened; the probe saw the last one, so the two counts end
        # together.
        offset = published[-1][0] - estimate["anchor_frame"]
        self.assertGreaterEqual(offset, 0)
        first = estimate["anchor_frame"] - WINDOW_SECONDS * RATE
        errors = [abs(estimate["anchor_ns"] + (frame - offset - estimate["anchor_frame"]) * estimate["ns_per_frame"]
                      - ns) for frame, ns in published if frame - offset >= first]
        self.assertGreater(len(errors), 100)
        p99 = percentile(errors, 0.99)
        print(f"ppm {ppm:+}: measured {estimate['ppm']:+.3f} ± {estimate['ppm_uncertainty']:.3f}, "
              f"frame time error p50 {percentile(errors, 0.5) / 1e3:.1f} us, p99 {p99 / 1e3:.1f} us, "
              f"max {max(errors) / 1e3:.1f} us over {len(errors)} blocks")
        self.assertLess(p99, 200_000, "p99 of the frame times' error, ns")

    def test_the_measured_deviation_and_frame_times_match_the_device(self):
        cases = [(-300, 64), (0, 64), (300, 64), (-300, 512), (0, 512), (300, 512)]
        if config.wine_run:
            # Under Wine each deviation once, and both block sizes: the
            # estimate is the same code, and each case is a quarter minute.
            cases = [(-300, 64), (0, 512), (300, 64), (300, 512)]
        for ppm, block in cases:
            with self.subTest(ppm=ppm, block=block):
                probe = self.probe(WINDOW_SECONDS + 30)
                self.settle()
                player, log = self.play(ppm, block, WINDOW_SECONDS + 1, f"qzrun{ppm}-{block}")
                self.finish(player, 120)
                estimate = json.loads(self.finish(probe, 120).strip().splitlines()[-1])
                self.assertEqual(estimate["resets"], 0, "one owner, no gap")
                self.judge(estimate, log, ppm)

    def test_the_estimate_starts_again_at_an_owner_change_and_converges(self):
        probe = self.probe(WINDOW_SECONDS + 40, releases=2)
        self.settle()
        first, _ = self.play(-250, 128, 4, "first")
        self.finish(first, 120)
        second, log = self.play(150, 128, WINDOW_SECONDS + 1, "second")
        self.finish(second, 120)
        estimate = json.loads(self.finish(probe, 120).strip().splitlines()[-1])
        self.assertGreaterEqual(estimate["resets"], 1, "the owner changed")
        self.judge(estimate, log, 150)

    def test_qzcapture_puts_the_start_in_the_wav_and_anchors_that_follow_the_device(self):
        wav, midi = self.path / "take.wav", self.path / "take.mid"
        player, log = self.play(200, 256, WINDOW_SECONDS + 6, "qzrun")
        capture = self.start(program("qzcapture", "-d", WINDOW_SECONDS + 2, "--json", "-o", host_path(wav),
                                     "-m", host_path(midi)), "qzcapture")
        summary = json.loads(self.finish(capture, 120).strip().splitlines()[-1])
        self.finish(player, 120)
        self.assertEqual(summary["status"], 0, summary)
        self.assertLess(abs(summary["ppm"] - 200), 5.0, summary)
        self.assertGreater(summary["ppm_uncertainty"], 0)

        # The bext chunk: frame 0's local date and time, and the samples since
        # that local midnight (the fraction of its second included).
        data = wav.read_bytes()
        at = data.index(b"bext")
        bext = data[at + 8:at + 8 + 602]
        description = bext[:256].rstrip(b"\0").decode()
        self.assertEqual(bext[256:288].rstrip(b"\0"), b"qzcapture")
        frame0 = datetime.datetime.fromisoformat(description.rsplit(" at ", 1)[1].replace("Z", "+00:00"))
        local = frame0.astimezone()
        self.assertEqual(bext[320:330].decode(), local.strftime("%Y-%m-%d"))
        self.assertEqual(bext[330:338].decode(), local.strftime("%H:%M:%S"))
        reference = int.from_bytes(bext[338:346], "little")
        midnight = local.replace(hour=0, minute=0, second=0, microsecond=0)
        self.assertAlmostEqual(reference / RATE, (local - midnight).total_seconds(), delta=1 / RATE + 1e-6)
        self.assertLess(abs((frame0 - datetime.datetime.now(datetime.timezone.utc)).total_seconds()), 60)

        # The anchors: each file frame at the system time qzrun published it.
        lines = [json.loads(line) for line in (self.path / "take.wav.anchors.jsonl").read_text().splitlines()]
        self.assertEqual(lines[0]["sample_rate"], RATE)
        anchors = lines[1:]
        self.assertGreaterEqual(len(anchors), WINDOW_SECONDS)
        published = [tuple(map(int, line.split())) for line in log.read_text().split("\n") if line]
        frames = [f for f, _ in published]

        def published_at(frame):  # the log's time of a frame, between the blocks around it
            i = min(max(bisect.bisect_left(frames, frame), 1), len(frames) - 1)
            (f0, t0), (f1, t1) = published[i - 1], published[i]
            return t0 + (frame - f0) * (t1 - t0) / (f1 - f0)

        # qzrun's frame of file frame 0 follows from the best (last) anchor.
        last = anchors[-1]
        i = min(range(len(published)), key=lambda k: abs(published[k][1] - last["system_ns"]))
        ns_per_frame = 1e9 / (RATE * (1 + last["ppm"] * 1e-6))
        offset = round(published[i][0] + (last["system_ns"] - published[i][1]) / ns_per_frame - last["frame"])
        errors = [abs(published_at(a["frame"] + offset) - a["system_ns"]) for a in anchors if a["frame"] >= 2 * RATE]
        print(f"anchors: {len(anchors)}, error p50 {percentile(errors, 0.5) / 1e3:.1f} us, "
              f"max {max(errors) / 1e3:.1f} us; summary {summary['ppm']:+.2f} ppm")
        self.assertLess(max(errors), 500_000)
        for a in anchors:
            wall = datetime.datetime.fromisoformat(a["wall"].replace("Z", "+00:00"))
            epoch = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
            self.assertEqual((wall - epoch) // datetime.timedelta(microseconds=1), a["wall_unix_ns"] // 1000)
        # Frame 0's wall time, from the bext, agrees with the last anchor's.
        start = last["wall_unix_ns"] - last["frame"] * ns_per_frame
        self.assertLess(abs(start - frame0.timestamp() * 1e9), 1_000_000)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", type=pathlib.Path, required=True)
    parser.add_argument("--wine-run")
    config, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
