#!/usr/bin/python3
"""The GStreamer plug-in as a user meets it: gst-inspect-1.0 on its elements,
and gst-launch-1.0 pipelines against qzrun playing the real plug-ins: the
three that docs/gstreamer.md gives (run as written, videotestsrc standing in
for the camera and the loopback address for the other machine), each file
read back independently.

Usage: pipelines_test.py --bin DIR --docs FILE [unittest arguments]
(GST_PLUGIN_PATH names the plug-in's folder.)
"""
import argparse
import glob
import os
import pathlib
import re
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import numpy as np
import soundfile

config = None
RATE = 48000


def free_udp_port():
    """A port no socket of this machine holds now (the system picks it)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def documented_pipelines():
    """The gst-launch-1.0 lines of the guide's code blocks, in order."""
    text = config.docs.read_text()
    blocks = re.findall(r"```sh\n(.*?)```", text, re.S)
    return [line for block in blocks for line in block.splitlines() if line.startswith("gst-launch-1.0 ")]


def pipeline_with(words, *prefixes):
    """The one documented pipeline that holds every word given."""
    found = [p for p in documented_pipelines() if all(w in p for w in words) and p.startswith(prefixes or "")]
    assert len(found) == 1, (words, found)
    return found[0]


def last_times(path):
    """The end (PTS + duration) of the last buffer of each stream of a WebM
    file, demuxed by GStreamer itself: {'audio': s, 'video': s}. The sinks
    log each buffer's times from their streaming thread as it arrives (the
    -v property notices are bus messages, which a pipeline that ends at
    once may leave unread)."""
    env = dict(os.environ, GST_DEBUG="basesink:5", GST_DEBUG_NO_COLOR="1")
    out = subprocess.run(
        ["gst-launch-1.0", "filesrc", f"location={path}", "!", "matroskademux", "name=d",
         "d.audio_0", "!", "queue", "!", "fakesink", "name=audio", "d.video_0", "!", "queue", "!", "fakesink",
         "name=video"],
        capture_output=True, text=True, timeout=60, env=env).stderr
    ends = {}
    durations = {}
    for sink, start, stop in re.findall(
            r"gst_base_sink_chain_unlocked:<(audio|video)> got times start: ([0-9:.]+), end: ([0-9:.]+)", out):
        if stop == "99:99:99.999999999":
            # A buffer the demuxer knows no duration of (the muxer need not
            # write one for a stream's last block): as long as its stream's
            # buffers before it.
            end = seconds_of(start) + durations.get(sink, 0.0)
        else:
            end = seconds_of(stop)
            durations[sink] = end - seconds_of(start)
        ends[sink] = max(ends.get(sink, 0.0), end)
    return ends


def seconds_of(clock_time):
    """A time as GStreamer prints it (h:mm:ss.nnnnnnnnn), in seconds."""
    return sum(float(x) * 60 ** i for i, x in enumerate(reversed(clock_time.split(":"))))


class PipelinesTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="qz-gst-")
        self.path = pathlib.Path(self.dir.name)
        self.env = dict(os.environ, QZ_SESSION=f"gst{os.getpid()}-{self._testMethodName}"[:48])
        self.processes = []

    def tearDown(self):
        for p in self.processes:
            if p.poll() is None:
                p.kill()
                p.wait()
            p.out.close()
        self.dir.cleanup()
        for name in glob.glob(glob.escape(f"/dev/shm/qz-u{os.getuid()}-{self.env['QZ_SESSION']}-") + "*"):
            os.remove(name)

    def start(self, command, name, env=None):
        out = open(self.path / f"{name}.out", "w+")
        p = subprocess.Popen(command, env=env or self.env, cwd=self.path, stdout=out, stderr=subprocess.STDOUT)
        p.out = out
        self.processes.append(p)
        return p

    def output(self, p):
        p.out.seek(0)
        return p.out.read()

    def finish(self, p, timeout=60):
        self.assertEqual(p.wait(timeout=timeout), 0, self.output(p))
        return self.output(p)

    def tone(self, seconds, hz=1000):
        return self.start([str(config.bin / "qzrun"), "--tone", str(hz), "--seconds", str(seconds)], "qzrun")

    def launch(self, line, name, **replacements):
        """A documented line as a process, with the words given replaced."""
        for old, new in replacements.items():
            self.assertIn(old, line)
            line = line.replace(old, new)
        return self.start(shlex.split(line), name)

    def interrupt(self, p, after):
        """Ctrl-C after `after` seconds, as a user ends gst-launch-1.0 -e."""
        time.sleep(after)
        p.send_signal(signal.SIGINT)
        out = self.finish(p)
        self.assertIn("Got EOS from element", out)
        return out

    def test_gst_inspect_describes_both_elements_their_properties_and_pads(self):
        cases = {
            "qzaudiosrc": (["blocksize", "timeout", "provide-clock", "stats"],
                           ["audio/x-raw", "format: F32LE", "channels: 2", "rate: [ 1, 768000 ]"]),
            "qzmidisrc": (["port", "tick-interval"], ["audio/x-midi-event"]),
        }
        for element, (properties, caps) in cases.items():
            with self.subTest(element=element):
                out = subprocess.run(["gst-inspect-1.0", element], env=self.env, capture_output=True, text=True,
                                     timeout=60)
                self.assertEqual(out.returncode, 0, out.stderr)
                text = out.stdout
                self.assertRegex(text, r"Long-name\s+Quazelle (audio|MIDI) source")
                self.assertRegex(text, r"Description\s+Live .{80,}")
                self.assertIn("SRC template: 'src'", text)
                for c in caps:
                    self.assertIn(c, text)
                for name in properties:
                    # Each property: its name, a blurb of words, and its range or kind.
                    block = re.search(rf"\n  {re.escape(name)}\s+: (.+)\n(.*\n){{1,2}}", text)
                    self.assertIsNotNone(block, name)
                    self.assertGreater(len(block.group(1).split()), 5, f"{name}: a blurb that explains")
                    if name not in ("provide-clock", "stats"):
                        self.assertRegex(block.group(0), r"Range: \d+ - \d+ Default: \d+", name)
                if element == "qzaudiosrc":
                    self.assertEqual(text.count("\n  blocksize "), 1, "ours, in frames, replaces the byte count")
                    self.assertIn("Frames per buffer", text)

    def test_the_documented_recording_with_video_has_both_streams_ending_within_a_video_frame(self):
        self.tone(8)
        line = pipeline_with(["qzaudiosrc", "v4l2src", "webmmux"])
        record = self.launch(line, "record", **{"v4l2src": "videotestsrc is-live=true"})
        self.interrupt(record, 4)
        take = self.path / "take.webm"
        info = subprocess.run(["gst-discoverer-1.0", str(take)], capture_output=True, text=True, timeout=60).stdout
        self.assertIn("audio #", info)
        self.assertIn("Opus", info)
        self.assertIn("video #", info)
        self.assertIn("VP8", info)
        ends = last_times(take)
        print(f"stream ends: audio {ends['audio']:.4f} s, video {ends['video']:.4f} s")
        self.assertGreater(ends["audio"], 2.5, ends)
        self.assertLess(abs(ends["audio"] - ends["video"]), 1 / 30, f"the streams' ends, s: {ends}")

    def test_the_documented_stream_reaches_a_receiver_on_loopback_with_no_gap(self):
        port = str(free_udp_port())
        receive_line = pipeline_with(["udpsrc", "rtpL24depay"])
        send_line = pipeline_with(["qzaudiosrc", "rtpL24pay", "udpsink"])
        # The receiver as documented, writing what it gets instead of playing it.
        receiver = self.launch("gst-launch-1.0 -e " + receive_line[len("gst-launch-1.0 "):], "receiver",
                               **{"port=5004": f"port={port}",
                                  "autoaudiosink": "audio/x-raw,format=S32LE ! wavenc ! filesink location=rx.wav"})
        self.tone(9)
        time.sleep(0.5)
        sender = self.launch(send_line, "sender", **{"host=receiver.local": "host=127.0.0.1",
                                                     "port=5004": f"port={port}"})
        time.sleep(6.5)
        sender.send_signal(signal.SIGINT)
        self.finish(sender)
        self.interrupt(receiver, 0.5)
        samples, rate = soundfile.read(self.path / "rx.wav", dtype="float64")
        self.assertEqual(rate, RATE)
        self.assertGreater(len(samples), 5 * RATE, "five seconds of the tone")
        # A 1 kHz tone at 48 kHz crosses zero every 24 samples: a gap, a lost
        # or a doubled packet shifts a crossing.
        left = samples[:, 0]
        self.assertGreater(np.abs(left).max(), 0.45)
        signs = np.signbit(left)
        crossings = np.nonzero(signs[1:] != signs[:-1])[0]
        intervals = np.diff(crossings)
        self.assertTrue(set(intervals.tolist()) <= {23, 24, 25}, sorted(set(intervals.tolist())))

    def test_the_documented_synthesizer_renders_each_note_into_a_file(self):
        self.tone(8)
        line = pipeline_with(["qzmidisrc", "fluiddec", "wavenc"])
        synth = self.launch(line, "synth")
        self.interrupt(synth, 4.5)
        samples, rate = soundfile.read(self.path / "synth.wav")
        tenth = rate // 10
        peaks = np.abs(samples[: len(samples) // tenth * tenth, 0]).reshape(-1, tenth).max(axis=1)
        self.assertGreater(len(peaks), 35, "the file covers the time it ran")
        sounding = peaks > 0.005
        # qzrun's tone holds a note the first half of every second.
        onsets = np.nonzero(sounding[1:] & ~sounding[:-1])[0]
        self.assertGreaterEqual(len(onsets), 3, peaks.round(3))
        self.assertTrue(all(9 <= d <= 11 for d in np.diff(onsets)), f"a note a second: {onsets}")

    def test_num_buffers_ends_with_eos_and_the_elements_leave_no_object_alive(self):
        self.tone(4)
        env = dict(self.env, GST_TRACERS="leaks", GST_DEBUG="GST_TRACER:7")
        p = self.start(["gst-launch-1.0", "qzaudiosrc", "num-buffers=50", "blocksize=480", "!", "fakesink",
                        "qzmidisrc", "num-buffers=20", "!", "fakesink"], "eos", env=env)
        out = self.finish(p)
        self.assertIn('Got EOS from element "pipeline0"', out)
        alive = [line for line in out.splitlines() if re.search(r"object-alive, type-name=\(string\)(?!%s)", line)]
        self.assertEqual(alive, [])


def main():
    global config
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", type=pathlib.Path, required=True)
    parser.add_argument("--docs", type=pathlib.Path, required=True)
    config, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
