"""The bridge as Python sees it: one object over the reader library's
regions, readers and capture handles.

Frames are counted on the capture's own timeline: frame 0 is the first frame
the audio reader returns after capture() (or the first read_audio) began,
frames lost to the ring come back as silence in their place, and after a
change of owner the new owner's stream follows on. An event's frame is on
that timeline too, so that it indexes the audio read so far (or yet to be
read: an event is posted before the block it arrives at is written).
"""
from __future__ import annotations

import array
import ctypes
import fractions
import math
import os
import threading
import time
from typing import TYPE_CHECKING, Any, Dict, List, NamedTuple, Optional, Union

from . import _library as c
from ._library import Error

if os.environ.get("QUAZELLE_NUMPY", "1") == "0":
    _numpy = None
else:
    try:
        import numpy as _numpy
    except ImportError:
        _numpy = None

HAVE_NUMPY = _numpy is not None
if TYPE_CHECKING:
    import numpy.typing
    # What read_audio returns: (n, 2) float32 with NumPy, else 2n floats interleaved.
    Audio = Union["numpy.typing.NDArray[numpy.float32]", "array.array[float]"]
FRAME_BYTES = ctypes.sizeof(c.Frame)
# The most frames the library copies in one call.
MAX_FRAMES_A_READ = c.MAX_FRAMES_A_READ
EVENTS_A_READ = 1024
# The library's waits hold a handle, and so the bridge's lock, while they
# sleep: a wait lasts at most this long before the lock is let go, so that
# other threads' calls (read_midi, status) get their turn.
WAIT_SLICE_S = 0.02
# keep_open writes the deadline every 250 ms: turning more often than that
# keeps it moving on time even when a turn comes late.
KEEP_OPEN_INTERVAL_S = 0.1


class Timeout(Error, TimeoutError):
    """What was waited for did not come within the timeout."""


class MidiEvent(NamedTuple):
    frame: int   # on the capture's timeline
    port: int    # 1 to 8
    status: int  # 0x80 to 0xEF, channel included
    data1: int
    data2: int   # 0 for messages with one data byte


class Clock(NamedTuple):
    """How the capture's frames map to the system clock (clock_ns()), as the
    reader library's own polls measured it over the last 10 s: the audio device's
    crystal is not the system's, so frames drift against system time by ppm.
    anchor_frame is on the capture's timeline, like MidiEvent.frame."""
    valid: bool              # False until the window spans enough (a fifth of a second)
    resets: int              # times the estimate started again (owner change, gap, rate change)
    owner: int
    nominal_rate: int        # Hz
    observations: int
    span_seconds: float
    rate_hz: float           # frames per second of system time
    ppm: float               # (rate_hz / nominal_rate - 1) * 1e6
    ppm_uncertainty: float   # one standard deviation
    anchor_frame: int        # the device's line places this capture frame ...
    anchor_ns: int           # ... at this clock_ns() time (a fit, not one block's publish),
    ns_per_frame: float      # and each further frame adds this
    time_uncertainty_ns: float  # one standard deviation of anchor_ns

    def time_ns(self, frame: int) -> Optional[int]:
        """The clock_ns() time of capture frame `frame` (None unless valid),
        rounded to the nanosecond."""
        if not self.valid:
            return None
        # Exactly, as a fraction: every frame has a time of its own, so that
        # frame_at gives it back at any rate.
        offset = (frame - self.anchor_frame) * fractions.Fraction(self.ns_per_frame)
        whole = math.floor(offset)
        if offset - whole > fractions.Fraction(1, 2) or (offset - whole == fractions.Fraction(1, 2) and offset > 0):
            whole += 1  # half away from zero, as the library rounds
        return self.anchor_ns + whole

    def frame_at(self, ns: int) -> Optional[int]:
        """The capture frame published at clock_ns() time `ns`: the last
        frame whose time_ns is at or before it, so that
        frame_at(time_ns(f)) == f; 0 before the capture's frame 0 (None
        unless valid)."""
        if not self.valid:
            return None
        frame = self.anchor_frame + math.floor((ns - self.anchor_ns) / fractions.Fraction(self.ns_per_frame))
        while frame > 0 and self.time_ns(frame) > ns:
            frame -= 1
        while self.time_ns(frame + 1) <= ns:
            frame += 1
        return max(frame, 0)


