#!/usr/bin/python3
"""qzcapture end to end: the real plug-in files played by qzrun in one process,
qzcapture recording in another, the files read back independently (WAV by its
RIFF chunks and with libsndfile, MIDI with mido).

Usage: qzcapture_test.py BIN_DIR [--wine-run WINE_RUN] [unittest arguments, e.g. CaptureTest.test_x]

With --wine-run the Windows programs of BIN_DIR (qzrun.exe playing the Windows
plug-ins, qzcapture.exe, qzstat.exe) run under Wine through that script; the
files are read back natively all the same.
"""
import ctypes
import json
import os
import pathlib
import pty
import random
import re
import resource
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "demo"))
import check_capture as cc  # noqa: E402  (the demo's readers: RIFF WAV, mido, the tap's parser)

BIN = None
WINE_RUN = None
# What a program can be asked to stop by: under Wine a SIGINT becomes the
# console's Ctrl-C event, while SIGTERM and SIGHUP end a Windows process
# outright (as TerminateProcess does on Windows: the kill case covers that).
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def program_path(path):
    """A path as the program under test is given it: under Wine the Windows
    form (Z: is the root), backslashes and all, as a Windows user types it."""
    if WINE_RUN:
        return "Z:" + str(path).replace("/", "\\")
    return str(path)


def command(program, *args):
    if WINE_RUN:
        return [WINE_RUN, str(BIN / (program + ".exe")), *map(str, args)]
    return [str(BIN / program), *map(str, args)]


class SfInfo(ctypes.Structure):
    _fields_ = [("frames", ctypes.c_int64), ("samplerate", ctypes.c_int), ("channels", ctypes.c_int),
                ("format", ctypes.c_int), ("sections", ctypes.c_int), ("seekable", ctypes.c_int)]


SNDFILE = ctypes.CDLL("libsndfile.so.1")
SNDFILE.sf_open.restype = ctypes.c_void_p
SNDFILE.sf_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(SfInfo)]
SNDFILE.sf_readf_float.restype = ctypes.c_int64
SNDFILE.sf_readf_float.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_float), ctypes.c_int64]
SNDFILE.sf_close.argtypes = [ctypes.c_void_p]
SNDFILE.sf_strerror.restype = ctypes.c_char_p
SNDFILE.sf_strerror.argtypes = [ctypes.c_void_p]
SFM_READ = 0x10
SF_FORMAT_WAV_FLOAT = 0x010006


def read_with_libsndfile(path):
    """(sample rate, format, interleaved samples) as libsndfile reads the file."""
    info = SfInfo()
    handle = SNDFILE.sf_open(os.fsencode(path), SFM_READ, ctypes.byref(info))
    if not handle:
        raise AssertionError(f"libsndfile cannot open {path}: {SNDFILE.sf_strerror(None).decode()}")
    samples = (ctypes.c_float * (info.frames * info.channels))()
    got = SNDFILE.sf_readf_float(handle, samples, info.frames)
    SNDFILE.sf_close(handle)
    if got != info.frames:
        raise AssertionError(f"libsndfile read {got} of the {info.frames} frames of {path}")
    return info.samplerate, info.format, list(samples)


def limit_file_size(limit):
    """For a child: files may not grow past `limit` bytes, and a write past it
    fails (EFBIG) instead of ending the process, as on a full disk."""
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply

SESSION = """
sample_rate {rate}
block {block}
duration {seconds}
left sine 1000 0.25
right frame_index
port 1
port 3
{midi}
"""


def midi_lines(rate, block, seconds):
    """Notes with running status on port 1 and controllers on port 3, every 20 blocks."""
    lines, step, i = [], 20 * block, 0
    for frame in range(step, int(rate * seconds) - step, step):
        if i % 3 == 0:
            lines.append(f"midi {frame} 1 91 {40 + i % 40:02X} 64")
        elif i % 3 == 1:
            lines.append(f"midi {frame} 1 {40 + i % 40:02X} 00")  # running status
        else:
            lines.append(f"midi {frame} 3 B4 01 {i % 128:02X} C4 {i % 100:02X}")
        i += 1
    return "\n".join(lines)


class Run:
    """Processes of one case, in a section namespace of their own."""

    def __init__(self, case):
        self.dir = tempfile.TemporaryDirectory(prefix="qzcapture-test-")
        self.path = pathlib.Path(self.dir.name)
        self.session_name = f"pytest{os.getpid()}-{case}"
        self.env = dict(os.environ, QZ_SESSION=self.session_name)
        self.children = []

    def fresh_regions(self, tag):
        """Processes started from now on meet in regions of their own (under
        Wine the regions go with the last process that holds them)."""
        self.env["QZ_SESSION"] = f"{self.session_name}-{tag}"

    def session(self, rate=48000, block=64, seconds=4.0):
        p = self.path / "session.txt"
        p.write_text(SESSION.format(rate=rate, block=block, seconds=seconds,
                                    midi=midi_lines(rate, block, seconds)))
        return p

    def start(self, program, *args, preexec_fn=None):
        child = subprocess.Popen(command(program, *args), env=self.env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=preexec_fn)
        self.children.append(child)
        return child

    def capture(self, *args, timeout=30, preexec_fn=None):
        done = subprocess.run(command("qzcapture", *args), env=self.env,
                              capture_output=True, text=True, timeout=timeout, preexec_fn=preexec_fn)
        return done

    def stat(self):
        done = subprocess.run(command("qzstat", "--json"), env=self.env, capture_output=True, text=True)
        return json.loads(done.stdout)

    def wait_until(self, holds, what, timeout):
        """Polls qzstat until holds(its audio region's figures)."""
        give_up = time.monotonic() + timeout
        while not holds(self.stat()["audio"]):
            if time.monotonic() > give_up:
                raise AssertionError(f"{what} within {timeout} s")
            time.sleep(0.02)

    def wait_for_capture_open(self, timeout=10):
        self.wait_until(lambda audio: audio.get("capture_open"), "capture did not open", timeout)

    def wait_for_capture_closed(self, timeout=10):
        """Until no capture holds the window: a killed capture's last deadline
        stands for up to a second, and a wait for the next capture to open
        would otherwise return on it before that capture has begun."""
        self.wait_until(lambda audio: not audio.get("capture_open"), "capture did not close", timeout)

    def wait_for_owner(self, timeout=10):
        """Until an owner started just before has claimed the region and beats:
        a consumer started after this meets it live from its first look."""
        self.wait_until(lambda audio: audio.get("state", "").startswith("owned"), "no live owner", timeout)

    def close(self):
        for child in self.children:
            if child.poll() is None:
                child.kill()
            child.communicate()
        uid = os.geteuid()
        for p in pathlib.Path("/dev/shm").glob(f"qz-u{uid}-{self.session_name}-*"):
            p.unlink()
        self.dir.cleanup()


