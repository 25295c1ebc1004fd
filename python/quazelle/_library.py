"""Finding the reader library and declaring its C interface for ctypes.

The library is looked for, first found wins:

1. the file named by $QUAZELLE_READER_LIBRARY (nothing else is tried when it
   is set, so that a wrong path is an error, not a silent fallback);
2. the copy bundled into the package by ``pip install`` from an SDK or its
   wheel (see quazelle_build.py), in ``quazelle/_lib/``;
3. the SDK's own library, when the package is used where the SDK put it
   (``PYTHONPATH=<sdk>/python``): ``<sdk>/lib/libquazelle_reader.so.1``, or
   ``<sdk>\\bin\\quazelle_reader.dll`` on Windows;
4. the system's loader (LD_LIBRARY_PATH, the ldconfig cache; PATH on
   Windows) by the library's file name.
"""
from __future__ import annotations

import ctypes
import os
import pathlib
import sys
from typing import List, Optional

try:  # where the SDK's install put the library, relative to this folder
    from ._layout import LIBRARY_DIR as _SDK_LIBRARY_DIR
except ImportError:
    _SDK_LIBRARY_DIR = None

ENVIRONMENT_VARIABLE = "QUAZELLE_READER_LIBRARY"
LIBRARY_NAME = "quazelle_reader.dll" if sys.platform == "win32" else "libquazelle_reader.so.1"
# The interface this package declares; a library of another major version
# may have reordered struct fields.
MAJOR_VERSION = 1

U64, I64, I32, U8 = ctypes.c_uint64, ctypes.c_int64, ctypes.c_int32, ctypes.c_uint8
STATUS, HANDLE, P = ctypes.c_int, ctypes.c_void_p, ctypes.POINTER

OK = 0
CREATE_OR_OPEN, EXISTING_ONLY = 0, 1
MIDI_PORTS = 8
# The protocol's limits in ticks (ms), as reader.h defines them.
OWNER_STALE_MS = 1500
CAPTURE_WINDOW_MS = 3000
DETAIL_SIZE = 512
# qzr_wait_result
WAIT_READY, WAIT_OWNER_CHANGED, WAIT_TIMED_OUT = 0, 1, 2
# The most frames one read returns, and so one wait may ask for.
MAX_FRAMES_A_READ = 524288


class AudioHeader(ctypes.Structure):
    _fields_ = [("magic", U64), ("sample_rate", I64), ("write_index", U64), ("heartbeat", U64),
                ("capture_deadline", U64), ("owner_token", U64), ("frame_total", I64),
                ("consistent", I32), ("reserved", I32)]


class MidiHeader(ctypes.Structure):
    _fields_ = [("magic", U64), ("next_sequence", U64), ("accepted_owner", U64),
                ("port_count", I64 * MIDI_PORTS), ("consistent", I32), ("reserved", I32)]


class Frame(ctypes.Structure):
    _fields_ = [("left", ctypes.c_float), ("right", ctypes.c_float)]


class AudioRead(ctypes.Structure):
    _fields_ = [("first_frame", U64), ("frames", U64), ("lost", U64), ("owner", U64),
                ("owner_changed", I32), ("reserved", I32)]


class MidiEventStruct(ctypes.Structure):
    _fields_ = [("sequence", U64), ("owner", U64), ("position", U64), ("port", U8), ("status", U8),
                ("data1", U8), ("data2", U8), ("reserved", ctypes.c_uint32)]


class AudioClock(ctypes.Structure):
    _fields_ = [("valid", I32), ("reserved", I32), ("resets", U64), ("owner", U64), ("nominal_rate", I64),
                ("observations", U64), ("span_seconds", ctypes.c_double), ("rate_hz", ctypes.c_double),
                ("ppm", ctypes.c_double), ("ppm_uncertainty", ctypes.c_double), ("anchor_frame", U64),
                ("anchor_ns", I64), ("ns_per_frame", ctypes.c_double), ("time_uncertainty_ns", ctypes.c_double)]


class MidiRead(ctypes.Structure):
    # rejected: events with fields no plug-in writes (since 1.2; a 1.1 library leaves it 0)
    _fields_ = [("events", U64), ("overwritten", U64), ("skipped", U64), ("waiting", I32), ("rejected", ctypes.c_uint32)]


