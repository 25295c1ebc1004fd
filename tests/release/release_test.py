#!/usr/bin/python3
"""The artifacts of scripts/release.sh, checked as a user gets them.

  release_test.py --release out/release --version V --windows-build build/windows
                  --tools build/release/bin [unittest arguments]

Unpacks every archive into a temporary folder and checks the names, that no
binary keeps debug info, that each names its debug file in the symbols ZIP
(with that file's CRC) and that no debug file holds a build folder, the
version resource of every Windows binary, the checksum files, the deken
objects file and the sources package. Then it follows what came inside as a
user would, with nothing of this machine's build in the environment: the
SDKs' tools say their version (the Windows ones under Wine), the Linux SDK's
"Try it" runs as written, twice (the test source plays, a C program built
with pkg-config reads it, the wheel installs offline into a bare venv and
reads it, qzcapture records), the wheels hold their SDK's library under the
right tag, the SDK's readme and guide name only files that exist, and gdb
finds the symbols through debug-file-directory as the symbols' README.txt
shows. Last it runs the existing suites on the released files: the Max
package checks on the ZIP, the Pd tests on the .dek's folder in Debian's Pd,
the plug-in tests of the windows build under Wine on the stripped externals,
and the examples' install tests on each SDK.
"""
import argparse
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
import zipfile
import zlib

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(ROOT / "scripts"))
import version_resource  # noqa: E402
from release_pack import binary_kind, build_id, glibc_needed  # noqa: E402  (ELF, PE or static library; an ELF's id)

ARGS = None
UNPACKED = None  # artifact name -> folder it was unpacked into
OBJDUMP = {"elf": "objdump", "pe": "x86_64-w64-mingw32-objdump"}


def names(version):
    dek = f"quazelle[v{version}](Linux-amd64-32).dek"
    sources = f"quazelle[v{version}](Sources).dek"
    return {
        "max": f"Quazelle-{version}.zip",
        "dek": dek,
        "sources": sources,
        "sdk-linux": f"quazelle-reader-{version}-linux-x86_64.tar.gz",
        "sdk-windows": f"quazelle-reader-{version}-windows-x64.zip",
        "symbols": f"Quazelle-{version}-symbols.zip",
        "wheel-linux": f"quazelle-{version}-py3-none-manylinux_2_34_x86_64.whl",
        "wheel-windows": f"quazelle-{version}-py3-none-win_amd64.whl",
        "extra": [f"{dek}.sha256", f"{dek}.txt", f"{sources}.sha256", f"{sources}.txt", "SHA256SUMS"],
    }


def artifact(key):
    return ARGS.release / names(ARGS.version)[key]


def binaries(key):
    """(path, kind) of every binary in an unpacked artifact, symbolic links left out."""
    for path in sorted(UNPACKED[key].rglob("*")):
        if path.is_file() and not path.is_symlink() and binary_kind(path):
            yield path, binary_kind(path)


def section_names(path, kind):
    out = subprocess.run([OBJDUMP[kind], "-h", str(path)], check=True, capture_output=True, text=True).stdout
    return re.findall(r"^\s*\d+\s+(\S+)", out, re.M)


def debuglink(path, kind):
    """The file name and CRC that a binary's .gnu_debuglink section holds, or None."""
    done = subprocess.run([OBJDUMP[kind], "-s", "-j", ".gnu_debuglink", str(path)], capture_output=True, text=True)
    data = b""
    for line in done.stdout.splitlines():
        found = re.match(r"^ [0-9a-f]{4,} ((?:[0-9a-f]{2,8} ){1,4})", line)
        if found:
            data += bytes.fromhex(found.group(1).replace(" ", ""))
    if not data:
        return None
    name = data.partition(b"\0")[0]
    offset = (len(name) + 1 + 3) & ~3
    crc = int.from_bytes(data[offset:offset + 4], "little")
    return name.decode(), crc