class CaptureTest(unittest.TestCase):
    def setUp(self):
        self.run_ = Run(self.id().split(".")[-1])
        self.addCleanup(self.run_.close)

    def wav_mid(self):
        return self.run_.path / "c.wav", self.run_.path / "c.mid"

    def check_files(self, session_path, rate, frames=None, wav=None, mid=None):
        """The WAV holds one unbroken run of played frames at `rate`; every MIDI
        event sits on the captured frame played where the session sent it."""
        if wav is None:
            wav, mid = self.wav_mid()
        got_rate, channels, values = cc.read_float_wav(wav)
        self.assertEqual(got_rate, rate)
        self.assertEqual(channels, 2)
        self.assertEqual(read_with_libsndfile(wav), (rate, SF_FORMAT_WAV_FLOAT, list(values)))
        self.assertFalse(mid.with_name(mid.name + ".journal").exists(), "the journal goes once the MIDI file is written")
        n = len(values) // 2
        if frames is not None:
            self.assertEqual(n, frames)
        self.assertGreater(n, 0)
        left, right = values[0::2], values[1::2]
        first = int(right[0])
        self.assertEqual(list(right), [float(first + i) for i in range(n)], "frames lost or repeated")
        for i in range(0, n, 97):
            self.assertAlmostEqual(left[i], 0.25 * cc.math.sin(2 * cc.math.pi * 1000 * (first + i) / rate), places=6)
        session = cc.parse_session(session_path)
        played = [p for p in cc.played_messages(session) if first < p[0] < first + n]
        captured = [(int(right[c[0]]),) + c[1:] for c in cc.midi_events(mid, rate)]
        self.assertGreater(len(played), 0)
        self.assert_played_events(captured, played, first, session)
        return n

    def assert_played_events(self, captured, played, first, session):
        """`captured` are the events `played` after the first captured frame,
        in order, and of those played on that frame, some or none (they came
        as capture opened, before or after the MIDI ring was let in)."""
        at_open = [p for p in cc.played_messages(session) if p[0] == first]
        self.assertEqual([c for c in captured if c[0] != first], played, f"capture from session frame {first}")
        self.assertLessEqual({c for c in captured if c[0] == first}, set(at_open), "events on the opening frame")

    def test_a_short_capture_reads_back_exact_at_each_rate(self):
        for rate, block in ((48000, 64), (44100, 128)):
            with self.subTest(rate=rate):
                session = self.run_.session(rate=rate, block=block, seconds=3)
                runner = self.run_.start("qzrun", session)
                wav, mid = self.wav_mid()
                done = self.run_.capture("--seconds", 1, "--wav", wav, "--midi", mid, "--json", "--overwrite")
                self.assertEqual(done.returncode, 0, done.stderr)
                summary = json.loads(done.stdout)
                self.assertEqual(summary["frames"], rate)
                self.assertEqual(summary["sample_rate"], rate)
                self.assertEqual(summary["frames_lost"], 0)
                self.assertEqual(summary["ports"], [1, 3])
                self.check_files(session, rate, frames=rate)
                runner.wait(timeout=30)

    def test_the_text_summary_names_the_files_and_counts(self):
        session = self.run_.session(seconds=2)
        self.run_.start("qzrun", session)
        wav, mid = self.wav_mid()
        done = self.run_.capture("-d", 0.5, "-o", wav, "-m", mid)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(f"captured 0.500 s: 24000 frames at 48000 Hz -> {wav}", done.stdout)
        self.assertIn(f"-> {mid}", done.stdout)
        self.assertIn("lost: 0 frames (written as silence), 0 events overwritten, 0 slots skipped while being written, "
                      "0 events refused (fields no tap writes)", done.stdout)
        self.assertEqual(done.stderr, "", "no progress line when standard error is not a terminal")

    def test_every_stop_signal_mid_capture_closes_capture_and_still_leaves_valid_files(self):
        session = self.run_.session(seconds=9)
        self.run_.start("qzrun", session)
        wav, mid = self.wav_mid()
        for stop in STOP_SIGNALS:
            with self.subTest(signal=stop.name):
                capture = self.run_.start("qzcapture", "-y", "--wav", wav, "--midi", mid, "--json")
                self.run_.wait_for_capture_open()
                time.sleep(1.0)
                capture.send_signal(stop)
                out, err = capture.communicate(timeout=10)
                self.assertEqual(capture.returncode, 0, err)
                summary = json.loads(out)
                self.assertTrue(summary["interrupted"])
                n = self.check_files(session, 48000)
                self.assertEqual(n, summary["frames"])
                self.assertEqual(self.run_.stat()["audio"]["capture_deadline"], 0, "capture closed on the way out")

    def test_a_capture_killed_at_a_random_moment_keeps_a_valid_wav_and_a_recoverable_midi_journal(self):
        """SIGKILL at a random moment, three times (QZ_CAPTURE_KILL_ROUNDS for a
        longer run): the WAV reads back with all the frames the owner had
        played a second before the kill, the anchors file holds an anchor of
        the last second and more, the journal's checks are zlib's CRC-32, and
        --recover makes the MIDI file of every event up to them."""
        seed = int(os.environ.get("QZ_CAPTURE_KILL_SEED", random.randrange(1 << 30)))
        rng = random.Random(seed)
        rounds = int(os.environ.get("QZ_CAPTURE_KILL_ROUNDS", 3))
        # A round takes under 4 s of the session (frame_index is exact
        # only below 2^24 frames, 349 s at 48 kHz).
        session = self.run_.session(seconds=min(340, 3 + 4 * rounds))
        parsed = cc.parse_session(session)
        played_all = cc.played_messages(parsed)
        self.run_.start("qzrun", session)
        wav, mid = self.wav_mid()
        journal = mid.with_name(mid.name + ".journal")
        anchors = wav.with_name(wav.name + ".anchors.jsonl")
        for round_ in range(rounds):
            with self.subTest(round=round_, seed=seed):
                self.run_.wait_for_capture_closed()
                capture = self.run_.start("qzcapture", "-y", "--wav", wav, "--midi", mid)
                self.run_.wait_for_capture_open()
                time.sleep(rng.uniform(0.1, 1.5))
                # The owner's frame total is the session frame it plays next
                # (give or take the block it is in).
                played_before = self.run_.stat()["audio"]["frame_total"] - 64
                time.sleep(1.0)
                capture.kill()
                capture.communicate(timeout=10)
                self.assertEqual(capture.returncode, -signal.SIGKILL)

                rate, fmt, values = read_with_libsndfile(wav)
                self.assertEqual((rate, fmt), (48000, SF_FORMAT_WAV_FLOAT))
                self.assertEqual(cc.read_float_wav(wav)[2], tuple(values), "the RIFF chunks say what libsndfile read")
                right = values[1::2]
                self.assertGreater(len(right), 0)
                first, n = int(right[0]), len(right)
                self.assertEqual(right, [float(first + i) for i in range(n)], "frames lost or repeated")
                self.assertGreaterEqual(first + n, played_before, "frames of more than a second before the kill")
                self.assertEqual(cc.midi_events(mid, rate), [], "before recovery the MIDI file is a valid empty one")
                # Each anchor went to the file as it was made, one a second.
                lines = anchors.read_bytes().split(b"\n")
                self.assertEqual(lines[-1], b"", "whole lines only")
                frames = [json.loads(line)["frame"] for line in lines[1:-1]]
                self.assertGreater(len(frames), 0)
                self.assertEqual(frames, sorted(frames))
                self.assertGreaterEqual(frames[-1], n - 2 * rate, "an anchor of the last second or so")
                self.assert_journal_checks_are_zlib_crc32(journal)

                done = self.run_.capture("--recover", mid)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn(f"-> {mid}", done.stdout)
                self.assertFalse(journal.exists())
                recovered = [(int(right[c[0]]),) + c[1:] for c in cc.midi_events(mid, rate)]
                after_open = [r for r in recovered if r[0] != first]
                played = [p for p in played_all if first < p[0] < first + n]
                # The journal may end a header update short of the WAV.
                self.assert_played_events(recovered, played[:len(after_open)], first, parsed)
                self.assertGreaterEqual(len(after_open), len([p for p in played if p[0] < played_before - 12000]),
                                        "events of the frames written before the last header update")

    def assert_journal_checks_are_zlib_crc32(self, journal):
        """A journal's checks, as a tool outside finds them with zlib: the head's
        over its first 16 bytes, each record's over its number (from 0, as a
        little-endian uint64) and its first 12 bytes."""
        data = journal.read_bytes()
        self.assertEqual(data[:8], b"QZMJRN02")
        self.assertEqual(struct.unpack_from("<I", data, 16)[0], zlib.crc32(data[:16]))
        records = [data[at:at + 16] for at in range(24, len(data) - 15, 16)]
        self.assertGreater(len(records), 0)
        for number, record in enumerate(records):
            self.assertEqual(struct.unpack_from("<I", record, 12)[0],
                             zlib.crc32(struct.pack("<Q", number) + record[:12]), f"record {number}")

    def test_a_full_disk_keeps_what_was_captured_in_valid_files_and_says_where_it_stopped(self):
        session = self.run_.session(seconds=4)
        self.run_.start("qzrun", session)
        # The limit would stop qzcapture from making the regions: qzrun makes them.
        give_up = time.monotonic() + 10
        while self.run_.stat()["audio"].get("state") != "owned, capture closed" and time.monotonic() < give_up:
            time.sleep(0.02)
        wav, mid = self.wav_mid()
        done = self.run_.capture("--seconds", 3, "--wav", wav, "--midi", mid, "--json",
                                 preexec_fn=limit_file_size(200_000))
        self.assertEqual(done.returncode, 5, done.stderr)
        stopped = re.search(rf"qzcapture: cannot write the audio file: {re.escape(str(wav))}: write failed: "
                            r"File too large; the file holds the first (\d+) frames \((\d+\.\d+) s\)", done.stderr)
        self.assertIsNotNone(stopped, done.stderr)
        frames = int(stopped.group(1))
        self.assertEqual(frames, (200_000 - 704) // 8, "every whole frame that fitted")
        self.assertEqual(json.loads(done.stdout)["frames"], frames)
        self.check_files(session, 48000, frames=frames)

    def test_max_size_stops_the_capture_with_whole_files_at_the_size_given(self):
        session = self.run_.session(seconds=4)
        self.run_.start("qzrun", session)
        wav, mid = self.wav_mid()
        done = self.run_.capture("-d", 3, "--max-size", "100K", "--wav", program_path(wav),
                                 "--midi", program_path(mid), "--json")
        self.assertEqual(done.returncode, 5, done.stderr)
        frames = (100 * 1024 - 704) // 8
        self.assertIn(f"qzcapture: {program_path(wav)} has reached the largest size --max-size allows (100.0 KiB): "
                      f"capture stopped; the files hold the first {frames} frames (0.265 s)", done.stderr)
        self.assertEqual(json.loads(done.stdout)["frames"], frames)
        self.assertLessEqual(wav.stat().st_size, 100 * 1024)
        self.check_files(session, 48000, frames=frames)

    def test_a_nearly_full_disk_stops_the_capture_while_room_is_left(self):
        """On a file system of 20 MiB of its own (a tmpfs in a mount namespace
        of qzcapture's, which needs root), a capture at 768 kHz, 6 MB a
        second, stops with whole files and 16 MiB still free."""
        if os.geteuid() != 0 or subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
            self.skipTest("needs root, to mount a small file system of its own")
        owner = self.run_.start("fake_owner", 6, 768000)
        disk, kept = self.run_.path / "disk", self.run_.path / "kept"
        disk.mkdir()
        kept.mkdir()
        # The file system goes with the namespace: what it held is copied out,
        # with its free bytes.
        script = ('mount -t tmpfs -o size=20m tmpfs "$0" || exit 99; "$@"; status=$?; '
                  'cp -a "$0"/. "$0/../kept/"; stat -f -c "%a %S" "$0" > "$0/../kept/free"; exit $status')
        done = subprocess.run(["unshare", "-m", "sh", "-c", script, *map(str, (disk, BIN / "qzcapture", "-d", 5, "--wav",
                                                                               disk / "c.wav", "--midi", disk / "c.mid",
                                                                               "--json"))],
                              env=self.run_.env, capture_output=True, text=True, timeout=30)
        owner.kill()
        self.assertEqual(done.returncode, 5, done.stderr)
        self.assertRegex(done.stderr, rf"qzcapture: capture stopped before the disk of {re.escape(str(disk))}/c\.wav "
                                      r"is full: 1[67]\.\d MiB free, and qzcapture leaves 16\.0 MiB and room for the MIDI "
                                      r"file; the files hold the first (\d+) frames")
        blocks, block_size = map(int, (kept / "free").read_text().split())
        self.assertGreaterEqual(blocks * block_size, 16 << 20, "the room it leaves")
        frames = json.loads(done.stdout)["frames"]
        self.assertGreater(frames, 400_000)
        self.assertEqual(read_with_libsndfile(kept / "c.wav")[0], 768000)
        self.assertEqual(len(cc.read_float_wav(kept / "c.wav")[2]) // 2, frames)
        self.assertEqual(cc.midi_events(kept / "c.mid", 768000), [])
        self.assertFalse((kept / "c.mid.journal").exists())

    def test_a_midi_file_that_cannot_be_written_at_the_end_keeps_the_journal_for_recover(self):
        session = self.run_.session(seconds=4)
        self.run_.start("qzrun", session)
        wav, mid = self.wav_mid()
        capture = self.run_.start("qzcapture", "--seconds", 1.5, "--wav", wav, "--midi", mid)
        self.run_.wait_for_capture_open()
        # The finished MIDI file is made beside and renamed over the empty
        # one: a directory in its place now cannot be replaced.
        mid.unlink()
        mid.mkdir()
        out, err = capture.communicate(timeout=20)
        self.assertEqual(capture.returncode, 5, err)
        self.assertIn(f"qzcapture: cannot write the MIDI file: {mid}: ", err)
        self.assertIn(f"the events are kept in {mid}.journal: run qzcapture --recover {mid} when there is room", err)
        mid.rmdir()
        self.assertEqual(sorted(p.name for p in self.run_.path.iterdir()),
                         ["c.mid.journal", "c.wav", "c.wav.anchors.jsonl", "session.txt"], "nothing left beside")
        done = self.run_.capture("--recover", mid)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.check_files(session, 48000, frames=72000)

    def test_a_sample_rate_no_audio_hardware_runs_at_is_a_bad_region_exit_8(self):
        wav, mid = self.wav_mid()
        for rate, switch_to, shown in ((2**32 + 48000, None, "reports a sample rate of 4295015296 Hz"),
                                       (2**31 + 48000, None, "reports a sample rate of 2147531648 Hz"),
                                       (768001, None, "reports a sample rate of 768001 Hz"),
                                       (0, None, "reports a sample rate of 0 Hz"),
                                       (2**64 - 48000, None, "reports a sample rate of -48000 Hz"),
                                       (48000, 2**32 + 48000, "now reports a sample rate of 4295015296 Hz")):
            with self.subTest(rate=rate, switch_to=switch_to):
                # A killed owner's words stay behind: each row has regions of its own.
                self.run_.fresh_regions(f"{rate}-{switch_to}")
                owner = self.run_.start("fake_owner", 3, rate, *((600, switch_to) if switch_to else ()))
                done = self.run_.capture("--seconds", 2, "-y", "--wav", wav, "--midi", mid, "--json")
                owner.kill()
                owner.communicate()
                self.assertEqual(done.returncode, 8, done.stderr)
                self.assertIn(f"qzcapture: bad audio region: the owner {shown}, outside 1 to 768000 Hz", done.stderr)
                if switch_to:
                    self.assertEqual(read_with_libsndfile(wav)[0], 48000)
                    self.assertEqual(len(read_with_libsndfile(wav)[2]) // 2, json.loads(done.stdout)["frames"])
                    wav.unlink()
                else:
                    self.assertFalse(wav.exists(), "no file for a region no owner wrote")

    def test_a_write_index_faster_than_the_rate_is_a_bad_region_exit_8_not_silence(self):
        """An index 2^36 frames on, or a new token over the old stream's index
        with no claim's reset, once that index is more than a ring (a claim's
        own stream cannot be that far on so soon): either would be counted as
        frames lost and written out as silence until the disk is full."""
        wav, mid = self.wav_mid()
        for damage, rate, after_ms in (("jump", 48000, 1500), ("retoken", 192000, 4000)):
            with self.subTest(damage=damage):
                self.run_.fresh_regions(damage)
                owner = self.run_.start("fake_owner", 10, rate, damage, after_ms)
                done = self.run_.capture("--seconds", 8, "--audio-timeout", 5, "-y", "--wav", wav, "--midi", mid,
                                         "--json")
                owner.kill()
                owner.communicate()
                self.assertEqual(done.returncode, 8, done.stderr)
                self.assertIn(f"qzcapture: bad audio region: its write index moved further than the owner's {rate} "
                              "Hz allows in the time since the last read; is another program writing the region? "
                              "capture stopped, the files hold the ", done.stderr)
                summary = json.loads(done.stdout)
                self.assertEqual(summary["frames_lost"], 0)
                self.assertLess(summary["frames"], rate * (after_ms + 1000) // 1000, "nothing after the damage")
                self.assertEqual(len(read_with_libsndfile(wav)[2]) // 2, summary["frames"])

    def test_midi_after_an_owner_change_lands_on_the_wav_frame_where_it_was_played(self):
        """The new owner's stream starts at its frame 0 again; its events go
        where that stream continues in the file, not to the file's start, and
        so do its time anchors."""
        owner = self.run_.start("fake_owner", 6, 48000, "takeover", 1500)
        wav, mid = self.wav_mid()
        done = self.run_.capture("--seconds", 4, "--wav", wav, "--midi", mid, "--json")
        owner.kill()
        owner.communicate()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(json.loads(done.stdout)["owner_changes"], 1)
        _, _, values = cc.read_float_wav(wav)
        left, right = values[0::2], values[1::2]
        events = cc.midi_events(mid, 48000)
        by_owner = {0: 0, 1: 0}
        for frame, port, status, data1, data2 in events:
            owner_bit = status & 0x0F
            self.assertEqual(right[frame], owner_bit, f"event at file frame {frame} is of the other owner's stream")
            self.assertEqual(int(left[frame]) % 16384, data1 * 128 + data2,
                             f"event at file frame {frame} is not on the stream frame it was played at")
            by_owner[owner_bit] += 1
        self.assertGreater(by_owner[0], 5)
        self.assertGreater(by_owner[1], 5)
        anchors = [json.loads(line) for line in wav.with_name(wav.name + ".anchors.jsonl").read_text().splitlines()[1:]]
        self.assertTrue(any(a["frame"] < len(right) and right[a["frame"]] == 1 for a in anchors),
                        f"an anchor in the second owner's stream: {anchors}")
        for a, b in zip(anchors, anchors[1:]):
            # File frames against system time: the pace of the stream, across
            # the change too (give or take the frames it lost to the claim).
            pace = (b["frame"] - a["frame"]) * 1e9 / (b["system_ns"] - a["system_ns"])
            self.assertAlmostEqual(pace, 48000, delta=2400, msg=f"{a} then {b}")

    def test_midi_events_with_fields_no_tap_writes_are_counted_as_refused_and_kept_out_of_the_files(self):
        """Each good event is posted right after a bad one (a port, status or
        data byte no qzmidi writes): each good one read was passed by its bad
        one first, and the last bad one may be read without its good one."""
        owner = self.run_.start("fake_owner", 8, 48000, "badmidi")
        wav, mid = self.wav_mid()
        for output in ("--json", "text"):
            with self.subTest(output=output):
                done = self.run_.capture("--seconds", 1.5, "-y", "--wav", wav, "--midi", mid,
                                         *(("--json",) if output == "--json" else ()))
                self.assertEqual(done.returncode, 0, done.stderr)
                events = cc.midi_events(mid, 48000)  # mido reads it: nothing bad reached the file
                self.assertGreater(len(events), 10)
                left = cc.read_float_wav(wav)[2][0::2]
                for frame, port, status, data1, data2 in events:
                    self.assertEqual((port, status, int(left[frame]) % 16384), (1, 0x90, data1 * 128 + data2))
                if output == "--json":
                    summary = json.loads(done.stdout)
                    read = summary["events"] + summary["events_outside"]
                    self.assertEqual((summary["events"], summary["ports"]), (len(events), [1]))
                    self.assertIn(summary["events_rejected"], (read, read + 1))
                    self.assertEqual((summary["events_overwritten"], summary["slots_skipped"]), (0, 0))
                else:
                    refused = re.search(r"^lost: 0 frames \(written as silence\), 0 events overwritten, 0 slots "
                                        r"skipped while being written, (\d+) events refused \(fields no tap writes\)$",
                                        done.stdout, re.MULTILINE)
                    self.assertIsNotNone(refused, done.stdout)
                    self.assertGreaterEqual(int(refused.group(1)), len(events))
        owner.kill()
        owner.communicate()

    def test_the_highest_sample_rate_768000_hz_is_recorded(self):
        """The bound is inclusive: 768000 Hz is a rate audio hardware runs at."""
        owner = self.run_.start("fake_owner", 4, 768000)
        wav, mid = self.wav_mid()
        # fake_owner paces its frames at the rate it states, 12,000 blocks a
        # second: the clock estimate finds the stream's pace near 768 kHz.
        done = self.run_.capture("--seconds", 1, "--wav", wav, "--midi", mid, "--json")
        owner.kill()
        owner.communicate()
        self.assertEqual(done.returncode, 0, done.stderr)
        summary = json.loads(done.stdout)
        self.assertEqual(summary["sample_rate"], 768000)
        self.assertEqual(summary["frames"], 768000)
        self.assertEqual(summary["frames_lost"], 0)
        self.assertIsNotNone(summary["ppm"], summary)
        self.assertLess(abs(summary["ppm"]), 10000, summary)
        self.assertEqual(read_with_libsndfile(wav)[0], 768000)

    def test_an_owner_that_dies_exits_4_and_keeps_what_came(self):
        session = self.run_.session(seconds=6)
        runner = self.run_.start("qzrun", session)
        wav, mid = self.wav_mid()
        capture = self.run_.start("qzcapture", "--seconds", 5, "--wav", wav, "--midi", mid, "--json")
        self.run_.wait_for_capture_open()
        time.sleep(1.0)
        runner.kill()
        out, err = capture.communicate(timeout=20)
        self.assertEqual(capture.returncode, 4, err)
        self.assertRegex(err, r"qzcapture: no audio arrived for 2\.0 s: the audio tap stopped without releasing the "
                              r"region \(no heartbeat for \d+\.\d s; did its process die\?\)")
        self.assertEqual(self.check_files(session, 48000), json.loads(out)["frames"])

    def test_a_region_truncated_by_another_process_ends_with_exit_8_and_complete_files(self):
        """On POSIX a process of the same user can truncate a region object;
        qzcapture stops reading it, says so, and closes both files."""
        uid = os.geteuid()
        for region in ("LirroQuazelleMainV1", "LirroQuazelleMidiV1"):
            with self.subTest(region=region):
                self.run_.fresh_regions(region)
                session = self.run_.session(seconds=6)
                self.run_.start("qzrun", session)  # its plug-ins fault on the truncated region: left as they are
                wav, mid = self.wav_mid()
                capture = self.run_.start("qzcapture", "-y", "--seconds", 5, "--wav", wav, "--midi", mid, "--json")
                self.run_.wait_for_capture_open()
                time.sleep(1.0)
                os.truncate(f"/dev/shm/qz-u{uid}-{self.run_.env['QZ_SESSION']}-{region}", 0)
                out, err = capture.communicate(timeout=20)
                self.assertEqual(capture.returncode, 8, err)
                self.assertIn(f"qzcapture: bad region: another process truncated Local\\{region} (/qz-u{uid}-", err)
                self.assertIn("(on POSIX any process of this user can); capture stopped, the files hold the ", err)
                self.assertEqual(self.check_files(session, 48000), json.loads(out)["frames"])

    def test_a_region_name_another_user_took_is_refused_naming_who_can_remove_it(self):
        """Another user made the region's object first, open to all: qzcapture
        of this user refuses it and names the owner, the one user who (with
        root) may remove it from the sticky /dev/shm. Needs root, to be two
        users."""
        if os.geteuid() != 0:
            self.skipTest("needs root, to act as two users")
        victim, squatter = 65533, 65534  # the second is nobody
        name = f"/dev/shm/qz-u{victim}-{self.run_.env['QZ_SESSION']}-LirroQuazelleMainV1"
        with open(name, "wb") as squatted:
            squatted.truncate(8 << 20)
        # Both regions of the victim's name go with the case (Run removes this user's).
        pattern = f"qz-u{victim}-{self.run_.env['QZ_SESSION']}-*"
        self.addCleanup(lambda: [p.unlink() for p in pathlib.Path("/dev/shm").glob(pattern)])
        os.chown(name, squatter, squatter)
        os.chmod(name, 0o666)
        self.run_.path.chmod(0o777)
        done = subprocess.run(command("qzcapture", "-d", 1), env=self.run_.env, cwd=self.run_.path,
                              capture_output=True, text=True, timeout=30, user=victim, group=victim, extra_groups=[])
        self.assertEqual(done.returncode, 7, done.stderr)
        self.assertIn(f"it belongs to another user; only its owner, user nobody (uid {squatter}), or root can "
                      f"remove it (rm {name})", done.stderr)
        self.assertEqual(os.stat(name).st_size, 8 << 20, "left as it was")

    def test_no_owner_within_the_timeout_exits_3(self):
        wav, mid = self.wav_mid()
        done = self.run_.capture("--owner-timeout", 0.3, "--wav", wav, "--midi", mid)
        self.assertEqual(done.returncode, 3)
        self.assertIn("qzcapture: no audio owner appeared within 0.3 s", done.stderr)
        self.assertFalse(wav.exists())

    def test_audio_that_stops_arriving_exits_4_and_keeps_what_came(self):
        session = self.run_.session(seconds=1.0)
        self.run_.start("qzrun", session)
        wav, mid = self.wav_mid()
        done = self.run_.capture("--seconds", 10, "--audio-timeout", 0.5, "--wav", wav, "--midi", mid)
        self.assertEqual(done.returncode, 4, done.stderr)
        self.assertIn("qzcapture: no audio arrived for 0.5 s: the audio tap has gone", done.stderr)
        self.check_files(session, 48000)

    def test_a_file_that_cannot_be_written_exits_5(self):
        session = self.run_.session(seconds=3)
        self.run_.start("qzrun", session)
        wav, mid = self.wav_mid()
        # A journal name one byte too long for the file system, beside a
        # MIDI file whose name fits.
        long_mid = self.run_.path / ("m" * (255 - len(".mid.journal") + 1) + ".mid")
        folder = self.run_.path / "a.wav"
        folder.mkdir()
        for args, message in (
                (("--wav", "/nonexistent-dir/c.wav", "--midi", mid), "cannot write the audio file: /nonexistent-dir/c.wav"),
                (("--wav", wav, "--midi", "/nonexistent-dir/c.mid"), "cannot write the MIDI file: /nonexistent-dir/c.mid"),
                (("--wav", wav, "--midi", long_mid), f"cannot write the MIDI journal: {long_mid}.journal: "),
                (("--wav", folder, "--midi", mid), f"{folder} is a directory; give the name of a file to write")):
            for replace in ((), ("-y",)):
                with self.subTest(args=args, replace=replace):
                    done = self.run_.capture("--seconds", 0.2, *replace, *args)
                    self.assertEqual(done.returncode, 5, done.stderr)
                    self.assertIn(f"qzcapture: {message}", done.stderr)
                    self.assertEqual(sorted(p.name for p in self.run_.path.iterdir()), ["a.wav", "session.txt"],
                                     "nothing is left of a capture that never began")
                    self.assertTrue(folder.is_dir())

    def test_a_sample_rate_change_mid_capture_exits_6_with_the_files_of_before(self):
        self.run_.start("fake_owner", 4, 48000, 800, 44100)
        wav, mid = self.wav_mid()
        done = self.run_.capture("--seconds", 3, "--wav", wav, "--midi", mid, "--json")
        self.assertEqual(done.returncode, 6)
        self.assertIn("qzcapture: the sample rate changed from 48000 Hz to 44100 Hz mid-capture", done.stderr)
        rate, channels, values = cc.read_float_wav(wav)
        self.assertEqual((rate, channels), (48000, 2))
        self.assertEqual(len(values) // 2, json.loads(done.stdout)["frames"])
        self.assertGreater(len(values), 0)

    def on_a_terminal(self, *args, before=None, once_shown=b""):
        """qzcapture's standard error on a pseudo-terminal: (status, what it
        showed, standard output). `before` runs once it has started and shown
        `once_shown`."""
        main, side = pty.openpty()
        capture = subprocess.Popen([str(BIN / "qzcapture"), *map(str, args)], env=self.run_.env,
                                   stdout=subprocess.PIPE, stderr=side)
        os.close(side)
        shown = b""
        while True:
            if before and once_shown in shown:
                before()
                before = None
            try:
                chunk = os.read(main, 65536)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
        os.close(main)
        out, _ = capture.communicate(timeout=30)
        return capture.returncode, shown.decode(), out.decode()

    def test_on_a_terminal_it_shows_the_wait_then_levels_percent_and_time_left(self):
        """The session's left channel is a sine of amplitude 0.25 (-12.0 dBFS);
        its right channel counts frames, far above full scale (CLIP)."""
        session = self.run_.session(seconds=5)
        wav, mid = self.wav_mid()

        def owner_after_a_while():
            time.sleep(1.3)
            self.run_.start("qzrun", session)

        status, shown, out = self.on_a_terminal("-d", 2, "-o", wav, "-m", mid, before=owner_after_a_while)
        self.assertEqual(status, 0, shown)
        lines = shown.split("\r\n")
        waits = lines[0].split("\r")[1:]
        self.assertEqual(waits[0], "waiting for a qzmain~ owner ... 0s (giving up after 10s) ")
        self.assertEqual(waits[-1], "waiting for a qzmain~ owner ... 1s (giving up after 10s) ")
        progress = [line for line in lines[1].split("\r") if line]
        self.assertGreater(len(progress), 10, "the progress line is redrawn in place, ten times a second")
        line = re.compile(r"^\s*(\d+\.\d\d) s\s+(\d+)%\s+(\d+\.\d) s left\s+48000 Hz\s+"
                          r"L\s+(\S+) dBFS(?: (CLIP))?\s+R\s+(\S+) dBFS(?: (CLIP))?\s+(\d+) events\s+nothing lost $")
        parsed = []
        for text in progress:
            got = line.match(text)
            self.assertIsNotNone(got, repr(text))
            parsed.append(got.groups())
        for seconds, percent, left, left_db, left_clip, right_db, right_clip, events in parsed[1:]:
            self.assertAlmostEqual(int(percent), float(seconds) * 50, delta=1.01)  # of 2 s, both rounded
            self.assertAlmostEqual(float(left), 2 - float(seconds), delta=0.051)
            self.assertAlmostEqual(float(left_db), -12.0, delta=0.15)
            self.assertIsNone(left_clip)
            self.assertGreater(float(right_db), 0)
            self.assertEqual(right_clip, "CLIP")
        self.assertEqual(parsed[-1][:3], ("2.00", "100", "0.0"))
        self.assertEqual(lines[2], "", "the summary goes to standard output")
        self.assertIn("captured 2.000 s", out)

        # -q: nothing at all on the terminal.
        status, shown, out = self.on_a_terminal("-q", "-y", "-d", 0.5, "-o", wav, "-m", mid)
        self.assertEqual((status, shown), (0, ""))
        self.assertIn("captured 0.500 s", out)

        # A take shorter than the time between two progress lines still ends
        # on its last one.
        status, shown, out = self.on_a_terminal("-y", "-d", 0.01, "-o", wav, "-m", mid)
        self.assertEqual(status, 0, shown)
        self.assertRegex(shown, r"\r\s*0\.01 s\s+100%\s+0\.0 s left\s+48000 Hz [^\r]*\r\n$")

    def test_on_a_terminal_a_signal_below_zero_only_shows_its_level_on_both_channels(self):
        self.run_.path.joinpath("negative.txt").write_text(
            "sample_rate 48000\nblock 64\nduration 3\nleft constant -0.5\nright constant -0.125\n")
        self.run_.start("qzrun", self.run_.path / "negative.txt")
        wav, mid = self.wav_mid()
        status, shown, _ = self.on_a_terminal("-d", 1, "-o", wav, "-m", mid)
        self.assertEqual(status, 0, shown)
        progress = [line for line in shown.split("\r\n")[-2].split("\r") if line]
        self.assertGreater(len(progress), 3)
        for line in progress[1:]:
            self.assertRegex(line, r"L\s+-6\.0 dBFS\s+R\s+-18\.1 dBFS ")

    def test_a_take_that_appeared_while_waiting_for_an_owner_is_refused_unless_y(self):
        """The names are checked again once the owner came: whatever file of
        the take was made during the wait is refused (9), left as it is, and
        nothing else is made; with -y it is replaced."""
        session = self.run_.session(seconds=30)
        wav, mid = self.wav_mid()
        for name in (wav, mid, mid.with_name(mid.name + ".journal"), wav.with_name(wav.name + ".anchors.jsonl")):
            with self.subTest(name=name.name):
                self.run_.fresh_regions(name.name)  # each wait meets an owner anew

                def appear_then_own():
                    name.write_bytes(b"made during the wait")
                    self.run_.start("qzrun", session)

                status, shown, _ = self.on_a_terminal("-d", 0.2, "-o", wav, "-m", mid, before=appear_then_own,
                                                      once_shown=b"waiting for a qzmain~ owner")
                self.assertEqual(status, 9, shown)
                self.assertIn(f"qzcapture: {name} exists", shown)
                self.assertEqual(name.read_bytes(), b"made during the wait")
                self.assertEqual(sorted(p.name for p in self.run_.path.iterdir()), sorted([name.name, "session.txt"]))
                status, shown, _ = self.on_a_terminal("-y", "-d", 0.2, "-o", wav, "-m", mid)
                self.assertEqual(status, 0, shown)
                self.check_files(session, 48000, frames=9600)
                for p in (wav, mid, wav.with_name(wav.name + ".anchors.jsonl")):
                    p.unlink()

    def test_without_a_duration_the_progress_line_has_no_percent_and_silence_reads_minus_inf(self):
        self.run_.start("fake_owner", 3, 48000)
        self.run_.wait_for_owner()  # else the first line may be the wait for it
        wav, mid = self.wav_mid()
        status, shown, _ = self.on_a_terminal("--audio-timeout", 0.5, "-o", wav, "-m", mid)
        self.assertEqual(status, 4, shown)
        progress = [line for line in shown.split("\r\n")[0].split("\r") if line]
        self.assertRegex(progress[-1], r"^\s*\d+\.\d\d s  48000 Hz  L   -inf dBFS       R   -inf dBFS       "
                                       r"0 events  nothing lost $")

    def test_a_bad_command_line_exits_2_and_help_exits_0(self):
        for args, message in ((["--seconds", "soon"], '--seconds wants a number of seconds above 0, not "soon"'),
                              (["--seconds=0"], '--seconds wants a number of seconds above 0, not "0"'),
                              (["-qd0"], '-d wants a number of seconds above 0, not "0"'),
                              (["--bogus"], 'unknown option "--bogus"'),
                              (["-qx"], 'unknown option "-x"'),
                              (["--seconds=1", "-xq"], 'unknown option "-x"'),
                              (["--o", "1"], 'ambiguous option "--o" (--owner-timeout, --overwrite)'),
                              (["--json=yes"], '"--json" takes no value'),
                              (["--wav"], 'missing value after "--wav"'),
                              (["-qo"], 'missing value after "-o"'),
                              (["--owner-timeout"], 'missing value after "--owner-timeout"'),
                              (["-q", "take.wav"], 'unexpected argument "take.wav"'),
                              (["--", "-d"], 'unexpected argument "-d"'),
                              (["--recover"], 'missing value after "--recover"'),
                              (["--recover", "c.mid", "-d", "3"], '--recover takes no other option, not "-d"'),
                              (["--max-size", "1000"], '--max-size wants a size of at least 1K (bytes, or with K, M, G or T), '
                                                       'not "1000"'),
                              (["--max-size=2X"], '--max-size wants a size of at least 1K'),
                              (["--max-size", "1.5GB"], '--max-size wants a size of at least 1K'),
                              (["--m", "1"], 'ambiguous option "--m" (--midi, --max-size)')):
            with self.subTest(args=args):
                done = self.run_.capture(*args)
                self.assertEqual(done.returncode, 2)
                self.assertIn(message, done.stderr)
        done = self.run_.capture("--help")
        self.assertEqual(done.returncode, 0)
        self.assertTrue(done.stdout.startswith("Usage: qzcapture"))

    def test_options_take_values_after_equals_or_bundled_and_version_says_both_versions(self):
        session = self.run_.session(seconds=3)
        self.run_.start("qzrun", session)
        wav, mid = self.wav_mid()
        for args in ((f"--wav={wav}", f"--midi={mid}", "--seconds=0.5", "--json", "--overwrite"),
                     ("-qyd", "0.5", "-o", wav, f"-m{mid}", "--json", "--"),
                     ("--sec", "0.5", "--ov", "--wav", wav, "--midi", mid, "--js")):  # unambiguous abbreviations
            with self.subTest(args=args):
                done = self.run_.capture(*args)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(json.loads(done.stdout)["frames"], 24000)
        for program in ("qzcapture", "qzstat"):
            with self.subTest(program=program):
                done = subprocess.run(command(program, "--version"), env=self.run_.env, capture_output=True, text=True)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertRegex(done.stdout.replace("\r\n", "\n"),
                                 rf"^{program} \d+\.\d+\.\d+\nreader library \d+\.\d+\.\d+\n$")

    def test_an_existing_take_is_never_replaced_unless_asked_exit_9(self):
        wav, mid = self.wav_mid()
        journal = mid.with_name(mid.name + ".journal")
        anchors = wav.with_name(wav.name + ".anchors.jsonl")
        for existing, message in ((wav, f"{wav} exists; give -y (--overwrite) to replace it"),
                                  (mid, f"{mid} exists; give -y (--overwrite) to replace it"),
                                  (anchors, f"{anchors} exists; give -y (--overwrite) to replace it"),
                                  (journal, f"{journal} exists: it is the MIDI journal of a capture that was killed; "
                                            f"run qzcapture --recover {mid} to keep its events")):
            with self.subTest(existing=existing.name):
                existing.write_bytes(b"the last take")
                # No owner is needed to be refused: nothing is waited for.
                done = self.run_.capture("--owner-timeout", 5, "--wav", wav, "--midi", mid, timeout=4)
                self.assertEqual(done.returncode, 9, done.stderr)
                self.assertIn(f"qzcapture: {message}", done.stderr)
                self.assertEqual(existing.read_bytes(), b"the last take")
                self.assertEqual(sorted(p.name for p in self.run_.path.iterdir()), [existing.name])
                existing.unlink()
        session = self.run_.session(seconds=3)
        self.run_.start("qzrun", session)
        for p in (wav, mid, journal, anchors):
            p.write_bytes(b"the last take")
        done = self.run_.capture("--seconds", 0.5, "--wav", wav, "--midi", mid, "--overwrite")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.check_files(session, 48000, frames=24000)
        self.assertIn('"anchors":1', anchors.read_text().splitlines()[0], "the anchors file was made anew")

    def test_no_file_is_written_through_a_link_planted_in_its_place(self):
        """In a folder others may write to, a link under any name qzcapture
        writes (dangling or not) is refused like a file; -y replaces the link,
        never its target; --recover and the temporary MIDI file write through
        none either."""
        wav, mid = self.wav_mid()
        journal = mid.with_name(mid.name + ".journal")
        anchors = wav.with_name(wav.name + ".anchors.jsonl")
        victim = self.run_.path / "victim"
        # An owner is there, so that a link the check cannot see (under Wine
        # a dangling one) meets the create.
        session = self.run_.session(seconds=30)
        self.run_.start("qzrun", session)
        for name in (wav, mid, journal, anchors):
            for target in (victim, self.run_.path / "absent"):
                with self.subTest(name=name.name, dangling=target != victim):
                    victim.write_bytes(b"someone else's")
                    name.symlink_to(target)
                    try:
                        done = self.run_.capture("-d", 0.2, "--wav", program_path(wav), "--midi", program_path(mid))
                        self.assertEqual(done.returncode, 9, done.stderr)
                        self.assertIn(f"qzcapture: {program_path(name)} exists", done.stderr)
                        self.assertEqual(victim.read_bytes(), b"someone else's")
                        self.assertFalse((self.run_.path / "absent").exists(), "a dangling link made its target")
                        self.assertEqual(sorted(p.name for p in self.run_.path.iterdir()),
                                         sorted([name.name, victim.name, "session.txt"]))
                    finally:
                        name.unlink()
        planted = mid.with_name(mid.name + ".partial")
        planted.symlink_to(victim)
        for name in (wav, mid, journal, anchors):
            name.symlink_to(victim)
        done = self.run_.capture("-y", "-d", 0.5, "--wav", program_path(wav), "--midi", program_path(mid))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(victim.read_bytes(), b"someone else's")
        self.assertFalse(any(p.is_symlink() for p in (wav, mid, anchors)), "each link replaced by a file")
        self.assertFalse(journal.exists() or journal.is_symlink())
        self.check_files(session, 48000, frames=24000)

        # A killed capture's MIDI file, now a link: --recover replaces it.
        capture = self.run_.start("qzcapture", "-y", "--wav", program_path(wav), "--midi", program_path(mid))
        self.run_.wait_for_capture_open()
        time.sleep(1.0)
        capture.kill()
        capture.communicate(timeout=10)
        mid.unlink()
        mid.symlink_to(victim)
        done = self.run_.capture("--recover", program_path(mid))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(victim.read_bytes(), b"someone else's")
        self.assertFalse(mid.is_symlink())
        self.assertGreater(len(cc.midi_events(mid, 48000)), 0)
        self.assertTrue(planted.is_symlink(), "a name it did not make is left alone")
        self.assertEqual(sorted(p.name for p in self.run_.path.iterdir()),
                         sorted([p.name for p in (wav, mid, anchors, planted, victim)] + ["session.txt"]))

    def test_two_captures_on_the_same_names_at_once_leave_one_take_whole(self):
        """Two qzcaptures wait for one owner, so both find the names free,
        and a preloaded barrier holds each right before it creates its WAV
        until the other is there too: one gets every name, the other exits
        9 and leaves the first one's take whole."""
        wav, mid = self.wav_mid()
        barrier = self.run_.path / "barrier"
        barrier.mkdir()
        env = dict(self.run_.env, LD_PRELOAD=str(BIN / "libcreate_barrier.so"), QZ_CREATE_BARRIER_DIR=str(barrier),
                   ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
        captures = [subprocess.Popen(command("qzcapture", "-d", 1, "--wav", wav, "--midi", mid, "--json"), env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(2)]
        self.run_.children.extend(captures)
        session = self.run_.session(seconds=4)
        self.run_.start("qzrun", session)
        results = sorted((c.wait(timeout=30),) + c.communicate() for c in captures)
        self.assertEqual(len(list(barrier.iterdir())), 2, "both came to the create")
        (won, out, err), (lost, _, lost_err) = results
        self.assertEqual((won, lost), (0, 9), err + lost_err)
        self.assertRegex(lost_err, rf"qzcapture: {re.escape(str(wav))} exists; give -y \(--overwrite\) to replace it")
        self.check_files(session, 48000, frames=json.loads(out)["frames"])

    def test_the_json_summary_parses_whatever_the_file_names_hold(self):
        """Backslashes of Windows paths, quotes, control characters, non-ASCII
        and (natively) bytes that are not UTF-8: the summary is valid JSON
        and names the files as given."""
        session = self.run_.session(seconds=4)
        self.run_.start("qzrun", session)
        if WINE_RUN:  # what a Windows file name may hold
            names = ["C rec", "tmp", "テスト", "Привет мир", "a'b;c,d"]
        else:
            names = ['a "quoted" \\ dir', "tab\there", "new\nline", "cr\rand\x01\x1f", "テスト Привет",
                     os.fsdecode(b"latin1-\xe9")]
        for name in names:
            with self.subTest(name=name):
                folder = self.run_.path / name
                folder.mkdir()
                wav, mid = folder / "c.wav", folder / "c.mid"
                done = self.run_.capture("-d", 0.3, "--json", "-o", program_path(wav), "-m", program_path(mid))
                self.assertEqual(done.returncode, 0, done.stderr)
                summary = json.loads(done.stdout)
                expected = [program_path(wav), program_path(mid)]
                if "\udce9" in name:  # not UTF-8: the byte is replaced, and the bytes come too
                    self.assertEqual([bytes.fromhex(summary["wav_bytes"]), bytes.fromhex(summary["midi_bytes"])],
                                     [os.fsencode(e) for e in expected])
                    expected = [e.replace("\udce9", "\ufffd") for e in expected]
                else:
                    self.assertNotIn("wav_bytes", summary)
                self.assertEqual([summary["wav"], summary["midi"]], expected)
                self.assertEqual(summary["frames"], 14400)
                self.assertEqual(read_with_libsndfile(wav)[0], 48000)

    def test_records_to_and_recovers_from_folders_named_in_japanese_and_cyrillic(self):
        session = self.run_.session(seconds=12)
        parsed = cc.parse_session(session)
        self.run_.start("qzrun", session)
        for folder, wav_name, mid_name in (("録音テスト", "テイク.wav", "テイク.mid"),
                                           ("Запись", "дубль.wav", "дубль.mid")):
            with self.subTest(folder=folder):
                wav, mid = self.run_.path / folder / wav_name, self.run_.path / folder / mid_name
                wav.parent.mkdir()
                done = self.run_.capture("-d", 1, "-o", program_path(wav), "-m", program_path(mid), "--json")
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(json.loads(done.stdout)["wav"], program_path(wav))
                self.check_files(session, 48000, frames=48000, wav=wav, mid=mid)

                # Killed: the WAV stands, and the journal turns into the MIDI file.
                capture = self.run_.start("qzcapture", "-y", "-o", program_path(wav), "-m", program_path(mid))
                self.run_.wait_for_capture_open()
                time.sleep(1.5)
                capture.kill()
                capture.communicate(timeout=10)
                journal = mid.with_name(mid.name + ".journal")
                self.assertTrue(journal.exists())
                done = self.run_.capture("--recover", program_path(mid))
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn(f"-> {program_path(mid)}", done.stdout)
                self.assertFalse(journal.exists())
                right = read_with_libsndfile(wav)[2][1::2]
                first = int(right[0])
                recovered = [(int(right[c[0]]),) + c[1:] for c in cc.midi_events(mid, 48000)]
                self.assertGreater(len(recovered), 0)
                played = [p for p in cc.played_messages(parsed) if first < p[0] < first + len(right)]
                after_open = [r for r in recovered if r[0] != first]
                self.assert_played_events(recovered, played[:len(after_open)], first, parsed)

    def test_recover_refuses_what_is_no_journal_with_exit_5(self):
        wav, mid = self.wav_mid()
        mid.with_name(mid.name + ".journal").write_bytes(b"MThd\0\0\0\6\0\1\0\1\0\x60\0\0")
        for target, message in ((self.run_.path / "absent.mid", "absent.mid.journal: No such file or directory"),
                                (mid, "c.mid.journal: not a qzcapture MIDI journal")):
            with self.subTest(target=target.name):
                done = self.run_.capture("--recover", target)
                self.assertEqual(done.returncode, 5)
                self.assertIn(f"qzcapture: cannot recover {target}: ", done.stderr)
                self.assertIn(message, done.stderr)
                self.assertFalse(target.exists(), "no MIDI file made of nothing")


class StatTest(unittest.TestCase):
    def setUp(self):
        self.run_ = Run(self.id().split(".")[-1])
        self.addCleanup(self.run_.close)

    def test_watch_reports_every_interval_until_ctrl_c(self):
        self.run_.start("qzrun", self.run_.session(seconds=3))
        time.sleep(0.3)
        watch = self.run_.start("qzstat", "--json", "-wi", 100)
        time.sleep(1.0)
        watch.send_signal(signal.SIGINT)
        out, err = watch.communicate(timeout=10)
        self.assertEqual(watch.returncode, 0, err)
        reports = [json.loads(line) for line in out.splitlines()]
        self.assertGreaterEqual(len(reports), 2, "more than one report")
        self.assertLessEqual(len(reports), 15, "no faster than the interval")
        self.assertTrue(all(r["audio"]["exists"] and r["midi"]["exists"] for r in reports))
        self.assertEqual(reports[-1]["audio"]["state"], "owned, capture closed")
        self.assertEqual(reports[-1]["midi"]["port_counts"], [1, 0, 1, 0, 0, 0, 0, 0])
        self.assertEqual(reports[-1]["audio"]["sample_rate"], 48000)
        indices = [r["audio"]["frame_total"] for r in reports]
        self.assertEqual(indices, sorted(indices))
        self.assertGreater(indices[-1], indices[0], "the owner's frame total moves while watched")


if __name__ == "__main__":
    BIN = pathlib.Path(sys.argv[1])
    rest = sys.argv[2:]
    if rest[:1] == ["--wine-run"]:
        WINE_RUN, rest = rest[1], rest[2:]
        STOP_SIGNALS = (signal.SIGINT,)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