_SIGNATURES = [
    ("qzr_version", ctypes.c_uint32, []),
    ("qzr_version_string", ctypes.c_char_p, []),
    ("qzr_status_message", ctypes.c_char_p, [STATUS]),
    ("qzr_tick_ms", U64, []),
    ("qzr_regions_open", STATUS, [ctypes.c_int, P(HANDLE), ctypes.c_char_p, ctypes.c_size_t]),
    ("qzr_regions_close", None, [HANDLE]),
    ("qzr_audio_header_snapshot", STATUS, [HANDLE, P(AudioHeader)]),
    ("qzr_midi_header_snapshot", STATUS, [HANDLE, P(MidiHeader)]),
    ("qzr_owner_is_live", ctypes.c_int, [P(AudioHeader), U64]),
    ("qzr_capture_create", STATUS, [HANDLE, P(HANDLE)]),
    ("qzr_capture_keep_open", STATUS, [HANDLE, U64, P(ctypes.c_int)]),
    ("qzr_capture_close", STATUS, [HANDLE, P(ctypes.c_int)]),
    ("qzr_capture_destroy", None, [HANDLE]),
    ("qzr_audio_reader_create", STATUS, [HANDLE, P(HANDLE)]),
    ("qzr_audio_reader_start", STATUS, [HANDLE]),
    ("qzr_audio_reader_read", STATUS, [HANDLE, ctypes.c_void_p, ctypes.c_size_t, P(AudioRead)]),
    ("qzr_audio_reader_position", U64, [HANDLE]),
    ("qzr_audio_reader_owner", U64, [HANDLE]),
    ("qzr_audio_reader_destroy", None, [HANDLE]),
    ("qzr_wait_for_owner", STATUS, [HANDLE, ctypes.c_uint32, P(AudioHeader), P(ctypes.c_int)]),
    ("qzr_audio_reader_wait", STATUS, [HANDLE, U64, ctypes.c_uint32, P(ctypes.c_int)]),
    ("qzr_clock_ns", I64, []),
    ("qzr_audio_reader_clock", STATUS, [HANDLE, P(AudioClock)]),
    ("qzr_midi_reader_create", STATUS, [HANDLE, P(HANDLE)]),
    ("qzr_midi_reader_start", STATUS, [HANDLE]),
    ("qzr_midi_reader_read", STATUS, [HANDLE, P(MidiEventStruct), ctypes.c_size_t, U64, P(MidiRead)]),
    ("qzr_midi_reader_destroy", None, [HANDLE]),
]


class Error(Exception):
    """A failure of the reader library (status is its qzr_status, message its
    sentence for it) or of this package (status None)."""

    def __init__(self, message: str, status: Optional[int] = None, detail: str = "") -> None:
        self.status = status
        self.message = message
        self.detail = detail
        super().__init__(f"{message}: {detail}" if detail else message)


def candidates() -> List[str]:
    """The places tried, in order (see the module's text)."""
    chosen = os.environ.get(ENVIRONMENT_VARIABLE)
    if chosen:
        return [chosen]
    here = pathlib.Path(__file__).resolve().parent
    found = [here / "_lib" / LIBRARY_NAME]
    if _SDK_LIBRARY_DIR is not None:
        found.append(here / _SDK_LIBRARY_DIR / LIBRARY_NAME)
    return [os.path.normpath(p) for p in found if p.is_file()] + [LIBRARY_NAME]


def _declare(lib):
    for name, result, args in _SIGNATURES:
        function = getattr(lib, name)
        function.restype, function.argtypes = result, args
    return lib


def load() -> ctypes.CDLL:
    """The reader library with every function declared; Error if none loads
    or it is of another major version."""
    tried = []
    for path in candidates():
        try:
            lib = ctypes.CDLL(path)
        except OSError as e:
            tried.append(f"{path} ({e})")
            continue
        try:
            _declare(lib)
        except AttributeError as e:
            raise Error("the reader library lacks a function this package calls", detail=f"{path}: {e}") from None
        if lib.qzr_version() >> 16 != MAJOR_VERSION:
            raise Error(f"the reader library is of another major version than {MAJOR_VERSION}",
                        detail=f"{path}: {lib.qzr_version_string().decode()}")
        lib.path = path
        return lib
    raise Error("cannot load the reader library",
                detail=f"set {ENVIRONMENT_VARIABLE} to its file; tried " + "; ".join(tried))
