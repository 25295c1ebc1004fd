#!/usr/bin/python3
"""Draws a capture: the waveform of each channel of the WAV, one lane each, and
every MIDI event of the MIDI file marked at its time, one lane per port, all
on one time axis in seconds.

usage: plot_capture.py [--print-positions] [--width PX] [--height PX]
                       [--title TEXT] CAPTURE.wav CAPTURE.mid OUT.png

Works on any WAV that libsndfile reads and any Standard MIDI File: the tempo
map and the division of the file are followed, so an event is drawn exactly
where the file puts it. A track named "port N" (as qzcapture names them) is
the lane of port N; any other track with events gets a lane of its own.

--print-positions prints, after drawing, one line per event drawn: the port
(or the track, as "trackI", for a track that names no port), the frame
(a whole number when the event falls on a frame), the time in seconds, the
status byte and the data bytes in hex, by port and then in file order.

A long capture is read in blocks and drawn as the lowest and highest sample
of each pixel column, so an hour of audio takes seconds and little memory,
and a single-sample peak is still drawn.

Exit statuses: 0 drawn, 1 an input cannot be read or the picture cannot be
written (the message says which and why), 2 a bad command line.
"""
import argparse
import bisect
import fractions
import math
import os
import re
import signal
import sys

try:
    import matplotlib
    matplotlib.use("Agg")  # files only: no display, no interactive backend
    from matplotlib.figure import Figure
    import mido
    import numpy as np
    import soundfile
except ImportError as e:  # pragma: no cover - depends on the machine
    sys.exit(f"plot_capture.py: {e}: install python3-matplotlib, python3-numpy, python3-soundfile "
             "and python3-mido (scripts/install-deps.sh)")

PROGRAM = "plot_capture.py"
DEFAULT_TEMPO_US = 500_000  # a file without a tempo event is at 120 bpm
BLOCK_FRAMES = 1 << 20

# Message kinds by status (upper nibble; 0xF0 for system messages): legend
# label and colour. A note on of velocity 0 is a note off.
KINDS = {
    0x90: ("note on", "tab:green"),
    0x80: ("note off (or note on, velocity 0)", "tab:red"),
    0xA0: ("poly pressure", "tab:pink"),
    0xB0: ("controller", "tab:blue"),
    0xC0: ("program change", "tab:purple"),
    0xD0: ("channel pressure", "tab:olive"),
    0xE0: ("pitch bend", "tab:orange"),
    0xF0: ("system", "tab:gray"),
}
SHORT = {0x90: "on", 0x80: "off", 0xA0: "pp", 0xB0: "cc", 0xC0: "pgm", 0xD0: "cp", 0xE0: "bend", 0xF0: "sys"}
CHANNEL_NAMES = {0: "left", 1: "right"}
# An instant's events are named beside their mark where one of this many
# staggered rows has room for a text this wide.
LABEL_ROWS = 3
LABEL_PIXELS = 48
APART_PIXELS = 6


class Failure(Exception):
    """An input that cannot be read or an output that cannot be written."""


def kind_of(status, data):
    kind = status & 0xF0 if status < 0xF0 else 0xF0
    if kind == 0x90 and len(data) > 1 and data[1] == 0:
        return 0x80
    return kind


class Event:
    __slots__ = ("tick", "seconds", "status", "data")

    def __init__(self, tick, seconds, status, data):
        self.tick, self.seconds, self.status, self.data = tick, seconds, status, data


class Lane:
    """One track's events, named after the port it holds."""

    def __init__(self, track_index, name):
        self.track_index = track_index
        m = re.fullmatch(r"\s*port\s+(\d+)\s*", name or "")
        self.port = int(m.group(1)) if m else None
        self.label = f"port {self.port}" if m else (name.strip() if name and name.strip() else f"track {track_index}")
        self.key = str(self.port) if m else f"track{track_index}"
        self.events = []

    def order(self):
        return (0, self.port, self.track_index) if self.port is not None else (1, 0, self.track_index)


