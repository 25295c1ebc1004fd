#!/usr/bin/python3
"""Checks a capture of the demo session against what was played.

Usage: check_capture.py SESSION CAPTURE.wav CAPTURE.mid SUMMARY.json SECONDS

The session's right channel is each frame's number in the session, so every
captured frame tells where in the session it was played: the audio must be one
unbroken run of session frames (none lost, none repeated) with the left sine
exact, and every MIDI event must sit on the captured frame that was played at
the frame where the session sent it. Exits 1 on any failure.
"""
import json
import math
import struct
import sys

import mido


def parse_session(path):
    """The statements check_capture needs: rate, block, signals, MIDI lines."""
    s = {"sample_rate": 48000.0, "block": 64, "left": None, "right": None, "midi": []}
    with open(path) as f:
        lines = f.read().splitlines()
    for line in lines:
        words = line.split("#", 1)[0].split()
        if not words:
            continue
        key = words[0]
        if key == "sample_rate":
            s["sample_rate"] = float(words[1])
        elif key == "block":
            s["block"] = int(words[1])
        elif key in ("left", "right"):
            s[key] = words[1:]
        elif key == "midi":
            s["midi"].append((int(words[1]), int(words[2]), [int(b, 16) for b in words[3:]]))
    s["midi"].sort(key=lambda m: m[0])  # stable: file order within a frame
    return s


def played_messages(session):
    """The channel messages the MIDI tap makes of the bytes, with running status."""
    state = {}  # port -> [running status, first data or None]
    out = []
    for frame, port, data in session["midi"]:
        running, first = state.setdefault(port, [0, None])
        for b in data:
            if b > 0xF7:
                continue  # real-time bytes change nothing
            if b >= 0x80:
                running, first = (b if b < 0xF0 else 0), None
                continue
            if running & 0xF0 == 0:
                continue
            if running & 0xF0 in (0xC0, 0xD0):
                out.append((frame, port, running, b, 0))
            elif first is None:
                first = b
            else:
                out.append((frame, port, running, first, b))
                first = None
        state[port] = [running, first]
    return out


def read_float_wav(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[0:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError("not a RIFF WAVE file")
    pos, fmt, samples = 12, None, None
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
        body = data[pos + 8:pos + 8 + size]
        if cid == b"fmt ":
            tag, channels, rate = struct.unpack_from("<HHI", body)
            bits = struct.unpack_from("<H", body, 14)[0]
            if tag == 0xFFFE:
                tag = struct.unpack_from("<H", body, 24)[0]
            fmt = (tag, channels, rate, bits)
        elif cid == b"data":
            samples = body
        pos += 8 + size + (size & 1)
    if fmt is None or samples is None:
        raise ValueError("no fmt or data chunk")
    tag, channels, rate, bits = fmt
    if tag != 3 or bits != 32:
        raise ValueError(f"not 32-bit float (format tag {tag}, {bits} bits)")
    values = struct.unpack(f"<{len(samples) // 4}f", samples)
    return rate, channels, values


def signal_at(shape, n, rate):
    kind = shape[0]
    if kind == "frame_index":
        return float(n)
    if kind == "sine":
        return float(shape[2]) * math.sin(2.0 * math.pi * float(shape[1]) * n / rate)
    if kind == "constant":
        return float(shape[1])
    return 0.0


def midi_events(path, sample_rate):
    """(frame, port, status, data1, data2) of a capture's MIDI file."""
    mf = mido.MidiFile(path)
    tempo = 500000
    for msg in mf.tracks[0]:
        if msg.type == "set_tempo":
            tempo = msg.tempo
    events = []
    for track in mf.tracks[1:]:
        port, tick = None, 0
        for msg in track:
            tick += msg.time
            if msg.type == "track_name":
                port = int(msg.name.split()[1])
            elif not msg.is_meta:
                raw = msg.bytes() + [0]
                exact = tick * tempo * sample_rate
                den = mf.ticks_per_beat * 1_000_000
                if exact % den:
                    raise ValueError(f"tick {tick} is not a whole frame")
                events.append((exact // den, port, raw[0], raw[1], raw[2] if len(raw) > 3 else 0))
    return sorted(events, key=lambda e: e[0])


KINDS = {0x80: "note off", 0x90: "note on", 0xA0: "poly pressure", 0xB0: "controller",
         0xC0: "program", 0xD0: "chan pressure", 0xE0: "pitch bend"}


def main():
    session_path, wav_path, mid_path, summary_path, seconds = sys.argv[1:6]
    session = parse_session(session_path)
    with open(summary_path) as f:
        summary = json.load(f)
    failures = []

    rate, channels, values = read_float_wav(wav_path)
    frames = len(values) // channels
    print(f"{wav_path}: {frames / rate:.3f} s, {frames} frames, {rate} Hz, {channels} channels, 32-bit float")
    if channels != 2:
        failures.append(f"{channels} channels, not 2")
    if rate != int(session["sample_rate"]):
        failures.append(f"sample rate {rate}, not {int(session['sample_rate'])}")
    if frames != round(float(seconds) * rate):
        failures.append(f"{frames} frames, not {float(seconds)} s")
    print(f"frames lost (qzcapture): {summary['frames_lost']}")
    if summary["frames_lost"] != 0:
        failures.append(f"{summary['frames_lost']} frames lost")

    left, right = values[0::2], values[1::2]
    first = int(right[0]) if frames else 0
    broken = next((i for i in range(frames) if right[i] != first + i), None)
    if broken is not None:
        failures.append(f"captured frame {broken} was played at session frame {right[broken]:.0f}, "
                        f"not {first + broken}: frames missing or repeated")
    else:
        print(f"audio: one unbroken run of session frames {first} to {first + frames - 1}")
    worst = max((abs(left[i] - signal_at(session["left"], first + i, rate)) for i in range(frames)), default=0.0)
    print(f"audio: left channel within {worst:.2g} of the played signal")
    if worst > 1e-6:
        failures.append(f"left channel differs from the played signal by {worst}")

    played = played_messages(session)
    captured = midi_events(mid_path, rate)
    # Played inside the recording: from its first frame (an event sent just
    # before the first captured block may precede the opening of capture)
    # to its last.
    window = [p for p in played if first < p[0] < first + frames]
    at_start = [p for p in played if p[0] == first]
    print(f"MIDI: {len(captured)} events captured; {len(window)} played inside the recording"
          f"{f', {len(at_start)} at its first frame' if at_start else ''}")
    expected = sorted(window + [p for p in at_start if any(c[0] == 0 and c[1:] == p[1:] for c in captured)],
                      key=lambda p: p[0])
    if len(expected) != len(captured):
        failures.append(f"{len(captured)} events captured, {len(expected)} expected")
    errors = 0
    for c, p in zip(captured, expected):
        frame, port, status, d1, d2 = c
        arrived = int(right[frame]) if frame < frames else None
        error = None if arrived is None else arrived - p[0]
        same = c[1:] == p[1:]
        print(f"  port {port}  {KINDS.get(status & 0xF0, '?'):13} {status:02X} {d1:02X} {d2:02X}  "
              f"file frame {frame:7}  = session frame {arrived}  played at {p[0]:7}  error {error}"
              f"{'' if same else '  MESSAGE DIFFERS: played %02X %02X %02X' % p[2:]}")
        if error != 0 or not same:
            errors += 1
    if errors:
        failures.append(f"{errors} MIDI events off their frame or different from what was played")
    else:
        print(f"MIDI: every event at the frame where it was played (0 frames of error)")

    if failures:
        for f in failures:
            print(f"FAILED: {f}")
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
