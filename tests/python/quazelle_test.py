#!/usr/bin/python3
"""The Python package as a user installs it: the sdk component is installed
into a prefix, the package is pip-installed from its python/ folder offline
(--no-index: its own build backend needs nothing to be fetched), and what it
reads is held against what qzrun plays through the real plug-in files in
another process.

The sessions play a 1 kHz sine on the left and each frame's session number on
the right, so that the right channel says which session frame every captured
frame is, and notes on two ports every 20 blocks.

--no-numpy makes NumPy unimportable before the package is imported, so that
the same cases run on its array('f') path.

Usage: quazelle_test.py --build DIR --source DIR [--no-numpy] [unittest arguments]
"""
import argparse
import glob
import math
import mmap
import os
import pathlib
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

config = None
quazelle = None  # the installed package, imported by setUpModule
installed = None  # the prefix and the package's folder
cc = None  # the demo's session readers (demo/check_capture.py)

AMPLITUDE = 0.25
SESSION = """
sample_rate {rate}
block {block}
duration {seconds}
left sine 1000 {amplitude}
right frame_index
port 1
port 4
{midi}
"""
MESSAGE_EVERY_BLOCKS = 20


def midi_lines(rate, block, seconds):
    """A note on port 1 and a controller on port 4, in turn, every 20 blocks."""
    lines, step = [], MESSAGE_EVERY_BLOCKS * block
    for i, frame in enumerate(range(step, int(rate * seconds) - step, step)):
        if i % 2 == 0:
            lines.append(f"midi {frame} 1 91 {30 + i % 60:02X} {1 + i % 126:02X}")
        else:
            lines.append(f"midi {frame} 4 B5 0A {i % 128:02X}")
    return "\n".join(lines)


def run(command, env=None, timeout=120, cwd=None):
    done = subprocess.run(command, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, timeout=timeout)
    return done.returncode, done.stdout


def clean_env(**extra):
    """The environment without any hint where the library is, so that only
    the package's own lookup can find it."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("QUAZELLE_READER_LIBRARY", "LD_LIBRARY_PATH", "PYTHONPATH")}
    env.update(extra)
    return env


def install_sdk(prefix):
    status, out = run([config.cmake, "--install", str(config.build), "--component", "sdk", "--prefix", str(prefix)])
    if status != 0:
        raise AssertionError(f"cmake --install failed:\n{out}")


def pip_install(source, *where, python=sys.executable):
    """pip as a user without a network runs it: no index, and no local
    folder of wheels to fall back on (PIP_* settings of this machine are
    dropped). The folder installed from is left as it was (it may be
    read-only)."""
    before = sorted(pathlib.Path(source).rglob("*"))
    env = {k: v for k, v in os.environ.items() if not k.startswith("PIP_")}
    status, out = run([python, "-m", "pip", "install", "--no-index", "--no-deps", "--disable-pip-version-check",
                       "--no-cache-dir", *where, str(source)], env=env)
    if status != 0:
        raise AssertionError(f"pip install failed:\n{out}")
    after = sorted(pathlib.Path(source).rglob("*"))
    if after != before:
        raise AssertionError(f"pip install wrote into {source}: {sorted(set(after) - set(before))}")


def project_version():
    """project(VERSION), read here on its own."""
    text = (config.source / "CMakeLists.txt").read_text()
    return re.search(r"project\(\w+ VERSION ([0-9.]+)", text)[1]


def header_version():
    text = (config.source / "consumer/include/quazelle/reader.h").read_text()
    return ".".join(re.search(rf"#define QZR_VERSION_{part} (\d+)", text)[1] for part in ("MAJOR", "MINOR", "PATCH"))


def setUpModule():
    global quazelle, installed
    work = pathlib.Path(tempfile.mkdtemp(prefix="qz-python-"))
    unittest.addModuleCleanup(shutil.rmtree, work, ignore_errors=True)
    prefix = work / "sdk"
    install_sdk(prefix)
    pip_install(prefix / "python", "--target", str(work / "site"))
    if config.no_numpy:
        sys.modules["numpy"] = None  # import numpy now raises ImportError
    for name in ("QUAZELLE_READER_LIBRARY", "QUAZELLE_NUMPY"):
        os.environ.pop(name, None)
    sys.path.insert(0, str(work / "site"))
    import quazelle as package
    quazelle = package
    installed = {"work": work, "prefix": prefix, "package": work / "site" / "quazelle"}


class Session:
    """A session file and the qzrun that plays it, in a section namespace of
    the case's own."""

    def __init__(self, case, rate=48000, block=64, seconds=20):
        self.dir = tempfile.TemporaryDirectory(prefix="qz-python-session-")
        self.path = pathlib.Path(self.dir.name)
        self.name = f"python{os.getpid()}-{case}"
        self.rate = rate
        self.file = self.path / "session.txt"
        self.file.write_text(SESSION.format(rate=rate, block=block, seconds=seconds, amplitude=AMPLITUDE,
                                            midi=midi_lines(rate, block, seconds)))
        self.played = cc.played_messages(cc.parse_session(self.file))
        self.runner = None
        self.log = None
        os.environ["QZ_SESSION"] = self.name  # the library reads it in this process

    def play(self, *options):
        self.log = open(self.path / "qzrun.log", "w+")
        self.runner = subprocess.Popen([str(config.build / "bin" / "qzrun"), *options, str(self.file)],
                                       env=dict(os.environ, QZ_SESSION=self.name),
                                       stdout=self.log, stderr=subprocess.STDOUT)
        return self

    def close(self):
        if self.runner is not None and self.runner.poll() is None:
            self.runner.kill()
            self.runner.wait()
        if self.log is not None:
            self.log.close()
        for name in glob.glob(glob.escape(f"/dev/shm/qz-u{os.getuid()}-{self.name}-") + "*"):
            os.remove(name)
        self.dir.cleanup()


