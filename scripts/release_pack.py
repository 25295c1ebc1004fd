#!/usr/bin/env python3
"""The packing half of scripts/release.sh: from the staged install trees
(STAGE/max, STAGE/pd, STAGE/sdk-linux, STAGE/sdk-windows) to the artifacts
in OUT. Every ELF and PE binary is split: its debug info goes into the
symbols ZIP, the binary is stripped and names its debug file (<file>.debug)
in a .gnu_debuglink section, which gdb (and objdump --dwarf=follow-links)
follow. The ZIP keeps the Linux files in a .build-id tree, where gdb finds
them from its debug-file-directory, and the Windows files by name (PE files
carry no build id). The Python wheels are written from the staged SDKs'
python/ folders, each with its SDK's stripped library.

  release_pack.py --version V --stage STAGE --out OUT
"""
import argparse
import hashlib
import pathlib
import re
import shutil
import subprocess
import sys
import tarfile
import zipfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
# objcopy and strip for each platform's binaries.
TOOLS = {
    "linux-x86_64": ("objcopy", "strip"),
    "windows-x64": ("x86_64-w64-mingw32-objcopy", "x86_64-w64-mingw32-strip"),
}


def binary_kind(path):
    """'elf', 'pe', 'archive' or None, from the file's first bytes."""
    with open(path, "rb") as f:
        head = f.read(8)
    if head.startswith(b"\x7fELF"):
        return "elf"
    if head.startswith(b"MZ"):
        return "pe"
    if head == b"!<arch>\n":
        return "archive"
    return None


def run(*command, cwd=None):
    subprocess.run([str(c) for c in command], check=True, cwd=cwd)


def build_id(path):
    """The GNU build id of an ELF file, in hex."""
    notes = subprocess.run(["readelf", "-n", str(path)], check=True, capture_output=True, text=True).stdout
    found = re.search(r"Build ID: ([0-9a-f]{4,})", notes)
    if not found:
        sys.exit(f"release_pack.py: {path} has no build id (linked without --build-id?)")
    return found[1]


def glibc_needed(paths):
    """The newest glibc symbol version that any of the ELF files binds to,
    as "2.34": the oldest glibc they run on."""
    newest = (0, 0)
    for path in paths:
        dynamic = subprocess.run(["objdump", "-T", str(path)], check=True, capture_output=True, text=True).stdout
        for major, minor in re.findall(r"\bGLIBC_(\d+)\.(\d+)", dynamic):
            newest = max(newest, (int(major), int(minor)))
    if newest == (0, 0):
        sys.exit(f"release_pack.py: no glibc symbol versions in {', '.join(map(str, paths))}")
    return f"{newest[0]}.{newest[1]}"


def has_debug_sections(objdump, path):
    # A library objdump cannot read (e.g. an import library in another
    # toolchain's format) holds nothing strip could take out either.
    out = subprocess.run([objdump, "-h", str(path)], capture_output=True, text=True).stdout
    return re.search(r"^\s*\d+\s+\.(z?debug_|gnu_debugaltlink)", out, re.M) is not None


# The debug file of each binary split so far, and the binary's SHA-256.
SPLIT = {}
# The place in the symbols tree of each debug file, by the binary's name
# ("linux-x86_64/.build-id/ab/cdef....debug"), for the ZIP's README.
PLACED = {}


def strip_tree(tree, platform, symbols):
    """Splits and strips every binary below `tree` in place; debug files go to
    `symbols` (one folder per platform; for ELF files its .build-id tree).
    Symbolic links (a shared library's .so names) are left alone: their
    target is stripped once. Returns the ELF and PE files stripped."""
    objcopy, strip = TOOLS[platform]
    objdump = objcopy.replace("objcopy", "objdump")
    symbols.mkdir(parents=True, exist_ok=True)
    stripped = []
    for path in sorted(p for p in tree.rglob("*") if p.is_file() and not p.is_symlink()):
        kind = binary_kind(path)
        if kind == "archive":
            # A static library keeps its symbols (a consumer links against
            # them); only the debug info goes, and it has no debug link.
            if has_debug_sections(objdump, path):
                run(strip, "--strip-debug", path)
            continue
        if kind is None:
            continue
        debug = symbols / (path.name + ".debug")
        content = hashlib.sha256(path.read_bytes()).hexdigest()
        if debug in SPLIT:
            # The same file shipped in two artifacts (the plug-ins in the Max
            # package and in the SDK's test source) shares its debug file;
            # two different files of one name would need one debug file each.
            # (The binaries are compared, not their debug files: objcopy
            # stamps the time into a PE file it writes.)
            if SPLIT.get(debug) != content:
                sys.exit(f"release_pack.py: two different binaries named {path.name} for {platform}")
        else:
            run(objcopy, "--only-keep-debug", path, debug)
            SPLIT[debug] = content
        shared_elf = kind == "elf" and (".so" in path.name or path.suffix == ".pd_linux")
        run(strip, "--strip-unneeded" if shared_elf else "--strip-all", path)
        # The link names <file>.debug, so that the file also works beside
        # its binary; the CRC is of its bytes, wherever it then lies.
        run(objcopy, f"--add-gnu-debuglink={debug}", path)
        stripped.append(path)
    return stripped