def clock_ns() -> int:
    """The system clock the audio clock is measured on, in ns: the reader
    library's qzr_clock_ns (CLOCK_MONOTONIC on Linux, the same as
    time.monotonic_ns(); QueryPerformanceCounter on Windows). Time video
    frames and other events with it."""
    return library().qzr_clock_ns()


class _Segment(NamedTuple):
    owner: int
    stream_first: int   # frame of the owner's stream ...
    capture_first: int  # ... that is this frame of the capture


_loaded = None
_load_lock = threading.Lock()


def library() -> ctypes.CDLL:
    """The reader library, loaded once (see _library.candidates)."""
    global _loaded
    with _load_lock:
        if _loaded is None:
            _loaded = c.load()
        return _loaded


def library_version() -> str:
    """The loaded reader library's version, e.g. "1.1.0"."""
    return library().qzr_version_string().decode()


def _fail(lib, status, detail=""):
    raise Error(lib.qzr_status_message(status).decode(), status, detail)


def _check(lib, status):
    if status != c.OK:
        _fail(lib, status)


def _slice_ms(give_up):
    """The next wait's timeout in ms: a slice, or what is left before give_up
    (time.monotonic(); None: no limit), rounded up so that the wait sleeps."""
    left = WAIT_SLICE_S if give_up is None else min(WAIT_SLICE_S, give_up - time.monotonic())
    return max(0, math.ceil(left * 1000))


class _KeepOpen:
    """The thread that moves the capture deadline: the only user of the
    capture handle while it runs."""

    def __init__(self, lib, handle):
        self._lib = lib
        self._handle = handle
        self._stop = threading.Event()
        self.error = None
        self._thread = threading.Thread(target=self._run, name="quazelle keep-open", daemon=True)

    def start(self):
        self._thread.start()

    def _run(self):
        while not self._stop.wait(KEEP_OPEN_INTERVAL_S):
            status = self._lib.qzr_capture_keep_open(self._handle, self._lib.qzr_tick_ms(), None)
            if status != c.OK:
                self.error = Error(self._lib.qzr_status_message(status).decode(), status, "keeping capture open")
                return

    def stop(self):
        self._stop.set()
        self._thread.join()


class Capture:
    """Capture held open for one bridge; made by Bridge.capture()."""

    def __init__(self, bridge):
        self._bridge = bridge
        self._lib = bridge._lib
        self._handle = ctypes.c_void_p()
        self._keeper = None
        _check(self._lib, self._lib.qzr_capture_create(bridge._regions, ctypes.byref(self._handle)))

    def _open(self):
        # Readers first, then the deadline: every frame written once capture
        # is open is then new to them.
        self._bridge._start_readers()
        _check(self._lib, self._lib.qzr_capture_keep_open(self._handle, self._lib.qzr_tick_ms(), None))
        self._keeper = _KeepOpen(self._lib, self._handle)
        self._keeper.start()

    @property
    def error(self) -> Optional[Error]:
        return self._keeper.error if self._keeper else None

    def close(self) -> bool:
        """Stops the thread, then closes capture if the deadline is still
        ours (another consumer's is left alone). Returns whether it was."""
        if not self._handle:
            return False
        if self._keeper is not None:
            self._keeper.stop()
        was_ours = ctypes.c_int(0)
        status = self._lib.qzr_capture_close(self._handle, ctypes.byref(was_ours))
        self._lib.qzr_capture_destroy(self._handle)
        self._handle = ctypes.c_void_p()
        if self._bridge._capture is self:
            self._bridge._capture = None
        _check(self._lib, status)
        return bool(was_ours.value)

    def __enter__(self) -> "Bridge":
        return self._bridge

    def __exit__(self, *exc: object) -> None:
        self.close()