class RegionWriter:
    """The owners' side of the protocol, written straight into a session's
    two regions (their POSIX objects), for states a played session cannot
    give exactly. Ring frames stay as they are; only the header words and
    the MIDI slots that the cases need are written."""

    AUDIO_MAGIC = 0x515A4D41494E3031
    SAMPLE_RATE, WRITE_INDEX, HEARTBEAT, CAPTURE_DEADLINE, OWNER_TOKEN = 0x08, 0x10, 0x18, 0x20, 0x28
    NEXT_SEQUENCE, MIDI_RING, SLOT_BYTES, RING_SLOTS = 0x08, 0x60, 32, 0x40000

    def __init__(self, session):
        self.files = [open(f"/dev/shm/qz-u{os.geteuid()}-{session.name}-LirroQuazelle{kind}V1", "r+b")
                      for kind in ("Main", "Midi")]
        self.audio, self.midi = (mmap.mmap(f.fileno(), 0) for f in self.files)

    def close(self):
        for view in (self.audio, self.midi):
            view.close()
        for f in self.files:
            f.close()

    def word(self, view, offset, value=None):
        if value is not None:
            struct.pack_into("<Q", view, offset, value)
        return struct.unpack_from("<Q", view, offset)[0]

    def claim(self, token, rate=48000):
        """A qzmain~ taking the region: its stream starts at frame 0."""
        self.word(self.audio, self.OWNER_TOKEN, token)
        self.word(self.audio, self.WRITE_INDEX, 0)
        self.word(self.audio, self.SAMPLE_RATE, rate)
        self.word(self.audio, 0, self.AUDIO_MAGIC)
        self.word(self.audio, self.HEARTBEAT, quazelle.library().qzr_tick_ms())

    def write(self, frames):
        self.word(self.audio, self.WRITE_INDEX, self.word(self.audio, self.WRITE_INDEX) + frames)

    def deadline(self, tick):
        self.word(self.audio, self.CAPTURE_DEADLINE, tick)

    def post(self, owner, position, port, status, data1, data2):
        s = self.word(self.midi, self.NEXT_SEQUENCE)
        self.word(self.midi, self.NEXT_SEQUENCE, s + 1)
        slot = self.MIDI_RING + (s % self.RING_SLOTS) * self.SLOT_BYTES
        self.word(self.midi, slot + 8, owner)
        self.word(self.midi, slot + 16, position)
        struct.pack_into("<I", self.midi, slot + 24, port << 24 | status << 16 | data1 << 8 | data2)
        self.word(self.midi, slot, s + 1)  # committed last


def whole_lines(path):
    """The lines of a file that another process may still be writing: up to
    its last line end, so that a line being written is not read half."""
    text = path.read_text()
    return text[:text.rfind("\n") + 1].splitlines()


def channels(audio):
    """(left, right) as lists, from either kind of result."""
    if quazelle.HAVE_NUMPY:
        return audio[:, 0].tolist(), audio[:, 1].tolist()
    return audio[0::2].tolist(), audio[1::2].tolist()


def frame_count(audio):
    return len(audio) if quazelle.HAVE_NUMPY else len(audio) // 2


