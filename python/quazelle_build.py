"""Builds the quazelle wheel, with nothing but the standard library: the
package's own build backend (pyproject.toml names it), so that

    pip install --no-index <this folder>

works offline in a bare virtual environment, where setuptools alone cannot
write a wheel. scripts/release.sh writes the release wheels with it too:

    python3 quazelle_build.py --out DIR [--platform-tag TAG]

The version is the project's: the _version.py that an SDK's install wrote,
else project(VERSION) of the top CMakeLists.txt of the source tree.

From an SDK's python/ folder (the library in the SDK's lib/ or bin/, named by
the _layout.py its install wrote) the wheel bundles the library in
quazelle/_lib/, so that the installed package keeps working when the SDK is
moved or removed; such a wheel is for one platform (this machine's, unless
--platform-tag names one). From the source tree it holds no library and fits
any platform (see quazelle/_library.py for where it then looks).
"""
import argparse
import base64
import hashlib
import importlib.util
import io
import pathlib
import re
import sys
import sysconfig
import tarfile
import zipfile

HERE = pathlib.Path(__file__).resolve().parent
PACKAGE = HERE / "quazelle"
NAME = "quazelle"
SUMMARY = "Reads the Quazelle audio and MIDI bridge regions (ctypes over the reader library)"
# Every file is stamped with this time (the earliest a ZIP holds), so that a
# wheel's bytes depend on its contents alone.
ZIP_TIME = (1980, 1, 1, 0, 0, 0)
# Build-time files of the package folder that an installed package has no use for.
LEFT_OUT = {"_layout.py", "_layout.py.in"}


def _package_module(name):
    """A module of the package, loaded on its own: importing the package
    would load the library."""
    spec = importlib.util.spec_from_file_location(f"quazelle_build_{name}", PACKAGE / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def project_version():
    written = PACKAGE / "_version.py"
    if written.is_file():
        found = re.search(r'__version__ = "([^"]+)"', written.read_text(encoding="utf-8"))
        if found:
            return found[1]
    version = _package_module("_project_version").from_cmakelists(HERE.parent / "CMakeLists.txt")
    if not version:
        raise SystemExit(f"quazelle_build: no version: neither {written} nor a project(VERSION) in "
                         f"{HERE.parent / 'CMakeLists.txt'}")
    return version


def sdk_library():
    """The SDK's library beside this folder, or None outside an SDK."""
    if not (PACKAGE / "_layout.py").is_file():
        return None
    layout = _package_module("_layout")
    # By the name the loader looks for (the .so.1 link), not the file it links to.
    library = PACKAGE / layout.LIBRARY_DIR / layout.LIBRARY_NAME
    if not library.is_file():
        raise SystemExit(f"quazelle_build: the SDK's library {library} is missing")
    return library


def this_platform_tag():
    return re.sub(r"[-.]", "_", sysconfig.get_platform())


def metadata(version):
    readme = (HERE / "README.md").read_text(encoding="utf-8")
    return (f"Metadata-Version: 2.1\nName: {NAME}\nVersion: {version}\nSummary: {SUMMARY}\nLicense: MIT\n"
            "Requires-Python: >=3.8\nProvides-Extra: numpy\nRequires-Dist: numpy ; extra == \"numpy\"\n"
            f"Description-Content-Type: text/markdown\n\n{readme}")


def package_files():
    """(name in the wheel, bytes) of the package's own files."""
    for path in sorted(PACKAGE.rglob("*")):
        if path.is_file() and path.name not in LEFT_OUT and "__pycache__" not in path.parts \
                and path.suffix != ".pyc":
            yield path.relative_to(HERE).as_posix(), path.read_bytes()


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}\n"


def dist_info(version, tag, pure):
    wheel = (f"Wheel-Version: 1.0\nGenerator: quazelle_build\nRoot-Is-Purelib: {'true' if pure else 'false'}\n"
             f"Tag: {tag}\n")
    return {"METADATA": metadata(version).encode(), "WHEEL": wheel.encode()}


def write_wheel(out_dir, platform_tag=None):
    """Writes the wheel into out_dir and returns its file name."""
    version = project_version()
    library = sdk_library()
    if library is None:
        tag = "py3-none-any"
    else:
        tag = f"py3-none-{platform_tag or this_platform_tag()}"
    files = [(n, d) for n, d in package_files() if n != "quazelle/_version.py"]
    files.append(("quazelle/_version.py", f'__version__ = "{version}"\n'.encode()))
    if library is not None:
        files.append((f"quazelle/_lib/{library.name}", library.read_bytes()))
    info = f"{NAME}-{version}.dist-info"
    files += [(f"{info}/{n}", d) for n, d in dist_info(version, tag, library is None).items()]
    record = "".join(_record_line(n, d) for n, d in files) + f"{info}/RECORD,,\n"
    files.append((f"{info}/RECORD", record.encode()))

    name = f"{NAME}-{version}-{tag}.whl"
    out = pathlib.Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    with zipfile.ZipFile(out / name, "w", zipfile.ZIP_DEFLATED) as wheel:
        for member, data in files:
            entry = zipfile.ZipInfo(member, ZIP_TIME)
            entry.external_attr = (0o755 if member.startswith("quazelle/_lib/") else 0o644) << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(entry, data)
    return name


# ---- the build backend's interface (PEP 517) --------------------------------

def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return write_wheel(wheel_directory)


def build_sdist(sdist_directory, config_settings=None):
    """The source distribution: this folder's build files and the package,
    with the version written in (an SDK's library stays out of it)."""
    version = project_version()
    top = f"{NAME}-{version}"
    files = [(n, d) for n, d in package_files() if n != "quazelle/_version.py"]
    files.append(("quazelle/_version.py", f'__version__ = "{version}"\n'.encode()))
    files += [(name, (HERE / name).read_bytes()) for name in ("pyproject.toml", "quazelle_build.py", "README.md")]
    files.append(("PKG-INFO", metadata(version).encode()))
    name = f"{top}.tar.gz"
    out = pathlib.Path(sdist_directory)
    out.mkdir(parents=True, exist_ok=True)
    with tarfile.open(out / name, "w:gz", format=tarfile.PAX_FORMAT) as archive:
        for member, data in sorted(files):
            entry = tarfile.TarInfo(f"{top}/{member}")
            entry.size, entry.mode = len(data), 0o644
            archive.addfile(entry, io.BytesIO(data))
    return name


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    version = project_version()
    info = pathlib.Path(metadata_directory) / f"{NAME}-{version}.dist-info"
    info.mkdir(parents=True, exist_ok=True)
    pure = sdk_library() is None
    tag = "py3-none-any" if pure else f"py3-none-{this_platform_tag()}"
    for name, data in dist_info(version, tag, pure).items():
        (info / name).write_bytes(data)
    return info.name


def main(argv=None):
    parser = argparse.ArgumentParser(description="Writes the quazelle wheel.")
    parser.add_argument("--out", required=True, type=pathlib.Path, help="folder to write the wheel into")
    parser.add_argument("--platform-tag", help="the wheel's platform tag (default: this machine's)")
    args = parser.parse_args(argv)
    print(write_wheel(args.out, args.platform_tag))


if __name__ == "__main__":
    sys.exit(main())
