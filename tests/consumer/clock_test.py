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

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "support"))
from timing_log import LogLine, percentile, published_blocks  # noqa: E402

config = None
RATE = 48000
WINDOW_SECONDS = 10


def program(name, *args):
    path = config.bin / (f"{name}.exe" if config.wine_run else name)
    return ([config.wine_run] if config.wine_run else []) + [str(path), *map(str, args)]


def host_path(path):
    return "Z:" + str(path).replace("/", "\\") if config.wine_run else str(path)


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

    def probe(self, seconds, releases=1, poll="500", every_ms=None, name="probe"):
        """A consumer reading until `releases` owners have released the
        region (or seconds), on a grid of `poll` us or at random (rN)."""
        extra = [] if every_ms is None else [every_ms]
        return self.start(program("clock_probe", seconds, releases, poll, *extra), name)

    # Programs under Wine take a moment to start; the probe must hold capture
    # open before the first block.
    def settle(self):
        time.sleep(3.0 if config.wine_run else 0.5)

    def judge(self, estimate, log, ppm):
        """The estimate against the log: its deviation against the rate
        fitted to the log, its anchor against the log's line, and the time it
        gives each published frame of its window against when qzrun
        published it, each within a multiple of what the estimate states
        about itself and of the producer's jitter measured in the log."""
        self.assertEqual(estimate["valid"], 1, estimate)
        self.assertEqual(estimate["nominal_rate"], RATE)
        self.assertGreaterEqual(estimate["span_seconds"], WINDOW_SECONDS - 0.5, estimate)
        published = published_blocks(log)
        # qzrun counts every block it performed, the stream only those after
        # capture opened; the two counts end together, at the write index the
        # probe read last (the estimate's anchor may be a block or two short
        # of it: blocks that came with the release, between the sampler's
        # polls).
        offset = published[-1][0] - estimate["write_index"]
        self.assertGreaterEqual(offset, 0)
        anchor = estimate["anchor_frame"] + offset
        line = LogLine(published, anchor - WINDOW_SECONDS * RATE, anchor, RATE)
        self.assertLess(abs(ppm - line.paced_ppm()), 50, "qzrun paces as asked")
        ppm_sd = (estimate["ppm_uncertainty"] ** 2 + line.ppm_sd ** 2) ** 0.5
        self.assertLessEqual(line.ppm_off(estimate["ppm"], ppm), 4 * ppm_sd, (estimate, line.ppm()))
        time_sd = (estimate["time_uncertainty_ns"] ** 2 + line.time_sd ** 2) ** 0.5
        anchor_error = estimate["anchor_ns"] - line.at(anchor)
        self.assertLessEqual(line.time_off(anchor, estimate["anchor_ns"], ppm), 4 * time_sd, (estimate, line.at(anchor)))
        errors = [abs(estimate["anchor_ns"] + (frame - anchor) * estimate["ns_per_frame"] - ns)
                  for frame, ns in published if frame >= anchor - WINDOW_SECONDS * RATE]
        self.assertGreater(len(errors), 100)
        p99 = percentile(errors, 0.99)
        # A frame of the window is off by the anchor's error, the slope's
        # over the window, and its own publish's jitter (around a line as
        # far from the log's as late publishes put the two apart).
        stated = estimate["time_uncertainty_ns"] + estimate["ppm_uncertainty"] * 1e-6 * WINDOW_SECONDS * 1e9
        jitter = line.jitter_p99 + line.spread(anchor - WINDOW_SECONDS * RATE, anchor, ppm)
        print(f"ppm {ppm:+}: measured {estimate['ppm']:+.3f} ± {estimate['ppm_uncertainty']:.3f} (log "
              f"{line.ppm():+.3f}, on time {line.on_time_ppm():+.3f}), anchor {anchor_error / 1e3:+.1f} us ± {estimate['time_uncertainty_ns'] / 1e3:.1f}; "
              f"frame time error p50 {percentile(errors, 0.5) / 1e3:.1f} us, p99 {p99 / 1e3:.1f} us, "
              f"max {max(errors) / 1e3:.1f} us over {len(errors)} blocks; log jitter p99 {line.jitter_p99 / 1e3:.1f} us")
        self.assertLess(p99, jitter + 4 * stated, "p99 of the frame times' error, ns")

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

    def test_every_poll_pattern_gets_an_estimate_its_uncertainty_covers_after_an_owner_change(self):
        # Readers on a 0.5 ms grid, a 20 ms grid (a video-rate reader: its
        # grid is 15 blocks of 64 frames, which no poll of its own could tell
        # from one) and at random, each printing its estimate four times a
        # second; a first owner, then a device 37 ppm fast. From 10 s into
        # the second stream on, each estimate is held against the line fitted
        # to qzrun's log over its window (coverage at two stated sd), and its
        # anchor against when qzrun published that frame (within 1 ms).
        patterns = {"0.5 ms grid": "500", "20 ms grid": "20000", "random": "r30000"}
        probes = {name: self.probe(WINDOW_SECONDS + 60, 2, poll, 250, name=f"probe-{poll}")
                  for name, poll in patterns.items()}
        self.settle()
        first, _ = self.play(-250, 128, 4, "first")
        self.finish(first, 120)
        second, log = self.play(37, 64, WINDOW_SECONDS + 6, "second")
        self.finish(second, 120)
        published = published_blocks(log)
        at = dict(published)
        for name, probe in probes.items():
            with self.subTest(pattern=name):
                estimates = [json.loads(line) for line in self.finish(probe, 120).strip().splitlines()]
                final = estimates[-1]
                self.assertGreaterEqual(final["resets"], 1, "the owner changed")
                offset = published[-1][0] - final["write_index"]
                begin = published[0][1]
                judged = [e for e in estimates[:-1] if e["valid"] and e["owner"] == final["owner"]
                          and e["now_ns"] >= begin + WINDOW_SECONDS * 1e9 and e["anchor_frame"] + offset in at]
                self.assertGreater(len(judged), 10)
                time_ok = ppm_ok = 0
                anchor_errors = []
                jitter = LogLine(published, published[0][0], published[-1][0], RATE).jitter_p99
                for e in judged:
                    anchor = e["anchor_frame"] + offset
                    line = LogLine(published, anchor - WINDOW_SECONDS * RATE, anchor, RATE)
                    time_sd = (e["time_uncertainty_ns"] ** 2 + line.time_sd ** 2) ** 0.5
                    ppm_sd = (e["ppm_uncertainty"] ** 2 + line.ppm_sd ** 2) ** 0.5
                    time_ok += line.time_off(anchor, e["anchor_ns"], 37) <= 2 * time_sd
                    ppm_ok += line.ppm_off(e["ppm"], 37) <= 2 * ppm_sd
                    anchor_errors.append(abs(e["anchor_ns"] - at[anchor]))
                at_10s = judged[0]
                line = LogLine(published, at_10s["anchor_frame"] + offset - WINDOW_SECONDS * RATE,
                               at_10s["anchor_frame"] + offset, RATE)
                print(f"{name}: {len(judged)} estimates from 10 s on; 2-sd coverage time {time_ok / len(judged):.2f}, "
                      f"ppm {ppm_ok / len(judged):.2f}; anchor error p99 {percentile(anchor_errors, 0.99) / 1e3:.1f} us; "
                      f"at 10 s {at_10s['ppm'] - line.ppm():+.2f} ± {at_10s['ppm_uncertainty']:.2f} ppm off the log's "
                      f"{line.ppm():+.2f} (on time {line.on_time_ppm():+.2f}); qzrun's jitter p99 {jitter / 1e3:.1f} us; "
                      f"CPU {final['cpu_seconds']:.2f} s in {final['wall_seconds']:.1f} s")
                self.assertGreaterEqual(time_ok, 0.9 * len(judged))
                self.assertGreaterEqual(ppm_ok, 0.9 * len(judged))
                # Within 1 ms of the publish of its frame, beyond what that
                # publish itself scattered (qzrun late on a loaded machine).
                self.assertLess(percentile(anchor_errors, 0.99), 1_000_000 + jitter)
                if name == "20 ms grid":
                    # A reader that does little else: what it costs is the
                    # clock's own thread, which sleeps between its polls (a
                    # thread that polled through its pauses would take the
                    # whole core).
                    self.assertLess(final["cpu_seconds"], 0.25 * final["wall_seconds"], final)
                # Within 2 ppm at 10 s, where the truth is known that closely.
                # A qzrun that fell behind its own pace on a starved machine
                # ran at none of the rates it was asked for, on time, or
                # overall: there the estimate is held to what it states
                # (four of its sd), so that it says when it cannot know.
                rates = [line.ppm(), line.on_time_ppm(), 37]
                if name == "0.5 ms grid":
                    known = max(rates) - min(rates) <= 2.0
                    self.assertLess(line.ppm_off(at_10s["ppm"], 37), 2.0 if known else max(2.0, 4 * at_10s["ppm_uncertainty"]))

    def test_qzcapture_puts_the_start_in_the_wav_and_anchors_that_follow_the_device(self):
        wav, midi = self.path / "take.wav", self.path / "take.mid"
        player, log = self.play(200, 256, WINDOW_SECONDS + 6, "qzrun")
        capture = self.start(program("qzcapture", "-d", WINDOW_SECONDS + 2, "--json", "-o", host_path(wav),
                                     "-m", host_path(midi)), "qzcapture")
        summary = json.loads(self.finish(capture, 120).strip().splitlines()[-1])
        self.finish(player, 120)
        self.assertEqual(summary["status"], 0, summary)
        self.assertGreater(summary["ppm_uncertainty"], 0)
        published = published_blocks(log)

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

        # qzrun's frame of file frame 0 follows from the best (last) anchor.
        last = anchors[-1]
        i = min(range(len(published)), key=lambda k: abs(published[k][1] - last["system_ns"]))
        ns_per_frame = 1e9 / (RATE * (1 + last["ppm"] * 1e-6))
        offset = round(published[i][0] + (last["system_ns"] - published[i][1]) / ns_per_frame - last["frame"])
        # The deviation against the rate of the log's last window, each with
        # its own uncertainty.
        line = LogLine(published, last["frame"] + offset - WINDOW_SECONDS * RATE, last["frame"] + offset, RATE)
        self.assertLessEqual(line.ppm_off(summary["ppm"], 200),
                             4 * (summary["ppm_uncertainty"] ** 2 + line.ppm_sd ** 2) ** 0.5, (summary, line.ppm()))
        # Each anchor within its stated uncertainty of where the log's lines
        # over the anchor's window (as far back as a window reaches) place
        # the frame, the publishes' own jitter aside. An anchor is the
        # device's line, not the moment one block came: one block qzrun
        # published late on a busy machine is no reference for it.
        judged = [a for a in anchors if a["frame"] >= 2 * RATE]

        def off_the_log(a):
            frame = a["frame"] + offset
            around = LogLine(published, max(frame - WINDOW_SECONDS * RATE, published[0][0]), frame, RATE)
            return around.time_off(frame, a["system_ns"], 200)

        errors = [off_the_log(a) for a in judged]
        print(f"anchors: {len(anchors)}, error p50 {percentile(errors, 0.5) / 1e3:.1f} us, "
              f"max {max(errors) / 1e3:.1f} us; summary {summary['ppm']:+.2f} ± {summary['ppm_uncertainty']:.2f} ppm "
              f"(log {line.ppm():+.2f}); log jitter p99 {line.jitter_p99 / 1e3:.1f} us")
        for a, error in zip(judged, errors):
            self.assertLess(error, 2 * line.jitter_p99 + 4 * a["uncertainty_ns"], a)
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