class Case(unittest.TestCase):
    def start(self, play=True, name=None, **kwargs):
        session = Session(name or self.id().split(".")[-1], **kwargs)
        self.addCleanup(session.close)
        self.session = session.play() if play else session
        return self.session

    def check_result_kind(self, audio):
        if quazelle.HAVE_NUMPY:
            import numpy
            self.assertIsInstance(audio, numpy.ndarray)
            self.assertEqual((audio.dtype, audio.shape[1:]), (numpy.float32, (2,)))
        else:
            import array
            self.assertIsInstance(audio, array.array)
            self.assertEqual(audio.typecode, "f")

    def check_left_is_the_sine(self, left, right):
        for l, r in zip(left, right):
            self.assertAlmostEqual(l, AMPLITUDE * math.sin(2 * math.pi * 1000 * r / self.session.rate), delta=1e-5)

    def check_events(self, first, frames, events):
        """Every event played inside the run, at its capture frame; those at
        the run's first frame may have been sent before capture opened."""
        placed = [(first + e.frame, e.port, e.status, e.data1, e.data2) for e in events if e.frame < frames]
        played = [p for p in self.session.played if first <= p[0] < first + frames]
        self.assertGreater(len(played), 3, "too few events in the run to prove anything")
        self.assertEqual([p for p in placed if p[0] > first], [p for p in played if p[0] > first])
        at_start = [p for p in played if p[0] == first]
        placed_at_start = [p for p in placed if p[0] == first]
        self.assertEqual(placed_at_start, at_start[len(at_start) - len(placed_at_start):])