def place_elf_debug_files(symbols):
    """Moves each ELF debug file of `symbols` into the .build-id tree:
    .build-id/<first two hex digits>/<the rest>.debug."""
    for debug in sorted(symbols.glob("*.debug")):
        identity = build_id(debug)
        target = symbols / ".build-id" / identity[:2] / f"{identity[2:]}.debug"
        target.parent.mkdir(parents=True, exist_ok=True)
        debug.rename(target)
        PLACED[debug.name[: -len(".debug")]] = target.relative_to(symbols.parent).as_posix()  # linux-x86_64/...


def zip_tree(target, base, names):
    """A ZIP of the folders `names` below `base`, in sorted order, with their
    permissions."""
    with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as archive:
        for name in names:
            top = base / name
            for path in [top, *sorted(top.rglob("*"))]:
                if path.is_symlink():
                    sys.exit(f"release_pack.py: {path} is a symbolic link, which a ZIP does not keep")
                archive.write(path, path.relative_to(base).as_posix())


def tar_tree(target, base, name):
    """A .tar.gz of the folder `name` below `base`, symbolic links kept, owned by root."""
    def reset(info):
        info.uid = info.gid = 0
        info.uname = info.gname = "root"
        return info

    top = base / name
    with tarfile.open(target, "w:gz", format=tarfile.PAX_FORMAT) as archive:
        for path in [top, *sorted(top.rglob("*"))]:
            archive.add(path, path.relative_to(base).as_posix(), recursive=False, filter=reset)


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def pd_records(text):
    """The records of a Pd patch file (each ends with an unescaped ';')."""
    return [r.strip().replace("\n", " ") for r in re.split(r"(?<!\\);\n", text) if r.strip()]


def pd_unescape(text):
    text = re.sub(r",\s*f\s+\d+$", "", text)  # a comment's width, not its text
    return re.sub(r"\\([,;$])", r"\1", text).strip()


def object_description(help_patch):
    """The one-line description of the object a help patch is for: its
    [pd META] subpatch's DESCRIPTION, as deken reads it, else the patch's
    title comment "<name> - <description>"."""
    name = help_patch.name[: -len("-help.pd")]
    records = pd_records(help_patch.read_text(encoding="utf-8"))
    for record in records:
        found = re.match(r"#X text -?\d+ -?\d+ DESCRIPTION (.+)$", record)
        if found:
            return pd_unescape(found.group(1))
    for record in records:
        found = re.match(r"#X text -?\d+ -?\d+ (\S+) - (.+)$", record)
        if found and found.group(1) == name:
            return pd_unescape(found.group(2))
    sys.exit(f"release_pack.py: {help_patch} has no [pd META] DESCRIPTION and no title comment '{name} - ...'")


def objects_file(library):
    """deken's objects file: one line per object, its name, a tab, its description."""
    lines = []
    for help_patch in sorted(library.glob("*-help.pd")):
        lines.append(f"{help_patch.name[: -len('-help.pd')]}\t{object_description(help_patch)}\n")
    if not lines:
        sys.exit(f"release_pack.py: no help patches in {library}")
    return "".join(lines)


def deken(out, dek, objects):
    """The checksum and objects files deken puts beside a package: the
    .sha256 holds the digest alone, which is what Pd's package manager
    compares its download with."""
    (out / f"{dek.name}.sha256").write_text(sha256(dek) + "\n")
    (out / f"{dek.name}.txt").write_text(objects)


def reader_version(sdk):
    for line in (sdk / "lib/pkgconfig/quazelle-reader.pc").read_text().splitlines():
        if line.startswith("Version:"):
            return line.split(":", 1)[1].strip()
    sys.exit(f"release_pack.py: no Version in {sdk}/lib/pkgconfig/quazelle-reader.pc")


def fill(template, fields):
    """A readme template with its @NAME@ fields filled in; every one must be."""
    text = template.read_text()
    for key, value in fields.items():
        text = text.replace(f"@{key}@", value)
    left = re.findall(r"@[A-Z_]+@", text)
    if left:
        sys.exit(f"release_pack.py: {template} has fields with no value: {', '.join(sorted(set(left)))}")
    return text