def tick_to_seconds(division, tempo_changes):
    """A function from an absolute tick to exact seconds (a Fraction), for
    the file's division and its tempo changes [(tick, microseconds per
    quarter)]."""
    if division < 0:
        # SMPTE: the high byte is minus the frames per second (-29 meaning
        # 29.97 drop frame), the low byte the ticks per frame.
        fps = -(division >> 8)
        per_frame = division & 0xFF
        rate = fractions.Fraction(30000, 1001) if fps == 29 else fractions.Fraction(fps)
        if per_frame == 0 or fps <= 0:
            raise Failure(f"SMPTE division {fps} fps, {per_frame} ticks per frame")
        return lambda tick: fractions.Fraction(tick) / (rate * per_frame)
    if division == 0:
        raise Failure("division 0 ticks per quarter note")
    # Tempo changes at their tick, with the seconds at which each starts.
    changes = sorted(tempo_changes, key=lambda c: c[0])
    starts = [(0, fractions.Fraction(0), DEFAULT_TEMPO_US)]
    for tick, tempo in changes:
        t0, s0, tempo0 = starts[-1]
        s = s0 + fractions.Fraction((tick - t0) * tempo0, division * 1_000_000)
        if tick == t0:
            starts[-1] = (t0, s0, tempo)
        else:
            starts.append((tick, s, tempo))
    ticks = [s[0] for s in starts]

    def seconds(tick):
        t0, s0, tempo = starts[bisect.bisect_right(ticks, tick) - 1]
        return s0 + fractions.Fraction((tick - t0) * tempo, division * 1_000_000)
    return seconds


def readable(path):
    """Says what the system says of a file that cannot be opened (libsndfile
    would only say "System error")."""
    try:
        with open(path, "rb"):
            pass
    except OSError as e:
        raise Failure(f"{path}: cannot read: {e.strerror}")


def read_midi(path):
    """(lanes in drawing order, number of events) of a Standard MIDI File."""
    readable(path)
    try:
        mf = mido.MidiFile(path)
    except OSError as e:  # mido's own "MThd not found" is one too
        if e.errno is not None:
            raise Failure(f"{path}: cannot read: {e.strerror}")
        raise Failure(f"{path}: not a Standard MIDI File: {e}")
    except EOFError:
        raise Failure(f"{path}: not a Standard MIDI File: it ends inside a chunk")
    except Exception as e:  # mido reports a damaged file by many exception types
        raise Failure(f"{path}: not a Standard MIDI File: {e or type(e).__name__}")

    tempo_changes, lanes, timed = [], [], []
    for index, track in enumerate(mf.tracks):
        tick, name, events = 0, None, []
        for msg in track:
            tick += msg.time
            if msg.is_meta:
                if msg.type == "set_tempo":
                    # In a format 1 file the tempo track's changes apply to
                    # every track; a format 2 file would keep them per track,
                    # which no capture writes.
                    tempo_changes.append((tick, msg.tempo))
                elif msg.type == "track_name" and name is None:
                    name = msg.name
                continue
            raw = msg.bytes()
            events.append((tick, raw[0], raw[1:]))
        if events or (name and re.fullmatch(r"\s*port\s+\d+\s*", name)):
            lane = Lane(index, name)
            lanes.append(lane)
            timed.append((lane, events))
    try:
        seconds_of = tick_to_seconds(mf.ticks_per_beat, tempo_changes)
    except Failure as e:
        raise Failure(f"{path}: {e}")
    for lane, events in timed:
        lane.events = [Event(t, seconds_of(t), status, data) for t, status, data in events]
    lanes.sort(key=Lane.order)
    return lanes, sum(len(lane.events) for lane in lanes)


