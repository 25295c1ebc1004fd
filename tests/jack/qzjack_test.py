#!/usr/bin/python3
"""qzjack end to end: a JACK server of the case's own (the dummy driver),
qzrun playing a tone through the real plug-in files, qzjack bridging it, and
JACK clients we did not write (jack_capture, jack_midi_dump) recording what
qzjack's ports carry. The recordings are judged by analysis (NumPy).

Usage: qzjack_test.py BIN_DIR [unittest arguments, e.g. JackTest.test_x]

Each case runs its own server under a name of its own and meets qzrun in
regions of its own (QZ_SESSION), so cases run side by side.
"""
import ctypes
import fcntl
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import numpy as np
import soundfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
BIN = None

SERVER_RATE = 48000
PERIOD = 256
TONE_HZ = 997.0
TONE_AMPLITUDE = 0.5
BLOCK_SECONDS = 0.010
# The tone's phase between two 10 ms blocks may move by no more than this
# beyond its steady advance: a third of what one frame dropped or repeated
# moves it by (2 pi 997 / 48000 = 0.13 rad at 48 kHz, 0.14 rad for a frame
# of a 44.1 kHz producer), well above what the clock estimates' trim of the
# ratio moves it by on a busy machine (up to 0.02 rad seen).
MAX_PHASE_STEP = 0.04
# The frequency is judged from this long after the tone starts, over the
# rest of the recording: the clock estimates behind the loop have gathered
# some seconds by then, and the latency wanders by some tens of
# microseconds, which over 25 s moves the tone by 2 or 3 ppm at most.
SETTLE_SECONDS = 4.0
RECORD_SECONDS = 30
FREQUENCY_PPM_TOLERANCE = 5.0
STARTUP_LOCK = pathlib.Path(tempfile.gettempdir()) / f"qzjack-test-servers-{os.geteuid()}.lock"
# JACK's registry holds at most 8 servers a machine, and frees a server's
# entry only when it ends cleanly or another server of its name starts: one
# killed (a crash, a test run killed) keeps its entry, and under names of
# their own such entries pile up until no server can start ("Too many servers
# already active"). Cases take their server's name from these few, each under
# a lock of its own held for the case's life, so that a name left behind is
# taken up again by the next case that starts a server under it.
SERVER_NAMES = 4


LIBC = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


def die_with_the_test():
    """In a child, before it runs its program: end with SIGTERM when the test
    process ends, however it ends (a timeout's SIGKILL too), so that no
    server outlives its case and keeps its slot in JACK's registry."""
    LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def real_time_prefix():
    """chrt's words for a real-time priority, if this user may have one."""
    chrt = shutil.which("chrt")
    if chrt and subprocess.run([chrt, "--fifo", "1", "true"], capture_output=True).returncode == 0:
        return [chrt, "--fifo", "1"]
    return []


REAL_TIME = real_time_prefix()


def have_jack_tools():
    return all(shutil.which(p) for p in ("jackd", "jack_capture", "jack_midi_dump", "jack_lsp", "jack_connect"))