def setUpModule():
    global UNPACKED
    work = pathlib.Path(tempfile.mkdtemp(prefix="qz-release-"))
    UNPACKED = {"work": work}
    for key in ("max", "dek", "sources", "sdk-windows", "symbols"):  # the wheels are read where they lie
        with zipfile.ZipFile(artifact(key)) as archive:
            archive.extractall(work / key)
        UNPACKED[key] = work / key
    # The Linux SDK as a user unpacks it, symbolic links and all.
    (work / "sdk-linux").mkdir()
    subprocess.run(["tar", "-xzf", str(artifact("sdk-linux")), "-C", str(work / "sdk-linux")], check=True)
    UNPACKED["sdk-linux"] = work / "sdk-linux"


def tearDownModule():
    shutil.rmtree(UNPACKED["work"], ignore_errors=True)


class ArtifactTest(unittest.TestCase):
    def test_the_release_folder_holds_exactly_the_artifacts_with_their_names(self):
        expected = names(ARGS.version)
        wanted = {v for k, v in expected.items() if k != "extra"} | set(expected["extra"])
        self.assertEqual({p.name for p in ARGS.release.iterdir()}, wanted)

    def test_each_archive_unpacks_into_its_one_top_folder(self):
        version = ARGS.version
        tops = {
            "max": "Quazelle", "dek": "quazelle", "sources": "quazelle",
            "sdk-linux": f"quazelle-reader-{version}-linux-x86_64",
            "sdk-windows": f"quazelle-reader-{version}-windows-x64", "symbols": f"Quazelle-{version}-symbols",
        }
        for key, top in tops.items():
            with self.subTest(key):
                self.assertEqual([p.name for p in UNPACKED[key].iterdir()], [top])

    def test_the_sdk_archives_carry_the_license_notices_readme_and_the_libraries(self):
        version = ARGS.version
        common = {"LICENSE", "THIRD-PARTY-NOTICES", "README.md", "include/quazelle/reader.h",
                  "lib/pkgconfig/quazelle-reader.pc", "lib/cmake/QuazelleReader/QuazelleReaderConfig.cmake",
                  "lib/libquazelle_reader.a", "share/doc/quazelle_bridge/consumers.md"}
        common |= {"python/pyproject.toml", "python/quazelle_build.py", "python/quazelle/py.typed",
                   "examples/c/read_capture.c", "examples/c/CMakeLists.txt", "examples/python/read_capture.py"}
        own = {"linux-x86_64": {"lib/libquazelle_reader.so", "testsource/qzrun", "bin/qzcapture", "bin/qzstat", "bin/qzjack",
                                f"python/{names(version)['wheel-linux']}",
                                "lib/gstreamer-1.0/libgstquazelle.so", "share/doc/quazelle_bridge/gstreamer.md"},
               "windows-x64": {"bin/quazelle_reader.dll", "lib/libquazelle_reader.dll.a", "lib/quazelle_reader.lib",
                               "testsource/qzrun.exe", "bin/qzcapture.exe", "bin/qzstat.exe",
                               f"python/{names(version)['wheel-windows']}"}}
        for key, platform in (("sdk-linux", "linux-x86_64"), ("sdk-windows", "windows-x64")):
            with self.subTest(key):
                top = UNPACKED[key] / f"quazelle-reader-{version}-{platform}"
                for name in common | own[platform]:
                    self.assertTrue((top / name).exists(), name)
                self.assertEqual((top / "LICENSE").read_bytes(), (ROOT / "LICENSE").read_bytes())
                readme = (top / "README.md").read_text()
                self.assertIn(version, readme)
                self.assertNotIn("@", readme.replace("@VERSION@", ""), "every placeholder is filled in")

    def test_the_max_package_and_the_pd_folder_carry_the_mit_license(self):
        license_md = (UNPACKED["max"] / "Quazelle/license.md").read_text()
        self.assertIn((ROOT / "LICENSE").read_text().strip(), license_md)
        self.assertIn("winpthreads", license_md)
        self.assertIn("GCC RUNTIME LIBRARY EXCEPTION", license_md)
        self.assertEqual((UNPACKED["dek"] / "quazelle/LICENSE").read_bytes(), (ROOT / "LICENSE").read_bytes())

    def test_no_shipped_binary_keeps_debug_info(self):
        seen = 0
        for key in ("max", "dek", "sdk-linux", "sdk-windows"):
            for path, kind in binaries(key):
                if kind == "archive":
                    kind = "pe" if key == "sdk-windows" else "elf"
                with self.subTest(path.name):
                    debug = [s for s in section_names(path, kind) if re.match(r"\.z?debug_", s)]
                    self.assertEqual(debug, [])
                seen += 1
        self.assertGreaterEqual(seen, 10)

    def test_each_stripped_binary_names_its_debug_file_in_the_symbols_zip(self):
        # Linux files by build id (.build-id/xx/rest.debug), Windows files by name.
        symbols = UNPACKED["symbols"] / f"Quazelle-{ARGS.version}-symbols"
        linked = set()
        for key in ("max", "dek", "sdk-linux", "sdk-windows"):
            for path, kind in binaries(key):
                if kind == "archive":
                    continue
                with self.subTest(path.name):
                    link = debuglink(path, kind)
                    self.assertIsNotNone(link, "no .gnu_debuglink")
                    name, crc = link
                    self.assertEqual(name, f"{path.name}.debug")
                    if kind == "elf":
                        identity = build_id(path)
                        debug = symbols / "linux-x86_64/.build-id" / identity[:2] / f"{identity[2:]}.debug"
                    else:
                        debug = symbols / "windows-x64" / name
                    self.assertTrue(debug.is_file(), f"no {debug.relative_to(symbols)}")
                    self.assertEqual(zlib.crc32(debug.read_bytes()), crc, "the CRC of the debug file")
                    # The debug file holds the debug info that the binary lost.
                    self.assertIn(".debug_info", section_names(debug, kind))
                    linked.add(debug)
        self.assertEqual(linked, set(symbols.rglob("*.debug")), "no debug file without its binary")

    def test_no_debug_file_holds_a_folder_of_the_build_machine(self):
        symbols = UNPACKED["symbols"] / f"Quazelle-{ARGS.version}-symbols"
        for debug in symbols.rglob("*.debug"):
            with self.subTest(debug.name):
                self.assertNotIn(str(ROOT).encode(), debug.read_bytes())

    def test_every_windows_binary_says_the_project_version(self):
        files = [path for key in ("max", "sdk-windows") for path, kind in binaries(key) if kind == "pe"]
        self.assertGreaterEqual(len(files), 6)
        self.assertEqual([line for f in files for line in version_resource.faults(f, ARGS.version)], [])

    def test_the_checksum_files_verify(self):
        done = subprocess.run(["sha256sum", "--strict", "-c", "SHA256SUMS"], cwd=ARGS.release, capture_output=True,
                              text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        listed = {line.split("  ", 1)[1] for line in (ARGS.release / "SHA256SUMS").read_text().splitlines()}
        self.assertEqual(listed, {p.name for p in ARGS.release.iterdir()} - {"SHA256SUMS"})
        for key in ("dek", "sources"):
            with self.subTest(key):
                # deken's form: the digest alone, which Pd's package manager compares whole.
                digest = (ARGS.release / f"{artifact(key).name}.sha256").read_text()
                self.assertRegex(digest, r"^[0-9a-f]{64}\n$")
                done = subprocess.run(["sha256sum", "-c"], input=f"{digest.strip()}  {artifact(key).name}\n",
                                      cwd=ARGS.release, capture_output=True, text=True)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_the_objects_file_has_one_line_per_help_patch_name_tab_description(self):
        helps = sorted(p.name[: -len("-help.pd")] for p in (UNPACKED["dek"] / "quazelle").glob("*-help.pd"))
        self.assertEqual(helps, ["qzmain~", "qzmidi"])
        for key in ("dek", "sources"):
            lines = (ARGS.release / f"{artifact(key).name}.txt").read_text().splitlines()
            with self.subTest(key):
                self.assertEqual([line.split("\t")[0] for line in lines], helps)
                for line in lines:
                    name, description = line.split("\t")
                    self.assertTrue(description.strip() and "\\" not in description, line)

    def test_the_sources_package_is_the_git_tree_of_head(self):
        tracked = subprocess.run(["git", "ls-tree", "-r", "--name-only", "HEAD"], cwd=ROOT, check=True,
                                 capture_output=True, text=True).stdout.split("\n")
        top = UNPACKED["sources"] / "quazelle"
        found = {str(p.relative_to(top)) for p in top.rglob("*") if p.is_file() or p.is_symlink()}
        self.assertEqual(found, {t for t in tracked if t})


class ReleasedFilesPassTheSuitesTest(unittest.TestCase):
    def run_suite(self, command, env=None):
        done = subprocess.run([str(c) for c in command], capture_output=True, text=True, env=env, timeout=900)
        self.assertEqual(done.returncode, 0, done.stdout[-4000:] + done.stderr[-4000:])

    def test_the_package_checks_pass_on_the_released_max_package(self):
        support = sorted(p.name for p in (UNPACKED["max"] / "Quazelle/support").iterdir())
        system_dlls = subprocess.run(["cmake", "-P", str(HERE / "system_dlls.cmake")], capture_output=True, text=True,
                                     check=True).stderr.strip()
        self.run_suite(["/usr/bin/python3", ROOT / "tests/package/package_test.py", "--zip", artifact("max"),
                        "--objdump", OBJDUMP["pe"], "--version", ARGS.version, "--website", ARGS.website,
                        "--support", ",".join(support), "--system-dlls", system_dlls])

    def test_the_pd_tests_pass_on_the_deken_packages_folder_in_debians_pd(self):
        # The help patches' META names the version and web site the suite is told.
        self.run_suite(["/usr/bin/python3", ROOT / "tests/pd/pd_test.py", shutil.which("pd"),
                        UNPACKED["dek"] / "quazelle", ARGS.tools / "qzcapture", ARGS.tools / "qzstat"],
                       env=dict(os.environ, QZ_PROJECT_VERSION=ARGS.version, QZ_PACKAGE_WEBSITE=ARGS.website))

    def test_the_plug_in_tests_pass_on_the_stripped_externals_under_wine(self):
        # The externals as the package holds them, beside the stand-in host
        # libraries (in Max, the host's MaxAPI.dll is loaded before them).
        plugins = UNPACKED["work"] / "plugins"
        plugins.mkdir()
        for external in (UNPACKED["max"] / "Quazelle/externals").iterdir():
            shutil.copy(external, plugins)
        for host_library in ("MaxAPI.dll", "MaxAudio.dll"):
            shutil.copy(ARGS.windows_build / "bin" / host_library, plugins)
        env = dict(os.environ, QZ_PLUGIN_DIR="Z:" + str(plugins).replace("/", "\\"))
        self.run_suite(["ctest", "--test-dir", ARGS.windows_build, "--output-on-failure",
                        "-R", "^(qzmain_plugin_test|qzmidi_plugin_test|qzmain_contention_test)$"], env=env)


class ReleasedSdkTest(unittest.TestCase):
    """Each SDK archive, unpacked, builds the C example with find_package
    (shared and static; natively pkg-config too) into consumers that read
    the plug-ins: the examples' own test, pointed at the archive."""

    def run_example_test(self, sdk, *options, env=None):
        done = subprocess.run(["/usr/bin/python3", str(ROOT / "tests/examples/examples_test.py"), "--source", str(ROOT),
                               "--cmake", "cmake", "--installed", str(sdk), *map(str, options), "InstalledPackageTest"],
                              capture_output=True, text=True, env=env, timeout=900)
        self.assertEqual(done.returncode, 0, done.stdout[-4000:] + done.stderr[-4000:])

    def test_the_linux_sdk_archive_builds_consumers(self):
        sdk = UNPACKED["sdk-linux"] / f"quazelle-reader-{ARGS.version}-linux-x86_64"
        self.run_example_test(sdk, "--bin", ARGS.tools, "--c-compiler", "gcc")

    def test_gst_inspect_finds_both_elements_with_the_linux_sdk_on_gst_plugin_path(self):
        sdk = UNPACKED["sdk-linux"] / f"quazelle-reader-{ARGS.version}-linux-x86_64"
        with tempfile.TemporaryDirectory() as registry:
            env = dict(os.environ, GST_PLUGIN_PATH=str(sdk / "lib/gstreamer-1.0"),
                       GST_REGISTRY=str(pathlib.Path(registry) / "registry.bin"))
            for element in ("qzaudiosrc", "qzmidisrc"):
                with self.subTest(element):
                    done = subprocess.run(["gst-inspect-1.0", element], env=env, capture_output=True, text=True,
                                          timeout=60)
                    self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                    self.assertIn(str(sdk / "lib/gstreamer-1.0/libgstquazelle.so"), done.stdout)
                    self.assertIn(f"Version                  {ARGS.version}", done.stdout)

    def test_the_windows_sdk_archive_builds_consumers_that_run_under_wine(self):
        sdk = UNPACKED["sdk-windows"] / f"quazelle-reader-{ARGS.version}-windows-x64"
        prefix = ARGS.windows_build / "wineprefix"
        subprocess.run([str(ROOT / "cmake/wine-prefix.sh"), str(prefix)], check=True, capture_output=True)
        try:
            self.run_example_test(sdk, "--bin", ARGS.windows_build / "bin", "--c-compiler", "x86_64-w64-mingw32-gcc-posix",
                                  "--wine-run", ROOT / "cmake/wine-run.sh", "--toolchain",
                                  ROOT / "cmake/mingw-w64-x86_64.cmake", "--objdump", OBJDUMP["pe"],
                                  env=dict(os.environ, QZ_WINEPREFIX=str(prefix)))
        finally:
            subprocess.run([str(ROOT / "cmake/wine-prefix.sh"), "--stop", str(prefix)], check=True)


def fenced_block(text, heading):
    """The first fenced code block after `heading` in a readme."""
    found = re.search(re.escape(heading) + r"\n.*?```\w*\n(.*?)```", text, re.S)
    if not found:
        raise AssertionError(f"no code block under {heading!r}")
    return found[1]


def user_env(home, **extra):
    """The environment of someone who has just unpacked an artifact: a home of
    their own, the system's programs, and nothing of this machine's build or
    Python settings (no PIP_ folder of wheels, no library path)."""
    return dict({"HOME": str(home), "PATH": "/usr/local/bin:/usr/bin:/bin", "LANG": "C.UTF-8"}, **extra)


def remove_session_objects(session):
    for name in pathlib.Path("/dev/shm").glob(f"qz-u{os.getuid()}-{session}-*"):
        name.unlink()


def run_shell(script, cwd, env, timeout=180):
    """bash -e on a script from a readme, in a process group of its own, so
    that what it left running (a player sent to the background) ends with it."""
    child = subprocess.Popen(["bash", "-e", "-c", script], cwd=cwd, env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, start_new_session=True)
    try:
        out, _ = child.communicate(timeout=timeout)
    finally:
        try:
            os.killpg(child.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        child.wait()
    return child.returncode, out


def named_files(text):
    """The files and folders a readme names in `code`: relative paths with a
    file's extension or a folder's closing slash (commands, patterns and
    placeholders left out), with / for \\."""
    text = re.sub(r"```.*?```", "", text, flags=re.S)
    found = set()
    for quoted in re.findall(r"`([^`]+)`", text):
        word = quoted.split()[0].replace("\\", "/") if quoted.strip() else ""
        if word.startswith("Local/"):
            continue  # a Windows section's namespace, not a folder
        if re.fullmatch(r"[\w.-]+(/[\w.~-]+)*/?", word) and "/" in word \
                and (word.endswith("/") or re.search(r"\.[a-z]+$", word)):
            found.add(word.rstrip("/"))
    return found


class UnpackAndGoTest(unittest.TestCase):
    """Each artifact unpacked into an empty folder and used by what came
    inside it alone: its readme's commands, run as they are written."""

    def top(self, key):
        return next(UNPACKED[key].iterdir())

    def home(self):
        home = pathlib.Path(tempfile.mkdtemp(prefix="qz-release-home-"))
        self.addCleanup(shutil.rmtree, home, ignore_errors=True)
        return home

    def test_the_tools_of_each_sdk_say_their_version(self):
        # Every program in bin/, qzcapture and qzstat among them.
        linux = sorted(p for p in (self.top("sdk-linux") / "bin").iterdir() if os.access(p, os.X_OK))
        windows = sorted((self.top("sdk-windows") / "bin").glob("*.exe"))
        for programs in (linux, windows):
            self.assertLessEqual({"qzcapture", "qzstat"}, {p.stem for p in programs})
        env = user_env(self.home())
        for program in linux:
            with self.subTest(program.name):
                done = subprocess.run([str(program), "--version"], env=env, capture_output=True, text=True, timeout=30)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn(f"{program.name} {ARGS.version}", done.stdout)
        prefix = ARGS.windows_build / "wineprefix"
        subprocess.run([str(ROOT / "cmake/wine-prefix.sh"), str(prefix)], check=True, capture_output=True)
        self.addCleanup(subprocess.run, [str(ROOT / "cmake/wine-prefix.sh"), "--stop", str(prefix)], check=True)
        for program in windows:
            with self.subTest(program.name):
                done = subprocess.run([str(ROOT / "cmake/wine-run.sh"), str(program), "--version"],
                                      env=dict(os.environ, QZ_WINEPREFIX=str(prefix)), capture_output=True, text=True,
                                      timeout=120)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn(f"{program.stem} {ARGS.version}", done.stdout)

    def test_the_linux_sdks_try_it_runs_as_written_and_again(self):
        # It plays the test source, builds the C example with pkg-config and
        # runs it, installs the wheel offline into a bare venv and reads with
        # it, records with qzcapture: a second time too, over the first.
        top = self.top("sdk-linux")
        script = fenced_block((top / "README.md").read_text(), "## Try it")
        session = f"release{os.getpid()}-try"
        self.addCleanup(remove_session_objects, session)
        home = self.home()
        before = sorted(str(p.relative_to(top)) for p in top.rglob("*"))
        for attempt in (1, 2):
            with self.subTest(attempt=attempt):
                status, out = run_shell(script, top, user_env(home, QZ_SESSION=session))
                self.assertEqual(status, 0, out[-4000:])
                self.assertIn("frames 96000 (2.000 s at 48000 Hz), lost 0", out)
                self.assertRegex(out, r"\nevents [1-9]\d*, overwritten 0, skipped 0, outside 0\n")
                self.assertRegex(out, r"\n48000 frames, [1-9]\d* MIDI events\n", "the wheel's package read 1 s")
                take = home / "quazelle-try/take.wav"
                self.assertGreater(take.stat().st_size, 2 * 48000 * 8, "two seconds of float stereo")
        self.assertEqual(sorted(str(p.relative_to(top)) for p in top.rglob("*")), before,
                         "the try wrote into the unpacked folder")

    def test_each_wheel_holds_its_sdks_library_and_the_linux_tag_is_the_glibc_it_needs(self):
        for key, sdk, library in (("wheel-linux", "sdk-linux", "lib/libquazelle_reader.so.1"),
                                  ("wheel-windows", "sdk-windows", "bin/quazelle_reader.dll")):
            with self.subTest(key), zipfile.ZipFile(artifact(key)) as wheel:
                name = pathlib.Path(library).name
                self.assertEqual(wheel.read(f"quazelle/_lib/{name}"), (self.top(sdk) / library).read_bytes())
                self.assertIn("quazelle/py.typed", wheel.namelist())
                self.assertEqual((self.top(sdk) / "python" / artifact(key).name).read_bytes(),
                                 artifact(key).read_bytes(), "the SDK carries the same wheel")
                tag = re.search(r"^Tag: (\S+)$", wheel.read("quazelle-" + ARGS.version + ".dist-info/WHEEL").decode(),
                                re.M)[1]
                self.assertEqual(artifact(key).name, f"quazelle-{ARGS.version}-{tag}.whl")
                # pip takes it as a wheel for that platform (the Windows one
                # cannot be run here, but pip reads its tags and RECORD).
                target = UNPACKED["work"] / f"{key}-installed"
                platform = tag.split("-")[-1]
                done = subprocess.run(["/usr/bin/python3", "-m", "pip", "install", "--no-index", "--no-deps",
                                       "--disable-pip-version-check", "--no-cache-dir", "--only-binary=:all:",
                                       "--platform", platform, "--target", str(target), str(artifact(key))],
                                      env=user_env(UNPACKED["work"]), capture_output=True, text=True, timeout=120)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertEqual((target / "quazelle/_lib" / name).read_bytes(), (self.top(sdk) / library).read_bytes())
                if key == "wheel-linux":
                    extracted = UNPACKED["work"] / name
                    extracted.write_bytes(wheel.read(f"quazelle/_lib/{name}"))
                    self.assertEqual(tag, f"py3-none-manylinux_{glibc_needed([extracted]).replace('.', '_')}_x86_64")

    def test_the_sdk_readmes_and_guide_name_only_files_the_sdk_holds(self):
        # The guide speaks of both platforms: what it names is in one SDK or
        # the other, or (quazelle/...) in the release's Sources package.
        tops = [self.top("sdk-linux"), self.top("sdk-windows")]
        for top in tops:
            for doc in ("README.md", "share/doc/quazelle_bridge/consumers.md"):
                named = named_files((top / doc).read_text())
                holders = [top] if doc == "README.md" else [*tops, UNPACKED["sources"]]
                with self.subTest(f"{top.name}: {doc}"):
                    self.assertGreater(len(named), 5)
                    self.assertEqual(sorted(n for n in named if not any((t / n).exists() for t in holders)), [])

    def test_gdb_finds_the_symbols_through_debug_file_directory_as_the_readme_shows(self):
        version = ARGS.version
        symbols = self.top("symbols")
        readme = (symbols / "README.txt").read_text()
        commands = re.findall(r"^  \$ (.+)$", readme, re.M)
        self.assertEqual(sum(c.startswith("gdb ") for c in commands), 2, commands)
        # The folder the readme speaks of: the symbols and both SDKs side by
        # side (the Windows SDK's DLL copied, since the readme copies into it).
        work = UNPACKED["work"] / "gdb"
        (work / f"quazelle-reader-{version}-windows-x64/bin").mkdir(parents=True)
        (work / symbols.name).symlink_to(symbols)
        (work / self.top("sdk-linux").name).symlink_to(self.top("sdk-linux"))
        shutil.copy(self.top("sdk-windows") / "bin/quazelle_reader.dll", work / f"quazelle-reader-{version}-windows-x64/bin")
        env = user_env(UNPACKED["work"])
        for command in commands:
            with self.subTest(command):
                status, out = run_shell(command, work, env, timeout=120)
                self.assertEqual(status, 0, out)
                if command.startswith("gdb "):
                    self.assertRegex(out, r'Line \d+ of "consumer/reader_c_interface\.cpp"')
        # The sources' names are relative: the Sources package beside them serves them.
        (work / "quazelle").symlink_to(self.top("sources"))
        status, out = run_shell(f"gdb -q -batch -iex 'set debug-file-directory {symbols.name}/linux-x86_64' "
                                "-iex 'directory quazelle' -ex 'list qzr_regions_open' "
                                f"quazelle-reader-{version}-linux-x86_64/lib/libquazelle_reader.so.1", work, env)
        self.assertRegex(out, r"\d+\s.*qzr_regions_open\(", out)
        # Without the debug file, gdb finds no line: it is the file that was found.
        status, out = run_shell(f"gdb -q -batch -ex 'info line qzr_regions_open' "
                                f"quazelle-reader-{version}-linux-x86_64/lib/libquazelle_reader.so.1", work, env)
        self.assertIn("No line number information", out)


# The released reader library through ctypes, in a process of its own (its
# QZ_SESSION is read by the library): "open" opens the regions as an
# observer and prints the status and detail; "wait" waits for an owner, then
# (the reader started once there is one) for 4800 frames, each with the
# timeout given, capture held open (frames are written only then), and prints
# each one's status, result and seconds taken.
READER_PROBE = r"""
import ctypes, json, sys, time
lib = ctypes.CDLL(sys.argv[1])
regions, reader, capture, result = ctypes.c_void_p(), ctypes.c_void_p(), ctypes.c_void_p(), ctypes.c_int()
detail = ctypes.create_string_buffer(512)
if sys.argv[2] == "open":
    status = lib.qzr_regions_open(1, ctypes.byref(regions), detail, len(detail))
    print(json.dumps([status, detail.value.decode()]))
    sys.exit(0)
timeout = ctypes.c_uint32(int(sys.argv[3]))
assert lib.qzr_regions_open(0, ctypes.byref(regions), None, 0) == 0
assert lib.qzr_audio_reader_create(regions, ctypes.byref(reader)) == 0
waits = {}
begun = time.monotonic()
status = lib.qzr_wait_for_owner(regions, timeout, None, ctypes.byref(result))
waits["owner"] = [status, result.value, time.monotonic() - begun]
if result.value == 0:
    assert lib.qzr_audio_reader_start(reader) == 0
lib.qzr_tick_ms.restype = ctypes.c_uint64
assert lib.qzr_capture_create(regions, ctypes.byref(capture)) == 0
assert lib.qzr_capture_keep_open(capture, ctypes.c_uint64(lib.qzr_tick_ms()), None) == 0
begun = time.monotonic()
status = lib.qzr_audio_reader_wait(reader, ctypes.c_uint64(4800), timeout, ctypes.byref(result))
waits["frames"] = [status, result.value, time.monotonic() - begun]
print(json.dumps(waits))
"""
WAIT_READY, WAIT_TIMED_OUT = 0, 2


class ReleasedReaderAndExternalsTest(unittest.TestCase):
    """What the released reader library and Max externals do, on the
    unpacked files."""

    def linux_sdk(self):
        return UNPACKED["sdk-linux"] / f"quazelle-reader-{ARGS.version}-linux-x86_64"

    def probe(self, session, *args):
        import json
        env = dict(os.environ, QZ_SESSION=session)
        done = subprocess.run([sys.executable, "-c", READER_PROBE, str(self.linux_sdk() / "lib/libquazelle_reader.so.1"),
                               *map(str, args)], env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads(done.stdout)

    def session(self, case):
        name = f"release{os.getpid()}-{case}"
        self.addCleanup(lambda: [p.unlink() for p in pathlib.Path("/dev/shm").glob(f"qz-u{os.geteuid()}-{name}-*")])
        return name

    def test_a_missing_region_on_linux_names_its_object_and_qz_session(self):
        session = self.session("absent")
        status, detail = self.probe(session, "open")
        self.assertEqual(status, 2)  # QZR_REGION_ABSENT
        self.assertIn(f"/dev/shm/qz-u{os.geteuid()}-{session}-LirroQuazelleMainV1", detail)
        self.assertIn(f'QZ_SESSION is "{session}"', detail)

    def test_the_waits_return_on_time(self):
        # With nothing playing, each wait times out: not before its timeout.
        session = self.session("waits")
        waits = self.probe(session, "wait", 300)
        for name in ("owner", "frames"):
            status, result, seconds = waits[name]
            with self.subTest(name):
                self.assertEqual((status, result), (0, WAIT_TIMED_OUT))
                self.assertGreaterEqual(seconds, 0.3)
                self.assertLess(seconds, 0.3 + 5)
        # With the test source playing, each returns once its owner and its
        # 4800 frames (0.1 s) are there, long before the timeout.
        testsource = subprocess.Popen([str(self.linux_sdk() / "testsource/qzrun"), "--tone", "1000", "--seconds", "60"],
                                      env=dict(os.environ, QZ_SESSION=session), stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
        try:
            waits = self.probe(session, "wait", 30000)
        finally:
            testsource.kill()
            testsource.wait()
        for name in ("owner", "frames"):
            status, result, seconds = waits[name]
            with self.subTest(name):
                self.assertEqual((status, result), (0, WAIT_READY))
                self.assertLess(seconds, 20)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--release", required=True, type=pathlib.Path)
    parser.add_argument("--version", required=True)
    parser.add_argument("--website", default="")
    parser.add_argument("--windows-build", required=True, type=pathlib.Path)
    parser.add_argument("--tools", required=True, type=pathlib.Path, help="folder of the native qzcapture and qzstat")
    ARGS, rest = parser.parse_known_args()
    ARGS.release, ARGS.windows_build, ARGS.tools = (p.resolve() for p in (ARGS.release, ARGS.windows_build, ARGS.tools))
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
