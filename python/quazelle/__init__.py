"""Reads the Quazelle audio and MIDI bridge regions from Python, through the
reader library's C interface (ctypes); NumPy is used when present.

    import quazelle
    with quazelle.Bridge() as b:
        b.wait_for_owner(timeout=10.0)
        with b.capture():
            audio = b.read_audio(frames=48000, timeout=2.0)
            events = b.read_midi()
            info = b.status()
            clock = b.clock()           # the audio clock against clock_ns()

See README.md beside this package.
"""
from ._bridge import HAVE_NUMPY, Bridge, Capture, Clock, MidiEvent, Timeout, clock_ns, library, library_version
from ._library import CAPTURE_WINDOW_MS, ENVIRONMENT_VARIABLE, OWNER_STALE_MS, Error

try:
    from ._version import __version__
except ImportError:  # used from the source tree, not built
    from ._project_version import from_cmakelists as _from_cmakelists
    __version__ = _from_cmakelists() or "0+unknown"

__all__ = ["Bridge", "Capture", "Clock", "clock_ns", "Error", "MidiEvent", "Timeout", "library", "library_version", "HAVE_NUMPY",
           "OWNER_STALE_MS", "CAPTURE_WINDOW_MS", "ENVIRONMENT_VARIABLE", "__version__"]