class Bridge:
    """Both bridge regions, opened (created zero-filled when absent, unless
    create is False) with an audio and a MIDI reader over them.

    numpy: None uses NumPy when it can be imported, False never, True
    requires it. The methods may be called from any thread; the bridge
    serialises them, as each library handle serves one thread at a time."""

    def __init__(self, create: bool = True, numpy: Optional[bool] = None) -> None:
        if numpy and _numpy is None:
            raise Error("NumPy was asked for and cannot be imported")
        self._np = _numpy if numpy is not False else None
        self._lib = lib = library()
        self._lock = threading.RLock()
        self._capture = None
        self._regions = ctypes.c_void_p()
        self._audio = ctypes.c_void_p()
        self._midi = ctypes.c_void_p()
        detail = ctypes.create_string_buffer(c.DETAIL_SIZE)
        mode = c.CREATE_OR_OPEN if create else c.EXISTING_ONLY
        status = lib.qzr_regions_open(mode, ctypes.byref(self._regions), detail, len(detail))
        if status != c.OK:
            _fail(lib, status, detail.value.decode(errors="replace"))
        try:
            _check(lib, lib.qzr_audio_reader_create(self._regions, ctypes.byref(self._audio)))
            _check(lib, lib.qzr_midi_reader_create(self._regions, ctypes.byref(self._midi)))
        except Error:
            self.close()
            raise
        self._started = False
        self._reset_timeline()

    # ---- life -------------------------------------------------------------

    def close(self) -> None:
        """Closes capture if open here, then every handle. Safe to repeat."""
        with self._lock:
            try:
                if self._capture is not None:
                    self._capture.close()
            finally:
                self._lib.qzr_midi_reader_destroy(self._midi)
                self._lib.qzr_audio_reader_destroy(self._audio)
                self._lib.qzr_regions_close(self._regions)
                self._midi = self._audio = self._regions = ctypes.c_void_p()

    def __enter__(self) -> "Bridge":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self):
        if getattr(self, "_lib", None) is not None and getattr(self, "_lock", None) is not None:
            self.close()

    def _require_open(self):
        if not self._regions:
            raise Error("the bridge is closed")

    # ---- owner and capture --------------------------------------------------

    def _audio_header(self):
        header = c.AudioHeader()
        _check(self._lib, self._lib.qzr_audio_header_snapshot(self._regions, ctypes.byref(header)))
        return header

    def wait_for_owner(self, timeout: float = 10.0) -> int:
        """The token of a live audio owner (a qzmain~ processing audio), as
        soon as there is one; Timeout when there is none within timeout s."""
        give_up = time.monotonic() + timeout
        header, result = c.AudioHeader(), ctypes.c_int()
        while True:
            with self._lock:
                self._require_open()
                _check(self._lib, self._lib.qzr_wait_for_owner(self._regions, _slice_ms(give_up),
                                                               ctypes.byref(header), ctypes.byref(result)))
                if result.value == c.WAIT_READY:
                    return header.owner_token
            if time.monotonic() >= give_up:
                raise Timeout(f"no live audio owner within {timeout:g} s: is a patch with qzmain~ running "
                              "with audio on?")

    def capture(self) -> Capture:
        """Opens capture (and accepts the current owner for MIDI) and keeps it
        open from a thread until the with block ends; the readers start
        afresh, so the capture's timeline begins at frame 0."""
        with self._lock:
            self._require_open()
            if self._capture is not None:
                raise Error("capture is already open on this bridge")
            capture = Capture(self)
            try:
                capture._open()
            except Error:
                capture.close()
                raise
            self._capture = capture
            return capture

    # ---- audio ---------------------------------------------------------------

    def _reset_timeline(self):
        self._segments = []
        self._position = 0         # capture frames returned so far
        self._silence_due = 0      # lost frames not yet returned as silence
        self._held = b""           # frames read that did not fit the last request
        self._frames_lost = 0
        self._owner_changes = 0
        self._events = 0
        self._events_overwritten = 0
        self._events_skipped = 0
        self._events_rejected = 0
        self._events_outside = 0

    def _start_readers(self):
        with self._lock:
            self._require_open()
            _check(self._lib, self._lib.qzr_audio_reader_start(self._audio))
            # The library keeps the audio clock from its first query on.
            _check(self._lib, self._lib.qzr_audio_reader_clock(self._audio, ctypes.byref(c.AudioClock())))
            _check(self._lib, self._lib.qzr_midi_reader_start(self._midi))
            self._reset_timeline()
            owner = self._lib.qzr_audio_reader_owner(self._audio)
            if owner:
                self._segments.append(_Segment(owner, self._lib.qzr_audio_reader_position(self._audio), 0))
            self._started = True

    def read_audio(self, frames: int, timeout: Optional[float] = 2.0) -> Audio:
        """The next frames of the capture: float32 left and right, as a NumPy
        array of shape (n, 2), else an array('f') of 2n values interleaved.
        Waits until all frames are there, or returns those that came within
        timeout s (None: no limit; 0: what is there now)."""
        frames = int(frames)
        if frames < 0:
            raise ValueError("frames must not be negative")
        buffer = (ctypes.c_float * (2 * frames))()  # zero-filled: lost frames are silence
        done = 0
        give_up = None if timeout is None else time.monotonic() + timeout
        result = ctypes.c_int()
        while True:
            with self._lock:
                try:
                    self._require_open()
                    if self._capture is not None and self._capture.error is not None:
                        raise self._capture.error
                    if not self._started:
                        self._start_readers()
                    done, status = self._fill(ctypes.addressof(buffer), done, frames)
                    _check(self._lib, status)
                    if done == frames or (give_up is not None and time.monotonic() >= give_up):
                        break
                    # Nothing is held back once a fill falls short: the frames
                    # still missing are all the reader's to come.
                    _check(self._lib, self._lib.qzr_audio_reader_wait(self._audio,
                                                                      min(frames - done, MAX_FRAMES_A_READ),
                                                                      _slice_ms(give_up), ctypes.byref(result)))
                except Error:
                    # The frames this call has taken so far are the next
                    # ones of the timeline: they come first in the next
                    # call, not never (a failed library call has left its
                    # reader where it was, so nothing comes twice).
                    self._held = ctypes.string_at(ctypes.addressof(buffer), done * FRAME_BYTES) + self._held
                    self._position -= done
                    raise
        if self._np is not None:
            return self._np.frombuffer(buffer, dtype=self._np.float32, count=2 * done).reshape(done, 2)
        out = array.array("f")
        out.frombytes(ctypes.string_at(buffer, done * FRAME_BYTES))
        return out

    def _fill(self, base, done, total):
        """Puts capture frames at frame done of the buffer at base, up to
        total; returns the new done, and the status of a library read that
        failed (OK when none did)."""
        n = min(self._silence_due, total - done)
        self._silence_due -= n
        done += n
        if self._silence_due:
            self._position += n
            return done, c.OK
        if self._held:
            k = min(len(self._held) // FRAME_BYTES, total - done)
            ctypes.memmove(base + done * FRAME_BYTES, self._held, k * FRAME_BYTES)
            self._held = self._held[k * FRAME_BYTES:]
            done += k
            n += k
        self._position += n
        while done < total and not self._held:
            room = total - done
            at = base + done * FRAME_BYTES
            read = c.AudioRead()
            status = self._lib.qzr_audio_reader_read(self._audio, at, min(room, MAX_FRAMES_A_READ), ctypes.byref(read))
            if status != c.OK:
                return done, status
            if read.owner_changed:
                # Frames of the old stream that turned out overwritten are
                # lost, but no silence stands for them: that stream ended.
                self._frames_lost += read.lost
                self._owner_changes += 1
                if read.owner:
                    self._segments.append(_Segment(read.owner, 0, self._position))
                continue
            if (read.frames == 0 and read.lost == 0) or not self._segments \
                    or self._segments[-1].owner != read.owner:
                break
            self._frames_lost += read.lost
            # The lost frames come first, as silence; frames that no longer
            # fit behind them wait for the next read.
            silence = min(read.lost, room)
            kept = min(read.frames, room - silence)
            self._held = ctypes.string_at(at + kept * FRAME_BYTES, (read.frames - kept) * FRAME_BYTES)
            if silence:
                ctypes.memmove(at + silence * FRAME_BYTES, at, kept * FRAME_BYTES)
                ctypes.memset(at, 0, silence * FRAME_BYTES)
            self._silence_due = read.lost - silence
            done += silence + kept
            self._position += silence + kept
            if self._silence_due:
                break
        return done, c.OK

    # ---- MIDI ----------------------------------------------------------------

    def read_midi(self) -> List[MidiEvent]:
        """The MIDI events posted since the last call (since capture began),
        in order, as MidiEvent on the capture's timeline. Events of a stream
        the audio reader has not followed are counted as outside. An event
        whose slot is still being written comes with a later call."""
        placed = []
        events = (c.MidiEventStruct * EVENTS_A_READ)()
        with self._lock:
            self._require_open()
            if not self._started:
                self._start_readers()
            while True:
                read = c.MidiRead()
                _check(self._lib, self._lib.qzr_midi_reader_read(self._midi, events, EVENTS_A_READ,
                                                                 self._lib.qzr_tick_ms(), ctypes.byref(read)))
                self._events_overwritten += read.overwritten
                self._events_skipped += read.skipped
                self._events_rejected += read.rejected
                for e in events[:read.events]:
                    frame = self._capture_frame(e.owner, e.position)
                    if frame is None:
                        self._events_outside += 1
                    else:
                        placed.append(MidiEvent(frame, e.port, e.status, e.data1, e.data2))
                if read.events < EVENTS_A_READ:
                    break
            self._events += len(placed)
        return placed

    def _capture_frame(self, owner, position):
        # The latest segment of that owner that began at or before it.
        for segment in reversed(self._segments):
            if segment.owner == owner and segment.stream_first <= position:
                return segment.capture_first + position - segment.stream_first
        return None

    # ---- the audio clock -------------------------------------------------------

    def clock(self) -> Clock:
        """The audio clock as the library's own polls measured it, a Clock; its frames are
        on the capture's timeline (a frame of a stream this bridge has not
        followed leaves the estimate invalid)."""
        with self._lock:
            self._require_open()
            raw = c.AudioClock()
            _check(self._lib, self._lib.qzr_audio_reader_clock(self._audio, ctypes.byref(raw)))
            valid = bool(raw.valid)
            anchor = raw.anchor_frame
            segment = self._segments[-1] if self._segments else None
            if valid and segment is not None and segment.owner == raw.owner and anchor >= segment.stream_first:
                anchor = segment.capture_first + anchor - segment.stream_first
            else:
                valid = False
            return Clock(valid, raw.resets, raw.owner, raw.nominal_rate, raw.observations, raw.span_seconds,
                         raw.rate_hz, raw.ppm, raw.ppm_uncertainty, anchor, raw.anchor_ns, raw.ns_per_frame,
                         raw.time_uncertainty_ns)

    # ---- status --------------------------------------------------------------

    def status(self) -> Dict[str, Any]:
        """The regions' state now and this bridge's counts since capture
        began, as a dict."""
        with self._lock:
            self._require_open()
            lib = self._lib
            now = lib.qzr_tick_ms()
            a = self._audio_header()
            m = c.MidiHeader()
            _check(lib, lib.qzr_midi_header_snapshot(self._regions, ctypes.byref(m)))
            ahead = ctypes.c_int64(a.capture_deadline - now).value  # ticks compare signed
            return {
                "owner": a.owner_token,
                "owner_live": bool(lib.qzr_owner_is_live(ctypes.byref(a), now)),
                "sample_rate": a.sample_rate,
                "write_index": a.write_index,
                "heartbeat": a.heartbeat,
                "capture_deadline": a.capture_deadline,
                # The plug-ins' window, both ends in: from now to 3 s ahead.
                "capture_open": a.capture_deadline != 0 and 0 <= ahead <= c.CAPTURE_WINDOW_MS,
                "capturing": self._capture is not None,
                "frame_total": a.frame_total,
                "accepted_owner": m.accepted_owner,
                "midi_ports": list(m.port_count),
                "consistent": bool(a.consistent and m.consistent),
                "following": lib.qzr_audio_reader_owner(self._audio),
                "position": self._position,
                "frames_lost": self._frames_lost,
                "owner_changes": self._owner_changes,
                "events": self._events,
                "events_overwritten": self._events_overwritten,
                "events_skipped": self._events_skipped,
                "events_rejected": self._events_rejected,
                "events_outside": self._events_outside,
                "tick_ms": now,
            }
