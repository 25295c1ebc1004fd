#!/usr/bin/python3
"""The Pd externals inside a running Pd: Debian's pd, real-time scheduling
without an audio device, the installed library folder on its search path.
A fixture patch (tap_session.pd) plays a sequence file that each case writes:
MIDI bytes into qzmidi 1 and qzmidi 2, messages to canvases, and reports of
how many frames Pd had processed when each one was delivered. qzcapture and
qzstat, in processes of their own, read what the taps hand over.

Usage: pd_test.py PD LIBRARY_DIR QZCAPTURE QZSTAT [unittest arguments, e.g. CaptureTest]
"""
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

import numpy

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "demo"))
import check_capture as cc  # noqa: E402  (RIFF WAV and SMF readers, the tap's byte parser)

PD = LIBRARY = QZCAPTURE = QZSTAT = None
FIXTURE = pathlib.Path(__file__).resolve().parent / "tap_session.pd"
RATE = 48000
BLOCK = 64  # Pd's block: a message delivered between two blocks is stamped with the next one's first frame
CONNECTION_ERROR = "error: Could not create a local Quazelle audio connection."
MIDI_ERROR = "error: Quazelle MIDI capture unavailable. Musical output unchanged."


class PdRun:
    """One case's processes and files, in a section namespace of its own."""

    def __init__(self, case):
        self.dir = tempfile.TemporaryDirectory(prefix="qz-pd-test-")
        self.path = pathlib.Path(self.dir.name)
        self.env = dict(os.environ, QZ_SESSION=f"pdtest{os.getpid()}-{case}")
        self.children = []

    def shm(self, kind):
        """The POSIX object of a region ("Main" or "Midi") in this session."""
        return pathlib.Path("/dev/shm") / f"qz-u{os.geteuid()}-{self.env['QZ_SESSION']}-LirroQuazelle{kind}V1"

    def tool(self, program, *args):
        child = subprocess.Popen([str(program), *map(str, args)], env=self.env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.children.append(child)
        return child

    def pd(self, patch, *extra, search_path=True, home=None, timeout=60):
        """Runs pd on `patch` until it quits itself; returns its status and
        console (stderr) lines. `search_path`: our library folder on Pd's path."""
        env = dict(self.env)
        if os.environ.get("QZ_PD_PRELOAD"):
            # A sanitizer build: pd itself is not instrumented, and frees
            # nothing at quit, so leaks are not looked for in it.
            env["LD_PRELOAD"] = os.environ["QZ_PD_PRELOAD"]
            env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        if home is not None:
            env["HOME"] = str(home)
        path = ["-path", str(LIBRARY)] if search_path else []
        done = subprocess.run([PD, "-nogui", "-nosound", "-nomidi", "-noprefs", "-r", str(RATE), *path, "-stderr",
                               *extra, "-open", str(patch)], env=env, capture_output=True, text=True, timeout=timeout)
        return done.returncode, done.stderr.splitlines()

    def play(self, sequence, timeout=60):
        """Plays `sequence` (qlist lines) through the fixture patch."""
        shutil.copy(FIXTURE, self.path / FIXTURE.name)
        (self.path / "seq.txt").write_text("".join(line + ";\n" for line in sequence))
        return self.pd(self.path / FIXTURE.name, timeout=timeout)

    def stat(self):
        done = subprocess.run([str(QZSTAT), "--json"], env=self.env, capture_output=True, text=True,
                              timeout=30)
        return json.loads(done.stdout)

    def close(self):
        for child in self.children:
            if child.poll() is None:
                child.kill()
            child.communicate()
        for kind in ("Main", "Midi"):
            self.shm(kind).unlink(missing_ok=True)
        self.dir.cleanup()


def reports(console):
    """(frames processed before delivery, what was reported) of each qz-frames
    line. Pd prints six significant digits: frame counts are exact below
    1,000,000 (20 s at 48 kHz, longer than any case runs), and int() refuses
    the exponent form beyond."""
    out = []
    for line in console:
        if line.startswith("qz-frames: "):
            words = line.split()[1:]
            out.append((int(words[0]), words[1:]))
    return out


def canvases(patch):
    """The boxes of a patch file's canvases, by name ("" the patch itself, a
    subpatch the name after `pd`): each a list of (kind, text), kind "text",
    "obj" or "msg"."""
    found, stack = {}, []
    for record in re.split(r"(?<!\\);\s*", patch.read_text()):
        words = record.split()
        if words[:2] == ["#N", "canvas"]:
            stack.append([])
        elif words[:1] == ["#X"] and words[1] in ("text", "obj", "msg"):
            stack[-1].append((words[1], " ".join(words[4:]).replace("\\,", ",")))
        elif words[:2] == ["#X", "restore"]:
            found[" ".join(words[5:])] = stack.pop()
    found[""] = stack.pop()
    return found


def errors(console):
    return [line for line in console if line.startswith("error:") or "couldn't create" in line]


def midi_event(after_ms, port, data):
    """qlist lines that send `data` one byte at a time to qzmidi `port`,
    `after_ms` after the line before, then report it."""
    lines = [f"{after_ms} qz-midi{port} {data[0]}"] + [f"0 qz-midi{port} {b}" for b in data[1:]]
    return lines + [f"0 qz-report {port} " + " ".join(map(str, data))]


class PdCase(unittest.TestCase):
    def setUp(self):
        self.run_ = PdRun(self.id().split(".")[-1])
        self.addCleanup(self.run_.close)


class HelpPatchTest(PdCase):
    def test_each_help_patch_opens_without_errors(self):
        for name, region in (("qzmain~-help.pd", "Main"), ("qzmidi-help.pd", "Midi")):
            with self.subTest(name=name):
                status, console = self.run_.pd(LIBRARY / name, "-send", "pd quit")
                self.assertEqual(status, 0)
                self.assertEqual(console, [], "nothing on Pd's console")
                # The example taps were created: they made their region.
                self.assertTrue(self.run_.shm(region).exists())
                self.run_.shm(region).unlink()

    def test_each_help_patch_carries_meta_a_reference_and_see_also(self):
        # Neither object has an outlet, so neither META names one.
        website = os.environ.get("QZ_PACKAGE_WEBSITE", "")
        for name, other, inlets in (("qzmain~-help.pd", "qzmidi", ["INLET_0 signal", "INLET_1 signal"]),
                                    ("qzmidi-help.pd", "qzmain~", ["INLET_0 float"])):
            with self.subTest(name=name):
                patch = canvases(LIBRARY / name)
                meta = dict(text.split(" ", 1) for kind, text in patch["META"] if kind == "text")
                wanted = {"DESCRIPTION", "LICENSE", "VERSION", "AUTHOR", "KEYWORDS"} | {i.split()[0] for i in inlets}
                self.assertEqual(set(meta), wanted | ({"WEBSITE"} if website else set()))
                self.assertEqual((meta["LICENSE"], meta["VERSION"], meta["AUTHOR"], meta.get("WEBSITE", "")),
                                 ("MIT", os.environ["QZ_PROJECT_VERSION"], "Lirro", website))
                self.assertIn("capture", meta["KEYWORDS"].split())
                for inlet in inlets:
                    key, kind = inlet.split()
                    self.assertTrue(meta[key].startswith(f"{kind} - "), meta[key])
                # Where to get a recorder, and the -y that lets the try be repeated.
                text = " ".join(text for kind, text in patch[""] if kind == "text")
                self.assertIn("qzcapture -y -d 10", text)
                self.assertIn("quazelle-reader-" + os.environ["QZ_PROJECT_VERSION"] + "-linux-x86_64.tar.gz", text)
                reference = " ".join(text for _, text in patch["reference"])
                for heading in ("Inlets:", "Outlets:", "Arguments:"):
                    self.assertIn(heading, reference)
                # "see also" beside a box of the other object, which opens its help.
                self.assertTrue([text for kind, text in patch[""] if kind == "text" and text.startswith("see also")])
                self.assertIn(other, [text.split()[0] for kind, text in patch[""] if kind == "obj"])

    def test_pd_finds_the_folder_in_the_users_extra_folder_as_the_readme_says(self):
        home = self.run_.path / "home"
        extra = home / ".local/lib/pd/extra"
        extra.mkdir(parents=True)
        (extra / "quazelle").symlink_to(LIBRARY)
        patch = self.run_.path / "uses.pd"
        patch.write_text("#N canvas 0 0 400 300 12;\n#X obj 10 10 quazelle/qzmidi 3;\n#X obj 10 40 quazelle/qzmain~;\n"
                         "#X declare -path quazelle;\n#X obj 10 70 declare -path quazelle;\n#X obj 10 100 qzmidi 5;\n")
        status, console = self.run_.pd(patch, "-send", "pd quit", search_path=False, home=home)
        self.assertEqual((status, console), (0, []))
        self.assertEqual(self.run_.stat()["midi"]["port_counts"], [0, 0, 1, 0, 1, 0, 0, 0])
        self.assertEqual(self.run_.stat()["audio"]["exists"], True)


class LibraryTest(unittest.TestCase):
    def test_the_folder_holds_both_externals_each_exporting_only_its_setup_routine(self):
        self.assertEqual(sorted(p.name for p in LIBRARY.iterdir()),
                         ["LICENSE", "README.md", "qzmain~-help.pd", "qzmain~.pd_linux", "qzmidi-help.pd",
                          "qzmidi.pd_linux"])
        self.assertEqual((LIBRARY / "LICENSE").read_bytes(), (ROOT / "LICENSE").read_bytes())
        for name, setup in (("qzmain~.pd_linux", "qzmain_tilde_setup"), ("qzmidi.pd_linux", "qzmidi_setup")):
            with self.subTest(name=name):
                done = subprocess.run(["nm", "-D", "--defined-only", str(LIBRARY / name)], capture_output=True,
                                      text=True, check=True)
                self.assertEqual([line.split()[-1] for line in done.stdout.splitlines()], [setup])


def midi_traffic(until_ms, step_ms):
    """Events every `step_ms` on ports 1 and 2: notes with running status, a
    real-time byte and numbers with fractions inside messages, controllers,
    program changes. Returns qlist lines."""
    lines, i, at = [], 0, step_ms
    while at < until_ms:
        n = 36 + i % 48
        port, data = [
            (1, [0x90, n, 100]),
            (1, [n + 1, 90]),  # running status
            (2, [0xB0, 7, i % 128]),
            (1, [0x80, n, 0xF8, 64]),  # real-time byte inside a message
            (2, [0xC3, i % 128]),
            (1, [0x90, 60.5, n, 0.25, 30]),  # fractions: no bytes at all
        ][i % 6]
        lines += midi_event(step_ms, port, data)
        i, at = i + 1, at + step_ms
    return lines


def delivered_messages(console):
    """The channel messages of every reported MIDI event, each at the frame
    number (counter value) of the first frame of the block after its delivery."""
    played = []
    for frames, words in reports(console):
        if words[0] in ("1", "2"):
            data = [float(w) for w in words[1:]]
            played.append((frames + 1, int(words[0]), [int(b) for b in data if b.is_integer()]))
    return cc.played_messages({"midi": played})


class CaptureTest(PdCase):
    def test_the_capture_holds_every_frame_and_every_midi_event_at_the_block_pd_delivered_it_in(self):
        wav, mid = self.run_.path / "c.wav", self.run_.path / "c.mid"
        seconds = 1.5
        capture = self.run_.tool(QZCAPTURE, "--seconds", seconds, "--wav", wav, "--midi", mid, "--json",
                                 "--owner-timeout", 30)
        status, console = self.run_.play(midi_traffic(4500, 13.7) + ["500 pd quit"])
        out, err = capture.communicate(timeout=30)
        self.assertEqual(status, 0, console)
        self.assertEqual(errors(console), [])
        self.assertEqual(capture.returncode, 0, err)

        summary = json.loads(out)
        frames = round(seconds * RATE)
        self.assertEqual((summary["sample_rate"], summary["frames"], summary["frames_lost"]), (RATE, frames, 0))
        self.assertEqual(summary["ports"], [1, 2])

        rate, channels, values = cc.read_float_wav(wav)
        self.assertEqual((rate, channels, len(values) // 2), (RATE, 2, frames))
        left = numpy.array(values[0::2], dtype=numpy.float32)
        right = numpy.array(values[1::2], dtype=numpy.float32)
        # The right channel counts Pd's frames (1 at the first DSP frame): one
        # unbroken run; the left one is that count times 0.001 in Pd's floats.
        first = int(right[0])
        numpy.testing.assert_array_equal(right, numpy.arange(first, first + frames, dtype=numpy.float32))
        numpy.testing.assert_array_equal(left, right * numpy.float32(0.001))
        self.assertEqual((first - 1) % BLOCK, 0, "capture starts at a block")

        # Every event delivered while capture was open, stamped with the first
        # frame of the block that followed its delivery. One delivered just
        # before the first captured block may precede the opening of capture.
        captured = sorted((int(right[e[0]]),) + e[1:] for e in cc.midi_events(mid, RATE))
        played = delivered_messages(console)
        inside = [p for p in played if first < p[0] < first + frames]
        at_start = [p for p in played if p[0] == first and p in captured]
        self.assertGreater(len(inside), 50)
        self.assertEqual(captured, sorted(inside + at_start))
        self.assertEqual(len(captured), summary["events"])


class ConsoleTest(PdCase):
    def test_a_wrong_sized_audio_region_is_reported_once_per_object_and_left_as_it_was(self):
        region = self.run_.shm("Main")
        content = bytes(range(256)) * 16
        region.write_bytes(content)
        region.chmod(0o600)
        status, console = self.run_.play(["300 pd quit"])
        self.assertEqual(status, 0)
        # Neither qzmain~ can open the audio region; qzmidi 1 and qzmidi 2
        # cannot map its header. Each says why, and how to remove it.
        why = (f"The region is refused: {region}: it is smaller than the region's 4194560 bytes; "
               f"remove it with: rm {region}")
        self.assertEqual(sorted(errors(console)), [f"{CONNECTION_ERROR} {why}"] * 2 + [f"{MIDI_ERROR} {why}"] * 2)
        self.assertEqual(region.read_bytes(), content)
        self.assertEqual(self.run_.stat()["midi"]["port_counts"], [1, 1, 0, 0, 0, 0, 0, 0])

    def test_a_port_that_is_not_a_whole_number_from_1_to_8_makes_no_object_and_no_message(self):
        refused = ["0", "9", "-1", "2.5", "1e+10", ""]
        boxes = [f"0 pd-waiter obj 10 {20 * i} qzmidi {port}" for i, port in enumerate(refused + ["8"])]
        status, console = self.run_.play(boxes + ["100 pd quit"])
        self.assertEqual(status, 0)
        # Pd's own word for each box it could not create, and nothing of ours.
        self.assertEqual(len([line for line in errors(console) if "couldn't create" in line]), len(refused), console)
        self.assertEqual([line for line in console if line.startswith("error:") or "Quazelle" in line], [])
        # The patch's qzmidi 1 and qzmidi 2, and the 8.
        self.assertEqual(self.run_.stat()["midi"]["port_counts"], [1, 1, 0, 0, 0, 0, 0, 1])


class HandoverTest(PdCase):
    """The patch's qzmain~ owns the region; a second one, which gets blocks
    from 250 ms on, waits. qzstat watches the header meanwhile."""

    def play_watched(self, sequence):
        watch = self.run_.tool(QZSTAT, "--watch", "--json", "--interval", 50)
        status, console = self.run_.play(["250 qz-waiter-dsp 1"] + sequence)
        watch.send_signal(signal.SIGINT)
        out, _ = watch.communicate(timeout=30)
        self.assertEqual(status, 0)
        self.assertEqual(errors(console), [])
        headers = [json.loads(line)["audio"] for line in out.splitlines()]
        owned = [h for h in headers if h["exists"] and int(h["owner_token"], 16)]
        tokens = list(dict.fromkeys(h["owner_token"] for h in owned))
        # The owner's token, then the waiter's: the waiter never took the
        # region while the owner was live.
        self.assertEqual(len(tokens), 2, tokens)
        return {words[0]: frames for frames, words in reports(console)}, owned, tokens

    def test_deleting_the_owner_hands_the_stream_to_the_waiting_tap_at_its_next_block(self):
        marks, _, tokens = self.play_watched(["1250 qz-report delete", "0 pd-taps clear",
                                              "1500 qz-report quit", "0 pd quit"])
        header = self.run_.stat()["audio"]
        self.assertEqual(header["owner_token"], tokens[1])
        self.assertEqual(header["sample_rate"], RATE)
        # The waiter's frame total counts the blocks from the one right after
        # the deletion to the last before Pd quit: it claimed at once, not
        # after the owner's heartbeat had aged, and held nothing before.
        self.assertEqual(header["frame_total"], marks["quit"] - marks["delete"])

    def test_an_owner_that_stops_getting_blocks_is_taken_over_once_its_heartbeat_is_1500_ms_old(self):
        _, owned, tokens = self.play_watched(["750 qz-taps-dsp 0", "3000 pd quit"])
        last_heartbeat = max(h["heartbeat"] for h in owned if h["owner_token"] == tokens[0])
        # The waiter's heartbeat when first seen owning is its claim's tick or
        # later: never less than 1,500 ms after the old owner's last block. (A
        # report taken between the claim and the waiter's first heartbeat
        # still shows the old one.)
        first_seen = next(h for h in owned if h["owner_token"] == tokens[1] and h["heartbeat"] != last_heartbeat)
        self.assertGreaterEqual(first_seen["heartbeat"] - last_heartbeat, 1500)
        self.assertEqual(self.run_.stat()["audio"]["owner_token"], tokens[1])


if __name__ == "__main__":
    PD, LIBRARY, QZCAPTURE, QZSTAT = sys.argv[1], pathlib.Path(sys.argv[2]), sys.argv[3], sys.argv[4]
    unittest.main(argv=[sys.argv[0]] + sys.argv[5:], verbosity=2)
