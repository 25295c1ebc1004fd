#!/usr/bin/python3
"""The VERSIONINFO resource of Windows binaries (python3-pefile).

  version_resource.py VERSION (FILE | --dir DIR)...

Checks that each PE file (each .exe, .dll and .mxe64 in DIR) carries a
version resource whose FileVersion and ProductVersion are VERSION, as text
and as numbers, with our product and company names, its own file name and a
description. Exit status 1 with one line per fault.
"""
import pathlib
import sys

import pefile

WINDOWS_SUFFIXES = (".exe", ".dll", ".mxe64")


def version_strings(path):
    """The StringFileInfo values of a PE file's version resource, and its
    fixed FileVersion/ProductVersion numbers; ({}, None) without one."""
    pe = pefile.PE(str(path), fast_load=True)
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    strings = {}
    for file_info in getattr(pe, "FileInfo", None) or []:
        for entry in file_info:
            if entry.Key == b"StringFileInfo":
                for table in entry.StringTable:
                    strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    numbers = None
    if getattr(pe, "VS_FIXEDFILEINFO", None):
        fixed = pe.VS_FIXEDFILEINFO[0]
        numbers = tuple(
            (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
            for ms, ls in ((fixed.FileVersionMS, fixed.FileVersionLS), (fixed.ProductVersionMS, fixed.ProductVersionLS)))
    pe.close()
    return strings, numbers


def faults(path, version):
    """What is wrong with the version resource of one file, as text lines."""
    path = pathlib.Path(path)
    strings, numbers = version_strings(path)
    if not strings:
        return [f"{path.name}: no version resource"]
    expected = {
        "FileVersion": version, "ProductVersion": version, "ProductName": "Quazelle", "CompanyName": "Lirro",
        "OriginalFilename": path.name,
    }
    found = [f"{path.name}: {key} is {strings.get(key)!r}, not {value!r}"
             for key, value in expected.items() if strings.get(key) != value]
    if not strings.get("FileDescription", "").strip():
        found.append(f"{path.name}: no FileDescription")
    parts = tuple(int(p) for p in version.split("."))
    parts = (parts + (0, 0, 0, 0))[:4]
    if numbers != (parts, parts):
        found.append(f"{path.name}: the fixed file and product versions are {numbers}, not {parts}")
    return found


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    version, files, rest = argv[1], [], argv[2:]
    while rest:
        arg = rest.pop(0)
        if arg == "--dir":
            files += sorted(p for p in pathlib.Path(rest.pop(0)).iterdir() if p.suffix in WINDOWS_SUFFIXES)
        else:
            files.append(pathlib.Path(arg))
    if not files:
        print("version_resource.py: no Windows binaries to check", file=sys.stderr)
        return 1
    found = [line for f in files for line in faults(f, version)]
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