def take_server_name():
    """One of the SERVER_NAMES and its lock: the first free one, else the
    next to come free."""
    locks = [pathlib.Path(tempfile.gettempdir()) / f"qzjack-test-server-{os.geteuid()}-{i}.lock"
             for i in range(SERVER_NAMES)]
    for i, path in enumerate(locks):
        lock = open(path, "w")
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return lock, f"qzjt{i}"
        except BlockingIOError:
            lock.close()
    i = os.getpid() % SERVER_NAMES
    lock = open(locks[i], "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    return lock, f"qzjt{i}"


class Run:
    """The processes of one case: its server, its regions, its files."""

    def __init__(self, case):
        self.dir = tempfile.TemporaryDirectory(prefix="qzjack-test-")
        self.path = pathlib.Path(self.dir.name)
        self.name_lock, self.server = take_server_name()
        self.session = f"qzjack{os.getpid()}-{case}"
        self.env = dict(os.environ, QZ_SESSION=self.session, JACK_DEFAULT_SERVER=self.server,
                        JACK_NO_AUDIO_RESERVATION="1")
        self.children = []
        self.jackd = None
        self.startup_lock = None
        self.killed = False

    def start(self, args, **kwargs):
        child = subprocess.Popen([str(a) for a in args], env=self.env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 preexec_fn=die_with_the_test, **kwargs)
        self.children.append(child)
        return child

    def new_session(self, name):
        """Regions of a session of their own from here on (the last ones'
        removed)."""
        self.remove_regions()
        self.session = f"{self.session.split('.')[0]}.{name}"
        self.env["QZ_SESSION"] = self.session

    def remove_regions(self):
        for p in pathlib.Path("/dev/shm").glob(f"qz-u{os.geteuid()}-{self.session}-*"):
            p.unlink()

    def start_server(self):
        """jackd with the dummy driver under the case's own name.

        JACK keeps one registry of servers per machine, and a server that
        starts while another's first clients are connecting can refuse its
        own first client: cases start their servers one at a time, each up to
        its first clients, under a lock of the machine's (released by
        started())."""
        self.starting()
        self.jackd = self.start(["jackd", "-n", self.server, "-d", "dummy", "-r", SERVER_RATE, "-p", PERIOD])

        def up():
            if self.jackd.poll() is not None:
                raise AssertionError(f"jackd ended with {self.jackd.returncode}: {self.jackd.communicate()}")
            return self.ports() is not None
        self.wait_for(up)

    def starting(self):
        """Takes the machine's lock for starting servers and first clients
        (started() releases it)."""
        self.startup_lock = open(STARTUP_LOCK, "w")
        fcntl.flock(self.startup_lock, fcntl.LOCK_EX)

    def started(self):
        if self.startup_lock is not None:
            self.startup_lock.close()
            self.startup_lock = None

    def ports(self):
        done = subprocess.run(["jack_lsp"], env=self.env, capture_output=True, text=True)
        return done.stdout.split() if done.returncode == 0 else None

    def wait_for(self, condition):
        """Until condition() holds: each condition raises once the process
        it waits on has ended, and ctest's timeout bounds the case."""
        while not condition():
            time.sleep(0.02)

    def wait_for_port(self, name, owner):
        """Until the server lists port `name`; `owner`, the process that makes
        it, must not end meanwhile."""
        def there():
            if owner.poll() is not None:
                out, err = owner.communicate()
                raise AssertionError(f"{name}: its program ended with {owner.returncode}: {err}")
            return name in (self.ports() or [])
        self.wait_for(there)

    def wait_for_connection(self, port, to, owner):
        """Until `port` is connected to `to`: qzjack connects once it runs."""
        def connected():
            if owner.poll() is not None:
                raise AssertionError(f"{port}: its program ended with {owner.returncode}: {owner.communicate()}")
            done = subprocess.run(["jack_lsp", "-c", port], env=self.env, capture_output=True, text=True)
            return to in done.stdout.split()
        self.wait_for(connected)

    def qzrun(self, *args):
        # qzrun stands in for a host's audio thread, which runs at a real-time
        # priority: so it does here where the system allows, so that a busy
        # machine does not make the producer late by more than the latency.
        return self.start([*REAL_TIME, BIN / "qzrun", "--tone", TONE_HZ, *args])

    def qzjack(self, *args):
        return self.start([BIN / "qzjack", "--json", *args])

    def start_recorder(self, path, seconds=None):
        """jack_capture of qzjack's two outputs (for `seconds`, else until
        stopped), once it is connected; then the lock for starting servers
        and first clients is let go."""
        recorder = self.start(["jack_capture", *(["-d", seconds] if seconds else []), "-p", "qzjack:out_1", "-p",
                               "qzjack:out_2", "-as", "-ns", path])
        self.wait_for_connection("qzjack:out_1", "jack_capture:input1", recorder)
        self.started()
        return recorder

    def record(self, seconds, name="take.wav"):
        """A recording of `seconds`; the file once jack_capture has closed it."""
        path = self.path / name
        recorder = self.start_recorder(path, seconds)
        _, err = recorder.communicate(timeout=seconds + 30)
        if recorder.returncode != 0:
            raise AssertionError(f"jack_capture failed: {err}")
        samples, rate = soundfile.read(str(path), dtype="float64")
        assert rate == SERVER_RATE, rate
        return samples

    def stop(self, child, sig=signal.SIGINT, timeout=10):
        child.send_signal(sig)
        out, err = child.communicate(timeout=timeout)
        return child.returncode, out, err

    def stop_server(self):
        """Ends the server as its user would: a server that is killed keeps
        its slot among the few that JACK's registry holds until a server of
        the same name starts again."""
        if self.jackd is not None and self.jackd.poll() is None:
            self.jackd.terminate()
            self.jackd.communicate(timeout=10)

    def kill_server(self):
        """Ends the server as a crash would (SIGKILL). Its slot in JACK's
        registry stays taken until a server of the same name starts again:
        close() starts one and stops it, whatever the case did meanwhile."""
        self.jackd.kill()
        self.jackd.wait()
        self.killed = True

    def close(self):
        self.started()
        if self.killed and (self.jackd is None or self.jackd.poll() is not None):
            try:
                self.start_server()
            finally:
                self.started()
        for child in reversed(self.children):
            if child is self.jackd:
                self.stop_server()
            elif child.poll() is None:
                child.kill()
            child.communicate()
        self.remove_regions()
        uid = os.geteuid()
        # What a server that died leaves of its own names (one that ends
        # cleanly removes them itself).
        for pattern in (f"jack_{self.server}_*", f"jack_sem.{uid}_{self.server}_*"):
            for p in pathlib.Path("/dev/shm").glob(pattern):
                p.unlink(missing_ok=True)
        self.dir.cleanup()
        self.name_lock.close()


def summary_of(out):
    return json.loads(out.strip().splitlines()[-1])


def tone_blocks(channel, rate):
    """The tone's complex amplitude in each 10 ms block (demodulated at its
    nominal frequency): its modulus is the level, its angle the phase."""
    size = int(rate * BLOCK_SECONDS)
    count = len(channel) // size
    n = np.arange(count * size)
    z = (channel[:count * size] * np.exp(-2j * np.pi * TONE_HZ * n / rate)).reshape(count, size).sum(axis=1)
    return 2 * z / size, size


def analyse_tone(channel, rate, settle=SETTLE_SECONDS):
    """Level, phase steps and frequency of the tone from where it reaches its
    full level (the fade-in is over) to the end."""
    z, size = tone_blocks(channel, rate)
    level = np.abs(z)
    full = np.nonzero(level > 0.98 * TONE_AMPLITUDE)[0]
    if len(full) == 0:
        raise AssertionError("the tone never reached its level")
    first = full[0]
    z = z[first:]
    phase = np.unwrap(np.angle(z))
    t = (np.arange(len(z)) * size + size / 2) / rate
    steady = t >= settle
    slope, intercept = np.polyfit(t[steady], phase[steady], 1)
    residual = phase - (slope * t + intercept)
    return {
        "onset_s": first * size / rate,
        "level_min": float(np.abs(z).min()),
        "level_max": float(np.abs(z).max()),
        "max_phase_step": float(np.abs(np.diff(residual)).max()),
        "frequency": TONE_HZ + slope / (2 * np.pi),
        "steady_seconds": float(t[-1] - settle),
    }


def note_on_frames(dump):
    """Server frames of the note-ons jack_midi_dump -a printed."""
    return [int(m.group(1)) for m in re.finditer(r"^\s*(\d+): 90 3c 64", dump, re.MULTILINE)]


@unittest.skipUnless(have_jack_tools(), "jackd, jack_capture and jack_midi_dump are not installed")
class JackTest(unittest.TestCase):
    def setUp(self):
        self.run_ = Run(self.id().split(".")[-1])
        self.addCleanup(self.run_.close)

    def bridge_tone(self, producer_rate, ppm, midi=False):
        """Plays the tone through qzjack into a recording; returns the
        analysis, qzjack's summary and, with midi, the note-on frames."""
        r = self.run_
        r.start_server()
        r.qzrun("--sample-rate", producer_rate, "--rate-ppm", ppm)
        jack = r.qzjack()
        r.wait_for_port("qzjack:out_2", jack)
        dump = None
        if midi:
            r.wait_for_port("qzjack:midi_1", jack)
            dump = r.start(["jack_midi_dump", "-a", "monitor"])
            r.wait_for_port("monitor:input", dump)
            subprocess.run(["jack_connect", "qzjack:midi_1", "monitor:input"], env=r.env, check=True)
        samples = r.record(RECORD_SECONDS)
        status, out, err = r.stop(jack)
        self.assertEqual(status, 0, err)
        summary = summary_of(out)
        notes = note_on_frames(r.stop(dump)[1]) if midi else None
        left = analyse_tone(samples[:, 0], SERVER_RATE)
        right = analyse_tone(samples[:, 1], SERVER_RATE)
        return left, right, summary, notes

    def check_tone(self, left, right, summary, ppm):
        self.assertEqual(summary["xruns"], 0, summary)
        self.assertEqual(summary["underruns"], 0, summary)
        self.assertEqual(summary["streams"], 1, summary)
        self.assertEqual(summary["relocks"], 0, summary)
        # The server's own deviation: its frame time against its own cycle
        # times, which qzjack maps to CLOCK_MONOTONIC (the clock qzrun's pace
        # follows).
        expected = TONE_HZ * (1 + ppm * 1e-6) / (1 + summary["server_ppm"] * 1e-6)
        for side, a in (("left", left), ("right", right)):
            with self.subTest(channel=side):
                self.assertGreater(a["steady_seconds"], RECORD_SECONDS - SETTLE_SECONDS - 2, a)
                self.assertGreater(a["level_min"], 0.98 * TONE_AMPLITUDE, a)
                self.assertLess(a["level_max"], 1.02 * TONE_AMPLITUDE, a)
                self.assertLess(a["max_phase_step"], MAX_PHASE_STEP, a)
                self.assertLess(abs(a["frequency"] / expected - 1) * 1e6, FREQUENCY_PPM_TOLERANCE,
                                f"{a}, expected {expected:.6f} Hz, {summary}")

    def test_a_producer_300_ppm_fast_keeps_its_pitch_and_its_notes_one_producer_second_apart(self):
        left, right, summary, notes = self.bridge_tone(48000, 300, midi=True)
        self.check_tone(left, right, summary, 300)
        self.assertEqual(summary["midi_ports"], [1])
        self.assertGreaterEqual(len(notes), 12, notes)
        # One producer second in server frames: 48000 producer frames take
        # 48000 / (48000 (1 + P)) s, and the server counts (1 + S) 48000 a second.
        second = SERVER_RATE * (1 + summary["server_ppm"] * 1e-6) / (1 + 300e-6)
        steady = [n for n in notes if n - notes[0] >= SETTLE_SECONDS * SERVER_RATE - PERIOD]
        for a, b in zip(steady, steady[1:]):
            self.assertLess(abs((b - a) - second), 2.0, f"notes at {notes}, one second is {second:.1f} frames")

    def test_a_producer_250_ppm_slow_keeps_its_pitch(self):
        self.check_tone(*self.bridge_tone(48000, -250)[:3], -250)

    def test_a_44100_hz_producer_into_a_48000_hz_server_keeps_its_pitch(self):
        self.check_tone(*self.bridge_tone(44100, 0)[:3], 0)

    def test_the_outputs_go_silent_when_the_producer_stops_and_play_again_when_it_starts(self):
        r = self.run_
        r.start_server()
        first = r.qzrun("--seconds", "1.5")
        jack = r.qzjack()
        r.wait_for_port("qzjack:out_2", jack)
        recorder = r.start_recorder(r.path / "take.wav", 4)
        self.assertEqual(first.wait(timeout=10), 0)
        time.sleep(0.5)  # a gap the recording must show as silence
        second = r.qzrun("--seconds", "1.5")
        self.assertEqual(recorder.wait(timeout=30), 0, recorder.communicate())
        self.assertEqual(second.wait(timeout=10), 0)
        status, out, err = r.stop(jack)
        self.assertEqual(status, 0, err)
        summary = summary_of(out)
        samples, _ = soundfile.read(str(r.path / "take.wav"), dtype="float64")
        left = samples[:, 0]
        z, size = tone_blocks(left, SERVER_RATE)
        playing = np.abs(z) > 0.98 * TONE_AMPLITUDE
        silent = np.array([not np.any(left[i * size:(i + 1) * size]) for i in range(len(z))])
        # tone, then exact silence (no noise, no stale frames), then the tone again
        runs = []
        for i, (p, s) in enumerate(zip(playing, silent)):
            kind = "tone" if p else "silence" if s else "edge"
            if not runs or runs[-1][0] != kind:
                runs.append([kind, 0])
            runs[-1][1] += 1
        kinds = [k for k, n in runs if k != "edge"]
        while kinds and kinds[0] == "silence":  # before qzjack was connected, and after the second run
            kinds.pop(0)
        while kinds and kinds[-1] == "silence":
            kinds.pop()
        self.assertEqual(kinds, ["tone", "silence", "tone"], runs)
        # The edges are the two ends of a stream: at most a block or two each.
        self.assertLessEqual(sum(n for k, n in runs if k == "edge"), 8, runs)
        gap = max(n for k, n in runs[1:-1] if k == "silence") * BLOCK_SECONDS
        self.assertGreater(gap, 0.3, runs)
        self.assertEqual(summary["streams"], 2, summary)
        self.assertEqual(summary["xruns"], 0, summary)

    def test_a_write_index_no_owner_writes_is_silence_then_the_stream_from_where_it_stands(self):
        """A region whose write index jumps by 2^36 frames, or takes another
        token over the old stream's index (what no qzmain~ writes): the reader
        refuses it at every read from there on unless it is started again.
        The fake owner's left channel is each frame's number and its right
        channel 1 after a new token, so the recording tells which side of the
        damage it plays."""
        r = self.run_
        r.start_server()
        for damage, rate, after_ms in (("jump", 48000, 3000), ("retoken", 192000, 3000)):
            with self.subTest(damage=damage):
                r.new_session(damage)
                if r.startup_lock is None:
                    r.starting()
                jack = r.qzjack()
                r.wait_for_port("qzjack:out_2", jack)
                take = r.path / f"{damage}.wav"
                recorder = r.start_recorder(take)
                # The first stream locks about a second after its first frames.
                # At a real-time priority, as qzrun: a producer late under
                # load would leave gaps in the stream.
                owner = r.start([*REAL_TIME, BIN / "fake_owner", after_ms / 1000 + 3, rate, damage, after_ms])
                self.assertEqual(owner.wait(timeout=30), 0, owner.communicate())
                self.assertEqual(r.stop(recorder)[0], 0)
                status, out, err = r.stop(jack)
                self.assertEqual(status, 0, err)
                summary = summary_of(out)
                self.assertEqual(summary["bad_regions"], 1, summary)
                self.assertEqual(summary["streams"], 2, summary)
                self.assertIn("qzjack: bad audio region: its write index moved further than any owner writes", err)
                samples = soundfile.read(str(take), dtype="float64")[0]
                size = int(SERVER_RATE * BLOCK_SECONDS)
                # No frame before the damage is numbered past all the frames
                # the owner writes; each after a jump is numbered past 2^36.
                # A bound far below that still holds the first frames of the
                # fade-in after the damage, which a threshold near 2^36 calls
                # frames from before it.
                before_bound = 2 * (after_ms / 1000 + 3) * rate
                kinds = []
                for i in range(len(samples) // size):
                    left, right = np.abs(samples[i * size:(i + 1) * size]).T
                    kind = ("silence" if not left.any() and not right.any() else
                            "after" if left.max() > before_bound or right.any() else "before")
                    if not kinds or kinds[-1] != kind:
                        kinds.append(kind)
                # Which side of the damage plays, in order: the frames before
                # it, exact silence, then the frames after it, and never a
                # frame from before the damage again.
                played = [k for k in kinds if k != "silence"]
                played = [k for i, k in enumerate(played) if i == 0 or played[i - 1] != k]
                self.assertEqual(played, ["before", "after"], kinds)
                last_before = len(kinds) - 1 - kinds[::-1].index("before")
                self.assertIn("silence", kinds[last_before:kinds.index("after")], kinds)
                # Silence before the first frames (and after the owner's
                # release, if the take runs on so far); none inside a stream
                # unless qzjack says it ran dry or its producer stalled (under
                # a sanitizer on a busy machine), which it counts.
                if summary["underruns"] == 0 and summary["stalls"] == 0:
                    self.assertEqual(kinds[:4], ["silence", "before", "silence", "after"], kinds)
                    self.assertEqual(kinds[4:], ["silence"] * (len(kinds) - 4), kinds)

    @unittest.skipUnless(shutil.which("pd"), "Pd is not installed")
    def test_a_pd_patch_playing_qzmain_into_the_same_server_is_recorded_through_qzjack(self):
        # As docs/jack.md says: Pd with -jack on the server, qzmain~ in its
        # patch, qzjack, jack_capture. Pd's audio clock is then the server's.
        r = self.run_
        patch = r.path / "tone.pd"
        patch.write_text("#N canvas 0 0 400 300 12;\n#X obj 30 80 osc~ 997;\n#X obj 30 110 *~ 0.5;\n"
                         "#X obj 30 150 qzmain~;\n#X obj 200 30 loadbang;\n#X msg 200 60 \\; pd dsp 1;\n"
                         "#X connect 0 0 1 0;\n#X connect 1 0 2 0;\n#X connect 1 0 2 1;\n#X connect 3 0 4 0;\n")
        r.start_server()
        jack = r.qzjack()
        r.wait_for_port("qzjack:out_2", jack)
        pd = r.start(["pd", "-nogui", "-noprefs", "-nomidi", "-jack", "-nojackconnect", "-r", SERVER_RATE,
                      "-path", BIN.parent / "pd" / "quazelle", "-open", patch])
        r.wait_for_port("pure_data:output_1", pd)
        r.started()
        # qzjack locks a second after the reader's clock estimate of Pd last
        # started afresh. Pd publishes a server period of its 64-frame ticks
        # at once, so the estimate first takes the period for Pd's block,
        # and starts afresh when a poll lands inside a burst and shows the
        # smaller one: up to twice in Pd's first second (256, 128, 64
        # frames), which puts the lock up to some 2.5 s after Pd's start.
        samples = r.record(6)
        status, out, err = r.stop(jack)
        self.assertEqual(status, 0, err)
        summary = summary_of(out)
        pd_said = r.stop(pd, signal.SIGTERM)[2]
        self.assertEqual(summary["streams"], 1, summary)
        self.assertEqual(summary["relocks"], 0, summary)
        z, _ = tone_blocks(samples[:, 0], SERVER_RATE)
        playing = np.abs(z) > 0.98 * TONE_AMPLITUDE
        self.assertGreater(playing.sum() * BLOCK_SECONDS, 2.0, f"{summary}; Pd said: {pd_said}")
        # Once it plays, it plays on to the end of the take.
        self.assertTrue(playing[np.argmax(playing):].all(), f"{summary}")

    def test_a_server_that_dies_ends_qzjack_with_8_and_ctrl_c_ends_it_with_0(self):
        r = self.run_
        r.start_server()
        jack = r.qzjack("-c", "system:playback_1")
        r.wait_for_connection("qzjack:out_1", "system:playback_1", jack)  # it runs, past its start
        r.started()
        r.kill_server()
        status, out, err = jack.wait(timeout=10), *jack.communicate()
        self.assertEqual(status, 8, err)
        self.assertIn("went away", err)
        self.assertEqual(summary_of(out)["status"], 8)

        r.start_server()  # under the dead one's name
        jack = r.qzjack()
        r.wait_for_port("qzjack:out_1", jack)
        r.started()
        status, out, err = r.stop(jack)
        self.assertEqual(status, 0, err)
        self.assertTrue(summary_of(out)["interrupted"])

    def test_no_server_exits_3_and_a_port_that_cannot_be_connected_exits_4(self):
        r = self.run_
        done = subprocess.run([BIN / "qzjack", "-s", f"{r.server}-absent"], env=r.env, capture_output=True,
                              text=True, timeout=20)
        self.assertEqual(done.returncode, 3, done.stderr)
        self.assertIn("cannot reach the JACK server", done.stderr)
        r.start_server()
        done = subprocess.run([BIN / "qzjack", "-c", "nobody:in"], env=r.env, capture_output=True, text=True,
                              timeout=20)
        r.started()
        self.assertEqual(done.returncode, 4, done.stderr)
        self.assertIn("nobody:in", done.stderr)


class CommandLineTest(unittest.TestCase):
    """What needs no server."""

    def qzjack(self, *args):
        return subprocess.run([BIN / "qzjack", *args], capture_output=True, text=True, timeout=20,
                              env=dict(os.environ, QZ_SESSION=f"qzjack{os.getpid()}-cli"))

    def test_bad_command_lines_exit_2_with_the_option_named(self):
        for args, said in ((["-x"], '"-x"'), (["--latency"], '"--latency"'), (["--latency=0"], "from 1 to 1000"),
                           (["-l", "2000"], "from 1 to 1000"), (["--json=1"], "takes no value"),
                           (["extra"], '"extra"'), (["--con"], '"--con"')):
            with self.subTest(args=args):
                done = self.qzjack(*args)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn(said, done.stderr)

    def test_help_names_every_option_and_status_and_docs_jack_md_describes_each(self):
        done = self.qzjack("--help")
        self.assertEqual(done.returncode, 0)
        options = set(re.findall(r"^\s+(?:-\w, )?(--[a-z-]+)", done.stdout, re.MULTILINE))
        self.assertEqual(options, {"--name", "--server", "--connect", "--latency", "--json", "--quiet", "--help",
                                   "--version"})
        statuses = re.search(r"Exit status: (.*)", done.stdout, re.DOTALL).group(1)
        codes = set(re.findall(r"(?:^|; )(\d+) ", statuses.replace("\n", " ")))
        docs = (ROOT / "docs/jack.md").read_text()
        for option in options:
            self.assertIn(f"`{option}", docs, option)
        for code in codes:
            self.assertRegex(docs, rf"\| {code} \|", f"exit status {code}")
        version = self.qzjack("--version")
        self.assertEqual(version.returncode, 0)
        self.assertRegex(version.stdout, r"^qzjack \d+\.\d+\.\d+\nreader library \d+\.\d+\.\d+\n$")


if __name__ == "__main__":
    BIN = pathlib.Path(sys.argv[1]).resolve()
    unittest.main(argv=[sys.argv[0], *sys.argv[2:]])
