"""Builds the quazelle package: pip install --no-build-isolation <this folder>.

The version is the project's (project(VERSION) in the top CMakeLists.txt of
the source tree; in an SDK, the _version.py its install wrote from it).

Installed from an SDK (its python/ folder, with the library in the SDK's
lib/ or bin/), the package takes a copy of the library along, so that it
keeps working wherever it is installed, and if the SDK is moved or removed.
Installed from the source tree it finds the library at run time (see
quazelle/_library.py).
"""
import atexit
import importlib.util
import pathlib
import re
import shutil
import tempfile

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.dist import Distribution

HERE = pathlib.Path(__file__).resolve().parent
PACKAGE = HERE / "quazelle"


def package_module(name):
    """A module of the package, loaded on its own: the package itself would
    load the library."""
    spec = importlib.util.spec_from_file_location(f"quazelle_setup_{name}", PACKAGE / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def project_version():
    written = PACKAGE / "_version.py"
    if written.is_file():
        found = re.search(r'__version__ = "([^"]+)"', written.read_text(encoding="utf-8"))
        if found:
            return found[1]
    version = package_module("_project_version").from_cmakelists(HERE.parent / "CMakeLists.txt")
    if not version:
        raise SystemExit(f"setup.py: no version: neither {written} nor a project(VERSION) in "
                         f"{HERE.parent / 'CMakeLists.txt'}")
    return version


def sdk_library():
    """The SDK's library beside this folder, or None outside an SDK."""
    if not (PACKAGE / "_layout.py").is_file():
        return None
    layout = package_module("_layout")
    library = PACKAGE / layout.LIBRARY_DIR / layout.LIBRARY_NAME
    return library if library.is_file() else None


VERSION = project_version()
LIBRARY = sdk_library()
# pip builds in the folder it installs from: the build's own files go to a
# folder of their own, so that an SDK installed read-only (or the source
# tree) is left as it was.
SCRATCH = tempfile.mkdtemp(prefix="quazelle-build-")
atexit.register(shutil.rmtree, SCRATCH, ignore_errors=True)


class BuildPy(build_py):
    def run(self):
        super().run()
        target = pathlib.Path(self.build_lib) / "quazelle"
        (target / "_version.py").write_text(f'__version__ = "{VERSION}"\n', encoding="utf-8")
        # Where the SDK keeps the library means nothing once installed elsewhere.
        (target / "_layout.py").unlink(missing_ok=True)
        if LIBRARY is not None:
            (target / "_lib").mkdir(exist_ok=True)
            shutil.copyfile(LIBRARY, target / "_lib" / LIBRARY.name)


class PackageDistribution(Distribution):
    def has_ext_modules(self):
        # A package that holds the library is for this platform only.
        return LIBRARY is not None


setup(
    name="quazelle",
    version=VERSION,
    description="Reads the Quazelle audio and MIDI bridge regions (ctypes over the reader library)",
    long_description=(HERE / "README.md").read_text(encoding="utf-8"),
    long_description_content_type="text/markdown",
    license="MIT",
    python_requires=">=3.8",
    packages=["quazelle"],
    extras_require={"numpy": ["numpy"]},
    cmdclass={"build_py": BuildPy},
    distclass=PackageDistribution,
    options={"build": {"build_base": f"{SCRATCH}/build"}, "egg_info": {"egg_base": SCRATCH}},
)
