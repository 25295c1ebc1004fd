#!/usr/bin/env python3
"""Checks the import and export tables of a built Windows binary.

The runtime is linked statically, so that a user installs one file: an .exe,
.dll or .mxe64 of ours may import system DLLs and, for a plug-in, exactly the
host libraries the vendor's own build of it would import. A stray
libstdc++-6.dll would load on our machines (Wine finds the mingw ones) and
fail on a user's; a host DLL the real host does not have fails to load in Max
(error 126).

  check_imports.py --objdump OBJDUMP FILE [--allow DLL,...] [--only DLL,...]
                   [--exports NAME,...] [--host HOST_DLL ...]

--allow   every imported DLL is in this list (or an api-ms-win-* API set)
--only    the imported DLLs are exactly these
--exports the export table names exactly these
--host    a host library FILE may import from: every name FILE imports from
          it must be one it exports
Always: no DllMain among the imports (a plug-in that defines none binds the
C runtime's call to a host library's).
DLL names compare without regard to case, as Windows' loader does.
"""
import argparse
import os
import re
import subprocess
import sys

_DLL_LINE = re.compile(r"^\tDLL Name: (.+?)\s*$")
_IMPORT_LINE = re.compile(r"^\t[0-9a-fA-F]+\t\s*\d+\s+(\S+)")
_EXPORT_LINE = re.compile(r"^\t\[\s*\d+\] (\S+)")


class Tables:
    def __init__(self, imports, exports):
        self.imports = imports  # {dll name as written: [imported names]}
        self.exports = exports  # [exported names]


def read_tables(objdump, path):
    dump = subprocess.run([objdump, "-p", path], check=True, capture_output=True, text=True).stdout
    imports, exports = {}, []
    current = None
    in_exports = False
    for line in dump.splitlines():
        match = _DLL_LINE.match(line)
        if match:
            current = match.group(1)
            imports.setdefault(current, [])
            in_exports = False
            continue
        if line.startswith("[Ordinal/Name Pointer] Table"):
            in_exports, current = True, None
            continue
        if not line.strip():
            current, in_exports = None, False
            continue
        if current is not None:
            match = _IMPORT_LINE.match(line)
            if match:
                imports[current].append(match.group(1))
        elif in_exports:
            match = _EXPORT_LINE.match(line)
            if match:
                exports.append(match.group(1))
    if not imports:
        # Every Windows binary imports at least the kernel; no import table
        # read means objdump's output was not understood, not that all is well.
        raise ValueError(f"found no imported DLL in {path}")
    return Tables(imports, exports)


def problems(objdump, path, allow=None, only=None, exports=None, hosts=()):
    """What is wrong with FILE's tables, one sentence each; empty if nothing."""
    tables = read_tables(objdump, path)
    found = []
    lower = {dll.lower(): dll for dll in tables.imports}
    if allow is not None:
        allowed = {dll.lower() for dll in allow}
        for key, dll in lower.items():
            if key not in allowed and not key.startswith("api-ms-win-"):
                found.append(f"{path} imports {dll}, which is neither a system DLL nor allowed")
    if only is not None:
        wanted = {dll.lower() for dll in only}
        for key in sorted(set(lower) - wanted):
            found.append(f"{path} imports {lower[key]}, which it must not")
        for key in sorted(wanted - set(lower)):
            found.append(f"{path} does not import {key}, which it must")
    for dll, names in tables.imports.items():
        if "DllMain" in names:
            found.append(f"{path} imports DllMain from {dll}: it must define its own")
    if exports is not None and sorted(tables.exports) != sorted(exports):
        found.append(f"{path} exports {', '.join(tables.exports) or 'nothing'}; expected {', '.join(exports)}")
    for host in hosts:
        host_dll = os.path.basename(host).lower()
        if host_dll not in lower:
            continue
        offered = set(read_tables(objdump, host).exports)
        for name in tables.imports[lower[host_dll]]:
            if name not in offered:
                found.append(f"{path} imports {name} from {lower[host_dll]}, which {host} does not export")
    return tables, found


def _names(text):
    return [item for item in text.split(",") if item] if text is not None else None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--objdump", required=True)
    parser.add_argument("file")
    parser.add_argument("--allow")
    parser.add_argument("--only")
    parser.add_argument("--exports")
    parser.add_argument("--host", action="append", default=[])
    args = parser.parse_args()
    try:
        tables, found = problems(args.objdump, args.file, _names(args.allow), _names(args.only),
                                 _names(args.exports), args.host)
    except (ValueError, subprocess.CalledProcessError, OSError) as error:
        print(f"check_imports: {error}", file=sys.stderr)
        return 1
    summary = ", ".join(f"{dll} ({len(names)} names)" for dll, names in tables.imports.items())
    for line in found:
        print(line)
    exported = ", ".join(tables.exports) if len(tables.exports) <= 12 else f"{len(tables.exports)} names"
    print(f"{args.file} imports {summary}; exports {exported or 'nothing'}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