class Waveform:
    """The channels of a sound file, at most `columns` points each: every
    sample when there are few, else the lowest and highest sample of each
    column's run of frames."""

    def __init__(self, path, columns):
        readable(path)
        try:
            f = soundfile.SoundFile(path)
        except Exception as e:  # libsndfile's own error
            raise Failure(f"{path}: not a readable sound file: {e}")
        with f:
            self.rate, self.channels, self.frames = f.samplerate, f.channels, f.frames
            try:
                if self.frames <= 2 * columns:
                    self.samples = f.read(dtype="float32", always_2d=True)
                    self.frames = len(self.samples)
                    self.lows = self.highs = self.samples
                    self.times = np.arange(self.frames) / self.rate
                else:
                    self.samples = None
                    edges, self.lows, self.highs = envelope(f, self.frames, self.channels, columns)
                    # Each column drawn at its middle frame.
                    self.times = (edges[:-1] + edges[1:] - 1) / 2 / self.rate
            except Failure as e:
                raise Failure(f"{path}: {e}")
            except Exception as e:
                raise Failure(f"{path}: cannot read the audio: {e}")
        # A float file may hold NaN or infinite samples: they are marked
        # where they are and left out of the peak and the scale.
        self.bad = ~(np.isfinite(self.lows) & np.isfinite(self.highs))
        finite = np.where(self.bad, 0, np.maximum(np.abs(self.lows), np.abs(self.highs)))
        self.peak = finite.max(axis=0) if len(finite) else np.zeros(self.channels)

    @property
    def seconds(self):
        return self.frames / self.rate if self.rate else 0.0


def envelope(blocks_of, frames, channels, columns):
    """(column edges in frames, lows, highs): column c spans frames
    edges[c] to edges[c + 1]; lows and highs are (columns, channels).
    `blocks_of` is an open SoundFile (or anything with .blocks()), read
    in blocks so that memory does not grow with the file. Needs frames >=
    columns, so that no column is empty."""
    edges = (np.arange(columns + 1, dtype=np.int64) * frames) // columns
    lows = np.full((columns, channels), np.inf, dtype=np.float32)
    highs = np.full((columns, channels), -np.inf, dtype=np.float32)
    start = 0
    for block in blocks_of.blocks(blocksize=BLOCK_FRAMES, dtype="float32", always_2d=True):
        end = start + len(block)
        if end > frames:  # a file that grew while read: the header's count is the picture
            block, end = block[: frames - start], frames
        if len(block) == 0:
            break
        first = int(np.searchsorted(edges, start, side="right")) - 1
        last = int(np.searchsorted(edges, end - 1, side="right")) - 1
        cuts = np.concatenate(([start], edges[first + 1:last + 1])) - start
        low = np.minimum.reduceat(block, cuts, axis=0)
        high = np.maximum.reduceat(block, cuts, axis=0)
        np.minimum(lows[first:last + 1], low, out=lows[first:last + 1])
        np.maximum(highs[first:last + 1], high, out=highs[first:last + 1])
        start = end
    if start < frames:
        raise Failure(f"the file ends after {start} of the {frames} frames its header names")
    return edges, lows, highs


def dbfs(peak):
    return "-inf dBFS" if peak <= 0 else f"{20 * math.log10(peak):+.1f} dBFS"


def frame_text(seconds, rate):
    frame = seconds * rate
    if frame.denominator == 1:
        return str(frame.numerator)
    return f"{float(frame):.3f}"


def label_events(ax, lane, span, axes_pixels):
    """A short text of each instant's events beside its mark, in the first of
    a few staggered rows with room for it. An instant too close to others in
    every row, or with a neighbour too close to tell their marks apart,
    keeps its mark only."""
    at = {}
    for e in lane.events:
        at.setdefault(e.tick, []).append(e)
    ticks = sorted(at)
    xs = [float(at[t][0].seconds) / span * axes_pixels for t in ticks]
    free_from = [-math.inf] * LABEL_ROWS  # pixel where each row's last text ends
    for i, tick in enumerate(ticks):
        x = xs[i]
        if (i > 0 and x - xs[i - 1] < APART_PIXELS) or (i + 1 < len(xs) and xs[i + 1] - x < APART_PIXELS):
            continue
        row = next((r for r in range(LABEL_ROWS) if free_from[r] <= x), None)
        if row is None:
            continue
        free_from[row] = x + LABEL_PIXELS
        text = "\n".join(f"{SHORT[kind_of(e.status, e.data)]} " + " ".join(f"{b:02X}" for b in e.data[:3])
                         + (" ..." if len(e.data) > 3 else "") for e in at[tick])
        ax.text(float(at[tick][0].seconds) + span * 0.002, 0.95 - row / LABEL_ROWS * 0.9, text, fontsize=6,
                va="top", ha="left", color="0.25", clip_on=True)


