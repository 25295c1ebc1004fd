#!/usr/bin/python3
"""The Python package as a user installs it: the sdk component is installed
into a prefix, the package is pip-installed from its python/ folder offline
(--no-build-isolation --no-index), and what it reads is held against what
qzrun plays through the real plug-in files in another process.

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
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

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
    """pip as a user without a network runs it: no index, no isolation. The
    folder installed from is left as it was (it may be read-only)."""
    before = sorted(pathlib.Path(source).rglob("*"))
    status, out = run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index", "--no-deps",
                       "--disable-pip-version-check", "--no-cache-dir", *where, str(source)])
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
        text = log.read_text()
        published = {}
        for line in text[:text.rfind("\n") + 1].splitlines():
            frame, ns = map(int, line.split())
            published[frame] = ns
        # Capture frame k came with the block that brought the session's
        # count past right[k]: time_ns(k + 1) is when the index reached it.
        # Judged against the log's own line (its jitter measured in it) and
        # the clock's own uncertainty.
        frames = sorted(f for f in published if f >= len(right) - begin - 10 * session.rate)
        points = [(f, published[f]) for f in frames]
        n = len(points)
        mf = sum(f for f, _ in points) / n
        mt = sum(t for _, t in points) / n
        slope = sum((f - mf) * (t - mt) for f, t in points) / sum((f - mf) ** 2 for f, _ in points)
        residuals = sorted(abs(t - (mt + slope * (f - mf))) for f, t in points)
        jitter = residuals[int(0.99 * (n - 1))]
        log_ppm = (1e9 / slope / session.rate - 1) * 1e6
        self.assertLess(abs(clock.ppm - log_ppm), 4 * clock.ppm_uncertainty + 1, (clock, log_ppm))
        errors = []
        # The last 5 s: the anchor's error and the slope's over as long.
        start = len(right) - 5 * session.rate
        start += (63 - int(right[start])) % 64  # the last frame of a 64-frame block
        for k in range(start, len(right), 64):
            end = int(right[k]) + 1
            if end in published:
                errors.append(abs(clock.time_ns(k + 1) - published[end]))
        self.assertGreater(len(errors), 100)
        errors.sort()
        p99 = errors[int(0.99 * (len(errors) - 1))]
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

    def test_pip_installs_offline_into_a_venv_with_its_own_copy_of_the_library(self):
        # An SDK unpacked somewhere, installed from, then deleted: the
        # package keeps working.
        sdk = self.work / "unpacked-sdk"
        install_sdk(sdk)
        venv = self.work / "venv"
        status, out = run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)])
        self.assertEqual(status, 0, out)
        python = venv / "bin" / "python"
        pip_install(sdk / "python", python=str(python))
        shutil.rmtree(sdk)
        found = self.probe(python=str(python))
        self.assertTrue(found["file"].startswith(str(venv)), found)
        self.assertTrue(found["library"].startswith(str(venv)), found)
        self.assertTrue(pathlib.Path(found["library"]).name.startswith("libquazelle_reader.so."))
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
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