class ReadTest(Case):
    def test_reads_exact_frames_in_turn_with_the_events_on_their_frames(self):
        session = self.start()
        with quazelle.Bridge() as b:
            owner = b.wait_for_owner(timeout=10.0)
            self.assertNotEqual(owner, 0)
            with b.capture():
                # Requests of several sizes, one after the other, make one
                # unbroken timeline.
                parts = [b.read_audio(frames=n, timeout=5.0) for n in (1, 4799, 24000, 19200)]
                events = b.read_midi()
                info = b.status()
            after = b.status()
        for audio in parts:
            self.check_result_kind(audio)
        left, right = [], []
        for audio in parts:
            l, r = channels(audio)
            left += l
            right += r
        self.assertEqual(len(right), 48000)
        first = int(right[0])
        self.assertEqual(right, [float(first + k) for k in range(48000)], "frames lost, repeated or out of order")
        self.check_left_is_the_sine(left, right)
        self.assertTrue(all(isinstance(e, quazelle.MidiEvent) for e in events))
        self.check_events(first, 48000, events)
        self.assertEqual((info["owner"], info["following"], info["accepted_owner"]), (owner, owner, owner))
        self.assertEqual((info["owner_live"], info["capturing"], info["capture_open"]), (True, True, True))
        self.assertEqual((info["sample_rate"], info["position"], info["frames_lost"]), (session.rate, 48000, 0))
        # The stream counts the frames written while capture was open; the
        # owner's total, every frame it processed, as the session does.
        self.assertGreaterEqual(info["write_index"], 48000)
        self.assertGreaterEqual(info["frame_total"], first + 48000)
        self.assertEqual(info["midi_ports"][:4], [1, 0, 0, 1])
        self.assertEqual((info["events"], info["events_overwritten"], info["events_skipped"]), (len(events), 0, 0))
        # Leaving capture() closed the capture this bridge held open.
        self.assertEqual((after["capturing"], after["capture_open"]), (False, False))

    def test_audio_midi_and_status_read_from_three_threads_stay_exact(self):
        import threading
        self.start()
        parts, events, problems = [], [], []
        with quazelle.Bridge() as b:
            b.wait_for_owner(timeout=10.0)
            with b.capture():
                done = threading.Event()

                def audio():
                    try:
                        parts.extend(b.read_audio(frames=4800, timeout=5.0) for _ in range(10))
                    finally:
                        done.set()

                def midi_and_status():
                    while not done.is_set():
                        try:
                            events.extend(b.read_midi())
                            b.status()
                        except quazelle.Error as e:
                            problems.append(e)
                        time.sleep(0.001)

                threads = [threading.Thread(target=audio), threading.Thread(target=midi_and_status),
                           threading.Thread(target=midi_and_status)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join(timeout=30)
                events.extend(b.read_midi())
        self.assertEqual(problems, [])
        right = [r for part in parts for r in channels(part)[1]]
        self.assertEqual(len(right), 48000)
        first = int(right[0])
        self.assertEqual(right, [float(first + k) for k in range(48000)])
        self.check_events(first, 48000, sorted(events))

    def test_a_timeout_returns_the_frames_that_came_and_nothing_is_lost_by_it(self):
        session = self.start(seconds=3)
        with quazelle.Bridge() as b:
            b.wait_for_owner(timeout=10.0)
            with b.capture():
                now = b.read_audio(frames=0, timeout=0)
                self.assertEqual(frame_count(now), 0)
                # More than the session plays: the read ends at the timeout.
                audio = b.read_audio(frames=10 * session.rate, timeout=4.0)
                more = b.read_audio(frames=10, timeout=0.2)
                info = b.status()
        n = frame_count(audio)
        self.assertGreater(n, session.rate)
        self.assertLess(n, 3 * session.rate + 1)
        right = channels(audio)[1]
        self.assertEqual(right, [right[0] + k for k in range(n)])
        self.assertEqual(frame_count(more), 0)
        self.assertEqual((info["position"], info["frames_lost"], info["owner_live"]), (n, 0, False))

    def test_reading_more_than_a_lap_behind_returns_the_lost_frames_as_silence(self):
        # Requests larger than the loss, and smaller (the silence then spans
        # several requests and the frames read behind it wait for the next).
        for chunk in (900000, 50000):
            with self.subTest(chunk=chunk):
                try:
                    self.check_a_lap_behind(chunk)
                finally:
                    self.doCleanups()

    def check_a_lap_behind(self, chunk):
        # At 192 kHz the ring's 524,288 frames last 2.7 s: the reader is
        # lapped while the keep-open thread holds capture open.
        session = self.start(rate=192000, block=256, seconds=12, name=f"lap{chunk}")
        with quazelle.Bridge() as b:
            b.wait_for_owner(timeout=10.0)
            with b.capture():
                head = b.read_audio(frames=1000, timeout=5.0)
                time.sleep(4.0)
                tail = [b.read_audio(frames=chunk, timeout=5.0)]
                while frame_count(tail[-1]) == chunk and sum(map(frame_count, tail)) < 900000:
                    tail.append(b.read_audio(frames=chunk, timeout=5.0))
                events = b.read_midi()
                info = b.status()
        left, right = channels(head)
        for part in tail:
            l, r = channels(part)
            left += l
            right += r
        self.assertGreaterEqual(len(right), 901000, "the audio stopped")
        first = int(right[0])
        lost = info["frames_lost"]
        self.assertGreater(lost, 4.0 * session.rate - 524288 - 1000)
        self.assertEqual(info["position"], len(right))
        # The timeline is kept: silence stands where frames were lost, and
        # every other frame is the one played there.
        silent = range(1000, 1000 + lost)
        self.assertEqual(set(left[k] for k in silent) | set(right[k] for k in silent), {0.0})
        self.assertEqual(right[:1000], [float(first + k) for k in range(1000)])
        resumed = 1000 + lost
        self.assertEqual(right[resumed:], [float(first + k) for k in range(resumed, len(right))])
        self.check_left_is_the_sine(left[resumed:resumed + 2000], right[resumed:resumed + 2000])
        # The MIDI ring was not lapped: every event stands on its frame.
        self.check_events(first, len(right), events)


class ClockTest(Case):
    def test_the_clock_places_capture_frames_where_qzrun_published_them_after_an_owner_change(self):
        # A first owner plays a tone for two seconds and releases; then qzrun
        # paces the session's blocks as a device 250 ppm fast would, and
        # logs the system time at which it published each block; the right
        # channel says which session frame each capture frame is. The clock
        # describes the second stream, on the capture's timeline.
        session = self.start(play=False, seconds=20)
        log = session.path / "timing.log"
        with quazelle.Bridge() as b:
            first = subprocess.Popen([str(config.build / "bin" / "qzrun"), "--tone", "440", "--seconds", "2"],
                                     env=dict(os.environ, QZ_SESSION=session.name), stdout=subprocess.DEVNULL)
            self.addCleanup(first.wait)
            b.wait_for_owner(timeout=10.0)
            with b.capture():
                before = b.read_audio(frames=session.rate, timeout=10.0)
                self.assertEqual(first.wait(timeout=30), 0)
                session.play("--rate-ppm", "250", "--timing-log", str(log))
                # The first stream's last frames, then 12 s of the second.
                audio = b.read_audio(frames=int(13.5 * session.rate), timeout=30.0)
                clock = b.clock()
        self.assertIsInstance(clock, quazelle.Clock)
        self.assertTrue(clock.valid)
        self.assertGreaterEqual(clock.resets, 1, "the owner changed")
        self.assertEqual(clock.nominal_rate, session.rate)
        self.assertLess(abs(quazelle.clock_ns() - time.monotonic_ns()), 10_000_000, "the same clock as Python's")
        _, right = channels(audio)
        right = [None] * frame_count(before) + right
        # The second stream begins where the right channel starts counting
        # (qzrun's frames, from the first block capture took; the tone's
        # right channel is a sine, never a run of whole numbers).
        begin = next(k for k in range(frame_count(before), len(right) - 2)
                     if right[k] == int(right[k]) and right[k + 1] == right[k] + 1 and right[k + 2] == right[k] + 2)
        self.assertGreaterEqual(begin, session.rate, "the tone came first")
        # The newest frame seen is the anchor: the last read's, or a few
        # blocks that came while it was being read.
        self.assertGreaterEqual(clock.anchor_frame, len(right))
        self.assertLessEqual(clock.anchor_frame, len(right) + 40 * 64)
        # qzrun's log: its last line may still be on its way (stop at the
        # last whole one).
        published = {}
        for line in whole_lines(log):
            frame, ns = map(int, line.split())
            published[frame] = ns
        # Capture frame k came with the block that brought the session's
        # count past right[k]: time_ns(k + 1) is when the index reached it.
        # Judged against the log's own line (its jitter measured in it) and
        # the clock's own uncertainty.
        # The session frame of the anchor: the clock's window ends there.
        last = int(right[-1]) + 1 + clock.anchor_frame - len(right)
        line = timing_log.LogLine(list(published.items()), last - 10 * session.rate, last, session.rate)
        self.assertLessEqual(line.ppm_off(clock.ppm, 250), 4 * (clock.ppm_uncertainty ** 2 + line.ppm_sd ** 2) ** 0.5,
                             (clock, line.ppm()))
        log_ppm = line.ppm()
        errors = []
        scatter = []  # of the same publishes from the log's line: qzrun's own lateness
        # The last 5 s: the anchor's error and the slope's over as long.
        start = len(right) - 5 * session.rate
        start += (63 - int(right[start])) % 64  # the last frame of a 64-frame block
        for k in range(start, len(right), 64):
            end = int(right[k]) + 1
            if end in published:
                errors.append(abs(clock.time_ns(k + 1) - published[end]))
                scatter.append(abs(published[end] - line.at(end)))
        self.assertGreater(len(errors), 100)
        p99 = timing_log.percentile(errors, 0.99)
        # A frame's error is at most the clock's off the log's line plus that
        # publish's own off it; judged by the scatter of these very blocks (a
        # load that came in the last seconds scatters them more than the
        # window's as a whole).
        jitter = timing_log.percentile(scatter, 0.99) + line.spread(last - 10 * session.rate, last, 250)
        print(f"clock {clock.ppm:+.2f} ± {clock.ppm_uncertainty:.2f} ppm (log {log_ppm:+.2f}), time sd "
              f"{clock.time_uncertainty_ns / 1e3:.1f} us; frame time error p99 {p99 / 1e3:.1f} us, log jitter p99 "
              f"{jitter / 1e3:.1f} us")
        stated = clock.time_uncertainty_ns + clock.ppm_uncertainty * 1e-6 * 5e9
        self.assertLess(p99, jitter + 4 * stated, "p99 of the frame times' error, ns")
        self.assertEqual(clock.frame_at(clock.time_ns(12345)), 12345)

    def test_time_and_frame_round_trip_exactly_at_every_rate(self):
        for rate in (44100, 48000, 384000, 768000):
            for ppm in (-300.0, 0.0, 37.0):
                clock = quazelle.Clock(True, 0, 1, rate, 100, 10.0, rate * (1 + ppm * 1e-6), ppm, 0.5,
                                       480000, 10_000_000_000, 1e9 / (rate * (1 + ppm * 1e-6)), 10.0)
                for frame in list(range(0, 3000)) + list(range(479000, 481000)) + [10**9, 10**12]:
                    self.assertEqual(clock.frame_at(clock.time_ns(frame)), frame, (rate, ppm, frame))
                t = clock.time_ns(480010)
                self.assertEqual(clock.frame_at(t - 1), 480009)
                self.assertEqual(clock.frame_at(clock.time_ns(0) - 10**9), 0, "before the capture's frame 0")


class OwnerTest(Case):
    def test_no_owner_within_the_timeout_raises_timeout(self):
        self.start(play=False)
        with quazelle.Bridge() as b:
            started = time.monotonic()
            with self.assertRaises(quazelle.Timeout) as raised:
                b.wait_for_owner(timeout=0.3)
            self.assertGreaterEqual(time.monotonic() - started, 0.3)
            self.assertLess(time.monotonic() - started, 5)
            self.assertIsInstance(raised.exception, quazelle.Error)
            self.assertIsInstance(raised.exception, TimeoutError)
            self.assertIn("no live audio owner", str(raised.exception))
            info = b.status()
            self.assertEqual((info["owner"], info["owner_live"], info["capturing"]), (0, False, False))

    def test_an_owner_that_stopped_is_no_longer_live(self):
        session = self.start(seconds=1)
        with quazelle.Bridge() as b:
            owner = b.wait_for_owner(timeout=10.0)
            session.runner.wait(timeout=30)
            # qzrun's end releases the region or leaves a heartbeat that ages:
            # either way it stops being live within the staleness limit.
            time.sleep(quazelle.OWNER_STALE_MS / 1000 + 0.2)
            self.assertFalse(b.status()["owner_live"])
            self.assertNotEqual(owner, 0)
            with self.assertRaises(quazelle.Timeout):
                b.wait_for_owner(timeout=0.1)


class ErrorTest(Case):
    def test_regions_that_do_not_exist_raise_the_librarys_status_and_message(self):
        self.start(play=False)
        lib = quazelle.library()
        with self.assertRaises(quazelle.Error) as raised:
            quazelle.Bridge(create=False)
        e = raised.exception
        self.assertEqual(e.status, 2)  # QZR_REGION_ABSENT
        self.assertEqual(e.message, lib.qzr_status_message(2).decode())
        self.assertTrue(e.detail, "the library's detail names the region")
        self.assertIn(e.message, str(e))
        self.assertIn(e.detail, str(e))

    def test_misuse_is_refused_with_a_clear_error(self):
        self.start(play=False)
        b = quazelle.Bridge()
        with b.capture():
            with self.assertRaisesRegex(quazelle.Error, "already open"):
                b.capture()
        with self.assertRaises(ValueError):
            b.read_audio(frames=-1)
        b.close()
        b.close()  # again: nothing happens
        for call in (lambda: b.read_audio(1, timeout=0), b.read_midi, b.status, b.capture,
                     lambda: b.wait_for_owner(timeout=0)):
            with self.assertRaisesRegex(quazelle.Error, "closed"):
                call()

    def test_under_x_faulthandler_a_truncated_region_is_an_error_and_enabled_later_it_is_fatal(self):
        """The library survives a region cut short under it by handling SIGBUS
        for its views; Python's faulthandler, enabled before the library
        loads, gets the faults that are not the library's. Enabled after the
        first Bridge() it stands in front of the library's handler: the
        known limit the README states."""
        session = self.start(play=False)
        site = str(pathlib.Path(quazelle.__file__).resolve().parent.parent)
        region = f"/dev/shm/qz-u{os.geteuid()}-{session.name}-LirroQuazelleMainV1"
        script = ("import faulthandler, os, sys, quazelle\n"
                  "b = quazelle.Bridge()\n"
                  "if sys.argv[2] == 'later': faulthandler.enable()\n"
                  "os.truncate(sys.argv[1], 0)\n"
                  "try:\n"
                  "    b.status()\n"
                  "except quazelle.Error as e:\n"
                  "    print('status', e.status)\n")
        env = clean_env(PYTHONPATH=site, QZ_SESSION=session.name)
        for options, when, survives in ((["-X", "faulthandler"], "before", True), ([], "later", False)):
            with self.subTest(options=options, when=when):
                status, out = run([sys.executable, *options, "-c", script, region, when], env=env)
                if survives:
                    self.assertEqual((status, out.strip()), (0, "status 3"))
                else:
                    self.assertNotEqual(status, 0, out)
                    self.assertIn("Fatal Python error: Bus error", out)

    def test_closing_the_bridge_inside_capture_closes_capture_first(self):
        self.start()
        with quazelle.Bridge() as watcher:
            b = quazelle.Bridge()
            b.wait_for_owner(timeout=10.0)
            capture = b.capture()
            self.assertTrue(watcher.status()["capture_open"])
            b.close()
            self.assertFalse(watcher.status()["capture_open"])
            capture.close()  # the with block's end after that: nothing left to do


class StateTest(Case):
    """The bridge's judgements of states written straight into the regions."""

    def writer(self):
        writer = RegionWriter(self.session)
        self.addCleanup(writer.close)
        return writer

    def test_status_shows_capture_open_over_the_whole_window_both_ends_included(self):
        self.start(play=False)
        with quazelle.Bridge() as b:
            w = self.writer()
            now = 50_000_000  # the tick status() reads, held still
            with mock.patch.object(quazelle.library(), "qzr_tick_ms", lambda: now):
                for deadline, is_open in ((0, False), (now - 1, False), (now, True), (now + 1000, True),
                                          (now + quazelle.CAPTURE_WINDOW_MS, True),
                                          (now + quazelle.CAPTURE_WINDOW_MS + 1, False)):
                    w.deadline(deadline)
                    self.assertEqual(b.status()["capture_open"], is_open, deadline - now)

    def test_an_event_on_the_first_frame_of_a_stream_segment_is_placed_inside_it(self):
        self.start(play=False)
        with quazelle.Bridge() as b:
            w = self.writer()
            w.claim(0xA1)
            w.write(100)
            with b.capture():
                # Capture frame 0 is frame 100 of A's stream; after the
                # change, capture frame 50 is frame 0 of B's.
                w.post(0xA1, 100, 1, 0x90, 60, 100)
                w.write(50)
                self.assertEqual(frame_count(b.read_audio(50, timeout=5.0)), 50)
                w.claim(0xB1)
                w.post(0xB1, 0, 2, 0x80, 60, 0)
                w.write(10)
                self.assertEqual(frame_count(b.read_audio(10, timeout=5.0)), 10)
                events = b.read_midi()
                info = b.status()
        self.assertEqual(events, [quazelle.MidiEvent(0, 1, 0x90, 60, 100), quazelle.MidiEvent(50, 2, 0x80, 60, 0)])
        self.assertEqual((info["owner_changes"], info["events_outside"]), (1, 0))

    def test_a_region_no_plug_in_wrote_raises_its_status_and_nothing_is_counted_or_handed_out(self):
        self.start(play=False)
        with quazelle.Bridge() as b:
            w = self.writer()
            w.claim(0xA1)
            with b.capture():
                w.write(100)
                self.assertEqual(frame_count(b.read_audio(100, timeout=5.0)), 100)
                # An index 2^36 frames on, a day's worth at any rate: no
                # owner wrote it, and it is not 2^36 frames of silence.
                w.write(1 << 36)
                with self.assertRaises(quazelle.Error) as raised:
                    b.read_audio(10, timeout=0.5)
                self.assertEqual(raised.exception.status, 6)  # QZR_REGION_INVALID
                self.assertIn("write index", str(raised.exception))
                info = b.status()
                self.assertEqual((info["position"], info["frames_lost"], info["owner_changes"]), (100, 0, 0))
                # Back where an owner can have put it: the timeline goes on.
                w.word(w.audio, w.WRITE_INDEX, 110)
                self.assertEqual(frame_count(b.read_audio(10, timeout=5.0)), 10)
                # An event on port 0, which no qzmidi has: dropped and counted.
                w.post(0xA1, 105, 0, 0x90, 60, 100)
                w.post(0xA1, 106, 1, 0x90, 61, 100)
                events = b.read_midi()
                info = b.status()
        self.assertEqual(events, [quazelle.MidiEvent(106, 1, 0x90, 61, 100)])
        self.assertEqual((info["position"], info["frames_lost"], info["events_rejected"]), (110, 0, 1))

    def test_a_read_audio_that_fails_keeps_the_frames_it_had_taken_for_the_next_call(self):
        self.start(play=False)
        lib = quazelle.library()
        real_read = lib.qzr_audio_reader_read
        for status in (3, 6):  # QZR_REGION_UNAVAILABLE, QZR_REGION_INVALID
            with self.subTest(status=status), quazelle.Bridge() as b:
                w = self.writer()
                w.claim(0xA1)
                with b.capture():
                    w.write(300)
                    calls = []

                    def failing_second(*args):
                        calls.append(args)
                        return real_read(*args) if len(calls) == 1 else status

                    # The first library read takes all 300 frames; the
                    # second, for the rest of the 400 asked for, fails.
                    with mock.patch.object(lib, "qzr_audio_reader_read", failing_second):
                        with self.assertRaises(quazelle.Error) as raised:
                            b.read_audio(400, timeout=5.0)
                    self.assertEqual(raised.exception.status, status)
                    self.assertEqual(b.status()["position"], 0)
                    audio = b.read_audio(300, timeout=0)
                    info = b.status()
                self.assertEqual(frame_count(audio), 300, "the frames taken before the error come next")
                self.assertEqual((info["position"], info["frames_lost"]), (300, 0))

    def test_a_failure_of_the_keep_open_thread_surfaces_in_the_next_read_audio(self):
        session = self.start(play=False)
        with quazelle.Bridge() as b:
            self.writer().claim(0xA1)
            capture = b.capture()
            # Keeping capture open reads and writes the owner it accepts in
            # the MIDI region, which another process now cuts short; the
            # audio region, all that reading audio touches, stays whole.
            os.truncate(f"/dev/shm/qz-u{os.geteuid()}-{session.name}-LirroQuazelleMidiV1", 0)
            give_up = time.monotonic() + 10
            while capture.error is None and time.monotonic() < give_up:
                time.sleep(0.01)
            self.assertIsNotNone(capture.error, "keeping capture open went on")
            with self.assertRaises(quazelle.Error) as raised:
                b.read_audio(1, timeout=0.5)
            self.assertEqual(raised.exception.status, 3)  # QZR_REGION_UNAVAILABLE
            self.assertIn("keeping capture open", str(raised.exception))
            with self.assertRaises(quazelle.Error):
                capture.close()  # the region is still cut short


class InstallTest(unittest.TestCase):
    """Where the installed package finds the library, in separate
    interpreters with no hint in their environment."""

    PROBE = ("import json, quazelle; print(json.dumps({'file': quazelle.__file__, 'library': quazelle.library().path,"
             " 'version': quazelle.__version__, 'library_version': quazelle.library_version()}))")

    def probe(self, python=sys.executable, **env):
        status, out = run([python, "-c", self.PROBE], env=clean_env(**env), cwd="/")
        self.assertEqual(status, 0, out)
        import json
        return json.loads(out.splitlines()[-1])

    def setUp(self):
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="qz-python-install-"))
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)

    def check_versions(self, found):
        self.assertEqual(found["version"], project_version())
        self.assertEqual(found["library_version"], header_version())

    def test_pip_installs_offline_into_a_bare_venv_with_its_own_copy_of_the_library(self):
        # An SDK unpacked somewhere, installed from into a venv that sees
        # nothing of the system's packages (no setuptools, no wheel), then
        # deleted: the package keeps working.
        sdk = self.work / "unpacked-sdk"
        install_sdk(sdk)
        venv = self.work / "venv"
        status, out = run(["/usr/bin/python3", "-m", "venv", str(venv)])
        self.assertEqual(status, 0, out)
        python = venv / "bin" / "python"
        pip_install(sdk / "python", python=str(python))
        shutil.rmtree(sdk)
        found = self.probe(python=str(python))
        self.assertTrue(found["file"].startswith(str(venv)), found)
        self.assertTrue(found["library"].startswith(str(venv)), found)
        self.assertEqual(pathlib.Path(found["library"]).name, "libquazelle_reader.so.1")
        typed = list(venv.glob("lib/python3*/site-packages/quazelle/py.typed"))
        self.assertEqual(len(typed), 1, "the installed package says it carries type hints")
        self.check_versions(found)

    def test_used_in_place_from_the_sdk_it_loads_the_sdks_library(self):
        found = self.probe(PYTHONPATH=str(installed["prefix"] / "python"))
        self.assertEqual(pathlib.Path(found["file"]).parent, installed["prefix"] / "python" / "quazelle")
        self.assertEqual(pathlib.Path(found["library"]), installed["prefix"] / "lib" / "libquazelle_reader.so.1")
        self.check_versions(found)

    def test_installed_from_the_source_tree_it_takes_the_library_named_or_says_where_to_name_it(self):
        site = self.work / "site"
        pip_install(config.source / "python", "--target", str(site))
        self.assertFalse((site / "quazelle" / "_lib").exists())
        library = installed["prefix"] / "lib" / "libquazelle_reader.so.1"
        found = self.probe(PYTHONPATH=str(site), QUAZELLE_READER_LIBRARY=str(library))
        self.assertEqual(found["library"], str(library))
        self.check_versions(found)
        # Nothing named and nothing on the loader's path: the error says how.
        status, out = run([sys.executable, "-c", self.PROBE], env=clean_env(PYTHONPATH=str(site)), cwd="/")
        self.assertNotEqual(status, 0)
        self.assertIn("cannot load the reader library", out)
        self.assertIn("QUAZELLE_READER_LIBRARY", out)

    def test_the_library_named_in_the_environment_wins_and_a_wrong_name_is_an_error(self):
        site = installed["package"].parent  # holds its own copy of the library
        status, out = run([sys.executable, "-c", self.PROBE],
                          env=clean_env(PYTHONPATH=str(site), QUAZELLE_READER_LIBRARY=str(self.work / "nothing.so")),
                          cwd="/")
        self.assertNotEqual(status, 0)
        self.assertIn("cannot load the reader library", out)
        self.assertIn(str(self.work / "nothing.so"), out)
        found = self.probe(PYTHONPATH=str(site))
        self.assertEqual(pathlib.Path(found["library"]), installed["package"] / "_lib" / "libquazelle_reader.so.1")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", type=pathlib.Path, required=True, help="the build folder (to install from)")
    parser.add_argument("--source", type=pathlib.Path, required=True, help="the project's source folder")
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--no-numpy", action="store_true", help="run with NumPy unimportable")
    config, rest = parser.parse_known_args()
    sys.path.insert(0, str(config.source / "demo"))
    import check_capture as cc  # noqa: E402
    sys.path.insert(0, str(config.source / "tests" / "support"))
    import timing_log  # noqa: E402
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