def draw(wave, lanes, event_count, out_path, width, height, title):
    dpi = 100
    # Constrained layout keeps labels, titles and the legend inside the
    # picture at any size.
    fig = Figure(figsize=(width / dpi, height / dpi), dpi=dpi, layout="constrained")
    rows = max(1, wave.channels) + max(1, len(lanes))
    ratios = [3] * max(1, wave.channels) + [1] * max(1, len(lanes))
    grid = fig.add_gridspec(rows, 1, height_ratios=ratios)
    axes = [fig.add_subplot(grid[0])]
    for r in range(1, rows):
        axes.append(fig.add_subplot(grid[r], sharex=axes[0]))
    last_event = max((e.seconds for lane in lanes for e in lane.events), default=0)
    span = max(wave.seconds, float(last_event)) or 1.0

    shown_bad = None
    for ch in range(wave.channels):
        ax = axes[ch]
        bad = wave.bad[:, ch]
        lows = np.where(bad, np.nan, wave.lows[:, ch])
        highs = np.where(bad, np.nan, wave.highs[:, ch])
        if wave.samples is not None:
            ax.plot(wave.times, lows, color="tab:blue", linewidth=0.8)
        else:
            # Each column filled between its lowest and highest sample.
            ax.fill_between(wave.times, lows, highs, color="tab:blue", linewidth=0.6, edgecolor="tab:blue")
        peak = float(wave.peak[ch])
        limit = max(1.0, peak) * 1.05
        ax.set_ylim(-limit, limit)
        if peak <= 1.0:
            ax.axhline(1.0, color="0.75", linewidth=0.6, linestyle=":")
            ax.axhline(-1.0, color="0.75", linewidth=0.6, linestyle=":")
        if bad.any():
            shown_bad = ax.vlines(wave.times[bad], -limit, limit, color="tab:red", linewidth=1.0)
        name = CHANNEL_NAMES.get(ch, f"channel {ch + 1}") if wave.channels == 2 else f"channel {ch + 1}"
        ax.set_ylabel(f"{name}\n(peak {dbfs(peak)})", fontsize=9)
        ax.grid(True, axis="x", color="0.85", linewidth=0.6)
        ax.set_axisbelow(True)
    if wave.channels == 0:
        axes[0].text(0.5, 0.5, "no audio channels", transform=axes[0].transAxes, ha="center", va="center")

    midi_axes = axes[max(1, wave.channels):]
    shown_kinds = {}
    for ax, lane in zip(midi_axes, lanes):
        by_kind = {}
        for e in lane.events:
            by_kind.setdefault(kind_of(e.status, e.data), []).append(float(e.seconds))
        for kind, times in sorted(by_kind.items()):
            label, colour = KINDS[kind]
            shown_kinds[kind] = ax.vlines(times, 0, 1, color=colour, linewidth=1.2, label=label)
        if not lane.events:
            ax.text(0.5, 0.5, "no events", transform=ax.transAxes, ha="center", va="center", color="0.4")
        ax.set_ylim(0, 1)
        ax.set_yticks([])
        ax.set_ylabel(f"MIDI\n{lane.label}\n({len(lane.events)})", fontsize=9, rotation=0, ha="right",
                      va="center")
        ax.grid(True, axis="x", color="0.85", linewidth=0.6)
        ax.set_axisbelow(True)
    if not lanes:
        midi_axes[0].text(0.5, 0.5, "no MIDI events", transform=midi_axes[0].transAxes, ha="center",
                          va="center", color="0.4")
        midi_axes[0].set_yticks([])
        midi_axes[0].set_ylabel("MIDI", fontsize=9, rotation=0, ha="right", va="center")

    for ax in axes[:-1]:
        ax.tick_params(labelbottom=False)
    axes[0].set_xlim(0, span)
    axes[-1].set_xlabel("time (s)")
    kinds = [k for k in KINDS if k in shown_kinds]
    handles = [shown_kinds[k] for k in kinds] + ([shown_bad] if shown_bad else [])
    labels = [KINDS[k][0] for k in kinds] + (["NaN or infinite samples"] if shown_bad else [])
    if handles:
        axes[0].legend(handles, labels, loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize=8,
                       title="MIDI events" if kinds else None, title_fontsize=9, frameon=False)
    fig.suptitle(title, fontsize=11)
    axes[0].set_title(f"{wave.seconds:.3f} s, {wave.frames} frames at {wave.rate} Hz, "
                      f"{wave.channels} channel{'s' if wave.channels != 1 else ''};{' ' if width >= 900 else chr(10)}"
                      f"{event_count} MIDI event"
                      f"{'s' if event_count != 1 else ''} on {len(lanes)} lane{'s' if len(lanes) != 1 else ''}",
                      fontsize=8, color="0.3")
    # The texts beside the marks go where the layout leaves room for them
    # (clipped to their lane, they do not move it).
    fig.draw_without_rendering()
    for ax, lane in zip(midi_axes, lanes):
        label_events(ax, lane, span, axes_pixels=ax.get_window_extent().width)
    # Written beside and renamed over, so that a failing write leaves the
    # picture that was there rather than half a file.
    partial = f"{out_path}.partial"
    try:
        fig.savefig(partial, dpi=dpi, format="png")
        os.replace(partial, out_path)
    except OSError as e:
        try:
            os.remove(partial)
        except OSError:
            pass
        raise Failure(f"{out_path}: cannot write: {e.strerror or e}")


