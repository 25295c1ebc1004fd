"""The project's version where it is written once: project(VERSION) in the
top CMakeLists.txt. The build (quazelle_build.py, or CMake for the SDK) writes it into
_version.py; a package used straight from the source tree reads it here."""
import pathlib
import re

TOP_CMAKELISTS = pathlib.Path(__file__).resolve().parent.parent.parent / "CMakeLists.txt"


def from_cmakelists(path=TOP_CMAKELISTS):
    """The VERSION of the project() call in path; None when it has none."""
    try:
        text = pathlib.Path(path).read_text(encoding="utf-8")
    except OSError:
        return None
    found = re.search(r"^\s*project\s*\([^)]*?\bVERSION\s+([0-9][0-9.]*)", text, re.M | re.I)
    return found[1] if found else None
