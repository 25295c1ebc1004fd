#!/usr/bin/python3
"""A consumer in Python: loads the reader library with ctypes, keeps capture
open, reads SECONDS of audio into a NumPy array and the MIDI events that
arrive meanwhile, and prints a summary.

    read_capture.py [--library PATH] [SECONDS]

Exit status as the C example's: 0 read to the end, 1 the library or the
regions failed, 2 bad command line, 3 no audio owner within 10 s, 4 the
audio stopped before the end.

The library is found by --library, else $QZR_LIBRARY, else the system's
search for "quazelle_reader" (libquazelle_reader.so, quazelle_reader.dll).
As a module: capture(load_library(), seconds) returns a Capture.
"""
import argparse
import ctypes
import ctypes.util
import dataclasses
import os
import sys
import time

import numpy as np

U64, I64, I32 = ctypes.c_uint64, ctypes.c_int64, ctypes.c_int32
FRAME_CHUNK = 65536
EVENT_CHUNK = 4096


class AudioHeader(ctypes.Structure):
    _fields_ = [("magic", U64), ("sample_rate", I64), ("write_index", U64), ("heartbeat", U64),
                ("capture_deadline", U64), ("owner_token", U64), ("frame_total", I64),
                ("consistent", I32), ("reserved", I32)]


class AudioRead(ctypes.Structure):
    _fields_ = [("first_frame", U64), ("frames", U64), ("lost", U64), ("owner", U64),
                ("owner_changed", I32), ("reserved", I32)]


class MidiEvent(ctypes.Structure):
    _fields_ = [("sequence", U64), ("owner", U64), ("position", U64), ("port", ctypes.c_uint8),
                ("status", ctypes.c_uint8), ("data1", ctypes.c_uint8), ("data2", ctypes.c_uint8),
                ("reserved", ctypes.c_uint32)]


class MidiRead(ctypes.Structure):
    _fields_ = [("events", U64), ("overwritten", U64), ("skipped", U64), ("waiting", I32), ("rejected", ctypes.c_uint32)]


class ReaderError(RuntimeError):
    pass


class NoOwner(ReaderError):
    pass


def load_library(path=None):
    """The library with every function's signature declared."""
    path = path or os.environ.get("QZR_LIBRARY") or ctypes.util.find_library("quazelle_reader")
    if not path:
        raise ReaderError("cannot find the quazelle_reader library: pass --library or set QZR_LIBRARY")
    lib = ctypes.CDLL(path)
    lib.qzr_version.restype, lib.qzr_version_string.restype = ctypes.c_uint32, ctypes.c_char_p
    # Major version 1, and 1.1 or later for qzr_owner_is_live.
    if lib.qzr_version() >> 16 != 1 or lib.qzr_version() < 0x010100:
        raise ReaderError(f"library {lib.qzr_version_string().decode()} is not 1.1 or a later 1.x")
    handle, status, p = ctypes.c_void_p, ctypes.c_int, ctypes.POINTER
    for name, result, args in [
        ("qzr_version", ctypes.c_uint32, []),
        ("qzr_version_string", ctypes.c_char_p, []),
        ("qzr_status_message", ctypes.c_char_p, [status]),
        ("qzr_tick_ms", U64, []),
        ("qzr_regions_open", status, [ctypes.c_int, p(handle), ctypes.c_char_p, ctypes.c_size_t]),
        ("qzr_regions_close", None, [handle]),
        ("qzr_audio_header_snapshot", status, [handle, p(AudioHeader)]),
        ("qzr_owner_is_live", ctypes.c_int, [p(AudioHeader), U64]),
        ("qzr_capture_create", status, [handle, p(handle)]),
        ("qzr_capture_keep_open", status, [handle, U64, p(ctypes.c_int)]),
        ("qzr_capture_destroy", None, [handle]),
        ("qzr_audio_reader_create", status, [handle, p(handle)]),
        ("qzr_audio_reader_start", status, [handle]),
        ("qzr_audio_reader_read", status, [handle, ctypes.c_void_p, ctypes.c_size_t, p(AudioRead)]),
        ("qzr_audio_reader_position", U64, [handle]),
        ("qzr_audio_reader_owner", U64, [handle]),
        ("qzr_audio_reader_destroy", None, [handle]),
        ("qzr_midi_reader_create", status, [handle, p(handle)]),
        ("qzr_midi_reader_start", status, [handle]),
        ("qzr_midi_reader_read", status, [handle, p(MidiEvent), ctypes.c_size_t, U64, p(MidiRead)]),
        ("qzr_midi_reader_destroy", None, [handle]),
    ]:
        function = getattr(lib, name)
        function.restype, function.argtypes = result, args
    return lib


@dataclasses.dataclass
class Capture:
    sample_rate: int
    frames: np.ndarray  # (n, 2) float32, left and right; lost frames are silence
    events: list        # (frame of the capture, port, status, data1, data2)
    lost: int = 0
    overwritten: int = 0
    skipped: int = 0
    outside: int = 0
    stopped: str = ""   # why it ended before the end, "" when it did not


def check(lib, status):
    if status != 0:
        raise ReaderError(lib.qzr_status_message(status).decode())