def main(argv):
    parser = argparse.ArgumentParser(
        prog=PROGRAM, description="Draws a capture's waveform and its MIDI events on one time axis.",
        epilog="Exit statuses: 0 drawn, 1 an input cannot be read or the picture cannot be written, "
               "2 a bad command line.")
    parser.add_argument("wav", metavar="CAPTURE.wav")
    parser.add_argument("mid", metavar="CAPTURE.mid")
    parser.add_argument("png", metavar="OUT.png")
    parser.add_argument("--print-positions", action="store_true",
                        help="print each event drawn: port, frame, seconds, status, data (hex)")
    parser.add_argument("--width", type=int, default=1600, help="picture width in pixels (default 1600)")
    parser.add_argument("--height", type=int, default=None,
                        help="picture height in pixels (default: 200 a channel, 90 a MIDI lane, and margins)")
    parser.add_argument("--title", default=None, help="title (default: the two file names)")
    args = parser.parse_args(argv)
    if not 200 <= args.width <= 20000:
        parser.error("--width must be 200 to 20000 pixels")
    if args.height is not None and not 200 <= args.height <= 20000:
        parser.error("--height must be 200 to 20000 pixels")

    try:
        lanes, event_count = read_midi(args.mid)
        wave = Waveform(args.wav, columns=args.width)
        if wave.rate <= 0:
            raise Failure(f"{args.wav}: sample rate {wave.rate}")
        height = args.height or 150 + 200 * max(1, wave.channels) + 90 * max(1, len(lanes))
        height = min(height, 20000)
        title = args.title or f"{os.path.basename(args.wav)} + {os.path.basename(args.mid)}"
        draw(wave, lanes, event_count, args.png, args.width, height, title)
    except Failure as e:
        print(f"{PROGRAM}: {e}", file=sys.stderr)
        return 1
    if args.print_positions:
        print("# port frame seconds status data")
        for lane in lanes:
            for e in lane.events:
                print(f"{lane.key} {frame_text(e.seconds, wave.rate)} {float(e.seconds):.9f} {e.status:02X} "
                      + " ".join(f"{b:02X}" for b in e.data))
    return 0


if __name__ == "__main__":
    # Output piped into a reader that stops early (head) ends it quietly.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    try:
        sys.exit(main(sys.argv[1:]))
    except KeyboardInterrupt:
        sys.exit(130)