def human(size):
    for unit in ("B", "KB", "MB"):
        if size < 1024 or unit == "MB":
            return f"{size:.0f} {unit}" if unit == "B" else f"{size:.2f} {unit}"
        size /= 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--version", required=True)
    parser.add_argument("--stage", required=True, type=pathlib.Path)
    parser.add_argument("--out", required=True, type=pathlib.Path)
    args = parser.parse_args()
    version, stage, out = args.version, args.stage.resolve(), args.out.resolve()
    if out.exists():
        shutil.rmtree(out)
    out.mkdir(parents=True)

    max_package = stage / "max/Quazelle"
    pd_library = next((stage / "pd").rglob("quazelle"), None)
    sdk = {"linux-x86_64": stage / "sdk-linux", "windows-x64": stage / "sdk-windows"}
    for needed in (max_package, pd_library, *sdk.values()):
        if needed is None or not needed.is_dir():
            sys.exit(f"release_pack.py: the staged install {needed or stage / 'pd/.../quazelle'} is missing")

    symbols_name = f"Quazelle-{version}-symbols"
    symbols = stage / "symbols" / symbols_name
    if symbols.parent.exists():
        shutil.rmtree(symbols.parent)
    strip_tree(max_package, "windows-x64", symbols / "windows-x64")
    pd_binaries = strip_tree(pd_library, "linux-x86_64", symbols / "linux-x86_64")
    stripped = {platform: strip_tree(tree, platform, symbols / platform) for platform, tree in sdk.items()}
    place_elf_debug_files(symbols / "linux-x86_64")
    for debug in sorted((symbols / "windows-x64").glob("*.debug")):
        PLACED[debug.name[: -len(".debug")]] = debug.relative_to(symbols).as_posix()

    # The Max package: the folder as installed (the install's own ZIP holds
    # the unstripped files, so it is made again).
    zip_tree(out / f"Quazelle-{version}.zip", max_package.parent, ["Quazelle"])

    # The Pd library (deken): the folder quazelle/ at the top. Its readme
    # names the glibc its externals need; a release that needs a newer one
    # than it says is not made.
    glibc = glibc_needed(pd_binaries)
    if f"glibc {glibc} or later" not in (pd_library / "README.md").read_text():
        sys.exit(f"release_pack.py: the Pd externals need glibc {glibc}, which pd/README.md does not say "
                 f"(\"glibc {glibc} or later\")")
    objects = objects_file(pd_library)
    dek = out / f"quazelle[v{version}](Linux-amd64-32).dek"
    zip_tree(dek, pd_library.parent, ["quazelle"])
    deken(out, dek, objects)
    sources = out / f"quazelle[v{version}](Sources).dek"
    run("git", "archive", "--format=zip", "--prefix=quazelle/", "-o", sources, "HEAD", cwd=ROOT)
    deken(out, sources, objects)

    # The Python wheels, each with its SDK's library: the Linux one tagged
    # with the glibc that library binds to (manylinux_2_<n>).
    reader = next(p for p in stripped["linux-x86_64"] if p.name.startswith("libquazelle_reader.so."))
    wheel_tags = {"linux-x86_64": f"manylinux_{glibc_needed([reader]).replace('.', '_')}_x86_64",
                  "windows-x64": "win_amd64"}
    wheels = {}
    for platform, tree in sdk.items():
        done = subprocess.run(["/usr/bin/python3", "-B", tree / "python/quazelle_build.py", "--out", out,
                               "--platform-tag", wheel_tags[platform]], check=True, capture_output=True, text=True)
        wheels[platform] = out / done.stdout.strip()

    # The reader SDK: the sdk component under a folder named like the archive,
    # with the license, the notices, the wheel in python/ and the readme at
    # its top.
    for platform, tree in sdk.items():
        name = f"quazelle-reader-{version}-{platform}"
        folder = stage / "sdk-archives" / name
        if folder.parent.exists():
            shutil.rmtree(folder.parent)
        shutil.copytree(tree, folder, symlinks=True)
        shutil.copy(ROOT / "LICENSE", folder / "LICENSE")
        shutil.copy(ROOT / "THIRD-PARTY-NOTICES", folder / "THIRD-PARTY-NOTICES")
        shutil.copy(wheels[platform], folder / "python" / wheels[platform].name)
        fields = {"VERSION": version, "READER_VERSION": reader_version(tree), "PLATFORM": platform,
                  "WHEEL": wheels[platform].name}
        if platform.startswith("linux"):
            fields["GLIBC"] = glibc_needed(stripped[platform])
        readme = fill(ROOT / f"scripts/sdk-readme-{platform.split('-')[0]}.md", fields)
        (folder / "README.md").write_text(readme)
        if platform.startswith("linux"):
            tar_tree(out / f"{name}.tar.gz", folder.parent, name)
        else:
            zip_tree(out / f"{name}.zip", folder.parent, [name])

    index = "".join(f"  {binary:<32} {place}\n" for binary, place in sorted(PLACED.items()))
    (symbols / "README.txt").write_text(fill(ROOT / "scripts/symbols-readme.txt",
                                             {"VERSION": version, "INDEX": index.rstrip("\n")}))
    zip_tree(out / f"{symbols_name}.zip", symbols.parent, [symbols_name])

    artifacts = sorted(p for p in out.iterdir() if p.is_file())
    (out / "SHA256SUMS").write_text("".join(f"{sha256(p)}  {p.name}\n" for p in artifacts))
    print(f"Quazelle {version}: wrote into {out}")
    for path in [*artifacts, out / "SHA256SUMS"]:
        size = path.stat().st_size
        print(f"  {human(size):>10}  {path.name}")


if __name__ == "__main__":
    main()