def capture(lib, seconds, owner_timeout_s=10.0, quiet_s=2.0):
    regions = ctypes.c_void_p()
    detail = ctypes.create_string_buffer(256)
    status = lib.qzr_regions_open(0, ctypes.byref(regions), detail, len(detail))
    if status != 0:
        raise ReaderError(f"{lib.qzr_status_message(status).decode()}: {detail.value.decode()}")
    cap, audio, midi = ctypes.c_void_p(), ctypes.c_void_p(), ctypes.c_void_p()
    try:
        header = AudioHeader()
        give_up = time.monotonic() + owner_timeout_s
        while True:
            check(lib, lib.qzr_audio_header_snapshot(regions, ctypes.byref(header)))
            # Live: a heartbeat fresher than QZR_OWNER_STALE_MS (1,500 ms).
            if header.sample_rate > 0 and lib.qzr_owner_is_live(ctypes.byref(header), lib.qzr_tick_ms()):
                break
            if time.monotonic() >= give_up:
                raise NoOwner("no audio owner: is a patch with qzmain~ running with audio on?")
            time.sleep(0.002)
        rate = header.sample_rate
        target = round(seconds * rate)
        check(lib, lib.qzr_capture_create(regions, ctypes.byref(cap)))
        check(lib, lib.qzr_audio_reader_create(regions, ctypes.byref(audio)))
        check(lib, lib.qzr_midi_reader_create(regions, ctypes.byref(midi)))
        # Positions first, then open: everything written once capture is open is new.
        check(lib, lib.qzr_audio_reader_start(audio))
        check(lib, lib.qzr_midi_reader_start(midi))
        owner, first = lib.qzr_audio_reader_owner(audio), lib.qzr_audio_reader_position(audio)
        check(lib, lib.qzr_capture_keep_open(cap, lib.qzr_tick_ms(), None))

        result = Capture(rate, np.zeros((target, 2), np.float32), [])
        chunk = np.empty((FRAME_CHUNK, 2), np.float32)  # C layout: left, right per frame, as qzr_frame
        events = (MidiEvent * EVENT_CHUNK)()
        done, last_audio, kept = 0, time.monotonic(), []
        while True:
            check(lib, lib.qzr_capture_keep_open(cap, lib.qzr_tick_ms(), None))
            # Audio before MIDI: an event stamped inside a block read is then visible.
            read = AudioRead()
            check(lib, lib.qzr_audio_reader_read(audio, chunk.ctypes.data, FRAME_CHUNK, ctypes.byref(read)))
            if read.owner_changed:
                result.stopped = "the audio owner changed"
            else:
                if read.frames:
                    last_audio = time.monotonic()
                gone = min(read.lost, target - done)  # left as silence: the timeline is kept
                result.lost += gone
                done += gone
                n = min(read.frames, target - done)
                result.frames[done:done + n] = chunk[:n]
                done += n
                if not result.stopped and time.monotonic() - last_audio >= quiet_s:
                    result.stopped = f"no audio arrived for {quiet_s:g} s"
            # An event may come before the block it is stamped on (it is posted
            # between blocks): keep every event of this stream and judge it at
            # the end. On the last turn a slot still being written is waited
            # for (the reader gives up on it after 100 ms).
            last_turn = done >= target or bool(result.stopped)
            m = MidiRead()
            while True:
                check(lib, lib.qzr_midi_reader_read(midi, events, EVENT_CHUNK, lib.qzr_tick_ms(), ctypes.byref(m)))
                result.overwritten += m.overwritten
                result.skipped += m.skipped
                for e in events[:m.events]:
                    if e.owner == owner and e.position >= first:
                        kept.append((e.position - first, e.port, e.status, e.data1, e.data2))
                    else:
                        result.outside += 1
                if last_turn and m.waiting:
                    time.sleep(0.001)
                elif m.events < EVENT_CHUNK:
                    break
            if last_turn:
                result.frames = result.frames[:done]
                result.events = [e for e in kept if e[0] < done]  # past the last frame read: outside
                result.outside += len(kept) - len(result.events)
                return result
            time.sleep(0.002)
    finally:
        lib.qzr_capture_destroy(cap)  # closes capture
        lib.qzr_midi_reader_destroy(midi)
        lib.qzr_audio_reader_destroy(audio)
        lib.qzr_regions_close(regions)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--library")
    parser.add_argument("seconds", nargs="?", type=float, default=5.0)
    args = parser.parse_args()
    if args.seconds <= 0:
        parser.error("SECONDS must be more than 0")
    try:
        lib = load_library(args.library)
        c = capture(lib, args.seconds)
    except (ReaderError, OSError) as e:
        print(f"read_capture.py: {e}", file=sys.stderr)
        return 3 if isinstance(e, NoOwner) else 1
    print(f"quazelle reader {lib.qzr_version_string().decode()}")
    for frame, port, status, data1, data2 in c.events:
        print(f"event {frame} port {port}: {status:02X} {data1:02X} {data2:02X}")
    print(f"frames {len(c.frames)} ({len(c.frames) / c.sample_rate:.3f} s at {c.sample_rate} Hz), lost {c.lost}")
    for name, channel in (("left", c.frames[:, 0]), ("right", c.frames[:, 1])):
        if len(channel):
            rms = float(np.sqrt(np.mean(np.square(channel, dtype=np.float64))))
            print(f"{name}: min {channel.min():.6f} max {channel.max():.6f} rms {rms:.6f}")
    print(f"events {len(c.events)}, overwritten {c.overwritten}, skipped {c.skipped}, outside {c.outside}")
    if c.stopped:
        print(f"read_capture.py: stopped early: {c.stopped}", file=sys.stderr)
        return 4
    return 0


if __name__ == "__main__":
    sys.exit(main())
