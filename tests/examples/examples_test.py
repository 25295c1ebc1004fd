#!/usr/bin/python3
"""The examples as consumer authors run them: qzrun plays the real plug-in
files in one process, the C example (read_capture) or the Python one
(read_capture.py, ctypes and NumPy) reads in another, and what they report
is held against what was played.

The session plays a 1 kHz sine on the left and each frame's session number
on the right, so that a reader's right channel says which session frames it
got, and MIDI on two ports every 20 blocks. A read is right when its frames
are one unbroken run of played frames and every event sits on the frame of
that run where the session sent it.

Usage: examples_test.py --bin DIR --source DIR [options] [unittest arguments]
"""
import argparse
import glob
import importlib.util
import math
import mmap
import os
import pathlib
import re
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

config = None
cc = None  # the demo's session readers (demo/check_capture.py)

SESSION = """
sample_rate {rate}
block {block}
duration {seconds}
left sine 1000 0.25
right frame_index
port 1
port 3
{midi}
"""
AMPLITUDE = 0.25


def midi_lines(rate, block, seconds):
    """Notes with running status on port 1 and controllers on port 3, every 20 blocks."""
    lines, step, i = [], 20 * block, 0
    for frame in range(step, int(rate * seconds) - step, step):
        if i % 2 == 0:
            lines.append(f"midi {frame} 1 90 {40 + i % 40:02X} 64 {41 + i % 40:02X} 50")
        else:
            lines.append(f"midi {frame} 3 B2 07 {i % 128:02X}")
        i += 1
    return "\n".join(lines)


def summary_of(text):
    """The figures of an example's summary, and its events."""
    frames = re.search(r"^frames (\d+) \(.* at (\d+) Hz\), lost (\d+)$", text, re.M)
    channels = {m[1]: (float(m[2]), float(m[3]), float(m[4]))
                for m in re.finditer(r"^(left|right): min (\S+) max (\S+) rms (\S+)$", text, re.M)}
    events = [(int(m[1]), int(m[2]), int(m[3], 16), int(m[4], 16), int(m[5], 16))
              for m in re.finditer(r"^event (\d+) port (\d+): (\w\w) (\w\w) (\w\w)$", text, re.M)]
    counts = re.search(r"^events (\d+), overwritten (\d+), skipped (\d+), outside (\d+)$", text, re.M)
    if not (frames and counts and len(channels) == 2):
        raise AssertionError(f"no summary in:\n{text}")
    return {"frames": int(frames[1]), "rate": int(frames[2]), "lost": int(frames[3]), "channels": channels,
            "events": events, "event_count": int(counts[1]), "overwritten": int(counts[2]),
            "skipped": int(counts[3])}


def windows_path(path):
    """A path as the programs take it: under Wine, on its drive Z:."""
    return "Z:" + str(path).replace("/", "\\") if config.wine_run else str(path)


class Session:
    """A session file and the qzrun that plays it, in a section namespace of
    the case's own (natively; under Wine the tests run one at a time)."""

    def __init__(self, case, rate=48000, block=64, seconds=20):
        self.dir = tempfile.TemporaryDirectory(prefix="qz-examples-")
        self.path = pathlib.Path(self.dir.name)
        self.env = dict(os.environ, QZ_SESSION=f"examples{os.getpid()}-{case}")
        self.rate = rate
        self.file = self.path / "session.txt"
        self.file.write_text(SESSION.format(rate=rate, block=block, seconds=seconds,
                                            midi=midi_lines(rate, block, seconds)))
        self.played = cc.played_messages(cc.parse_session(self.file))
        self.runner = None
        self.runner_log = None

    def play(self):
        self.play_command(self.command("qzrun", windows_path(self.file)))

    def play_command(self, command):
        """Starts a qzrun command line that plays until it ends or close()."""
        # Output to a file, not a pipe: a Wine server started by the program
        # would hold a pipe open long after the program ended.
        self.runner_log = open(self.path / "qzrun.log", "w+")
        self.runner = subprocess.Popen(command, env=self.env, stdout=self.runner_log, stderr=subprocess.STDOUT)

    def command(self, program, *args):
        """A program built beside the plug-ins."""
        return self.program_command(config.bin / (f"{program}.exe" if config.wine_run else program), *args)

    @staticmethod
    def program_command(path, *args):
        return ([config.wine_run] if config.wine_run else []) + [str(path), *map(str, args)]

    def run(self, command, timeout=60, env=None):
        with open(self.path / "out.txt", "w+") as out, open(self.path / "err.txt", "w+") as err:
            done = subprocess.run(command, env=env or self.env, stdout=out, stderr=err, timeout=timeout)
            out.seek(0)
            err.seek(0)
            return done.returncode, out.read(), err.read()

    def close(self):
        if self.runner is not None and self.runner.poll() is None:
            self.runner.kill()
            self.runner.wait()
        if self.runner_log is not None:
            self.runner_log.close()
        if not config.wine_run:
            prefix = f"/dev/shm/qz-u{os.getuid()}-{self.env['QZ_SESSION']}-"
            for name in glob.glob(glob.escape(prefix) + "*"):
                os.remove(name)
        self.dir.cleanup()


class Checks(unittest.TestCase):
    def setUp(self):
        self.session = None

    def start(self, play=True, **kwargs):
        self.session = Session(self.id().split(".")[-1], **kwargs)
        self.addCleanup(self.session.close)
        if play:
            self.session.play()
        return self.session

    def check_events(self, first, frames, events):
        """Each event at the frame of the run where the session sent it; none missing.

        Events sent just before the run's first block may or may not have found
        capture open yet: they may be there, on frame 0, but need not."""
        placed = [(first + e[0],) + tuple(e[1:]) for e in events]
        played = [p for p in self.session.played if first <= p[0] < first + frames]
        self.assertGreater(len(played), 0, "the run holds no played event: the check would prove nothing")
        self.assertEqual([p for p in placed if p[0] > first], [p for p in played if p[0] > first])
        # Capture opened between two of them at most: the later ones were posted.
        played_at_start = [p for p in played if p[0] == first]
        placed_at_start = [p for p in placed if p[0] == first]
        self.assertEqual(placed_at_start, played_at_start[len(played_at_start) - len(placed_at_start):])

    def linked_libraries(self, program):
        """The DLLs (lower case) or shared objects a program imports."""
        if config.wine_run:
            dump = self.session.run([config.objdump, "-p", str(program)])[1]
            return [name.lower() for name in re.findall(r"DLL Name: (\S+)", dump)]
        return re.findall(r"\(NEEDED\).*\[(.*)\]", self.session.run(["readelf", "-d", str(program)])[1])

    def install(self, session, prefix, component):
        """cmake --install of one component into prefix."""
        status, out, err = session.run([config.cmake, "--install", str(config.build), "--prefix", str(prefix),
                                        "--component", component])
        self.assertEqual(status, 0, out + err)

    def check_summary(self, text, seconds):
        """A C or Python example's printout: the frames it read and the events."""
        s = summary_of(text)
        rate = self.session.rate
        self.assertEqual(s["rate"], rate)
        self.assertEqual(s["frames"], round(seconds * rate))
        self.assertEqual((s["lost"], s["overwritten"], s["skipped"]), (0, 0, 0))
        low, high, rms = s["channels"]["left"]
        self.assertAlmostEqual(low, -AMPLITUDE, delta=0.001)
        self.assertAlmostEqual(high, AMPLITUDE, delta=0.001)
        self.assertAlmostEqual(rms, AMPLITUDE / math.sqrt(2), delta=0.001)
        # Session numbers only rise: an unbroken run spans exactly its length.
        first, last, _ = s["channels"]["right"]
        self.assertEqual(last - first, s["frames"] - 1, "frames lost or repeated")
        self.assertEqual(s["event_count"], len(s["events"]))
        self.check_events(int(first), s["frames"], s["events"])


class CExampleTest(Checks):
    def test_reads_exact_frames_and_events_at_each_rate(self):
        for rate, block in ((48000, 64), (44100, 256)):
            with self.subTest(rate=rate, block=block):
                session = self.start(rate=rate, block=block)
                status, out, err = session.run(session.command("read_capture", 1))
                self.assertEqual(status, 0, err)
                self.check_summary(out, 1)
                self.doCleanups()

    def test_a_bad_command_line_exits_2_with_the_usage(self):
        self.session = Session("usage")
        self.addCleanup(self.session.close)
        for args in (["0"], ["-1"], ["1", "2"]):
            with self.subTest(args=args):
                status, _, err = self.session.run(self.session.command("read_capture", *args))
                self.assertEqual(status, 2)
                self.assertIn("usage: read_capture", err)


def import_python_example():
    module_spec = importlib.util.spec_from_file_location(
        "read_capture", config.source / "examples" / "python" / "read_capture.py")
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


class PythonExampleTest(Checks):
    def test_frames_arrive_in_a_numpy_array_exact_with_the_events_on_them(self):
        example = import_python_example()
        np = example.np
        session = self.start()
        os.environ["QZ_SESSION"] = session.env["QZ_SESSION"]  # the library reads it in this process
        lib = example.load_library(str(config.library))
        c = example.capture(lib, 1.0)
        self.assertEqual(c.stopped, "")
        self.assertEqual((c.sample_rate, c.frames.shape, c.frames.dtype), (48000, (48000, 2), np.float32))
        self.assertEqual((c.lost, c.overwritten, c.skipped), (0, 0, 0))
        first = int(c.frames[0, 1])
        np.testing.assert_array_equal(c.frames[:, 1], np.arange(first, first + 48000, dtype=np.float32))
        n = np.arange(first, first + 48000, dtype=np.float64)
        expected_left = AMPLITUDE * np.sin(2 * np.pi * 1000 * n / 48000)
        np.testing.assert_allclose(c.frames[:, 0], expected_left, atol=1e-6)
        self.check_events(first, len(c.frames), c.events)

    def test_no_owner_within_the_timeout_raises_and_the_program_exits_3(self):
        example = import_python_example()
        self.session = Session("no-owner")
        self.addCleanup(self.session.close)
        os.environ["QZ_SESSION"] = self.session.env["QZ_SESSION"]
        lib = example.load_library(str(config.library))
        started = time.monotonic()
        with self.assertRaises(example.NoOwner):
            example.capture(lib, 1.0, owner_timeout_s=0.3)
        self.assertLess(time.monotonic() - started, 5)
        status, _, err = self.session.run([sys.executable, str(config.source / "examples/python/read_capture.py"),
                                           "--library", str(config.library), "-1"])
        self.assertEqual(status, 2, err)


class BadRegionTest(Checks):
    """An example reading a region whose write index jumps 2^36 frames, which
    no plug-in writes (natively: the test writes the region's POSIX object).
    The player is stopped first, so that its next block does not put the
    index back."""

    WRITE_INDEX, CAPTURE_DEADLINE = 0x10, 0x20

    def check_stops_on_the_jump(self, command):
        session = self.start()
        path = f"/dev/shm/qz-u{os.geteuid()}-{session.env['QZ_SESSION']}-LirroQuazelleMainV1"
        with open(session.path / "out.txt", "w+") as out, open(session.path / "err.txt", "w+") as err:
            example = subprocess.Popen(command, env=session.env, stdout=out, stderr=err)
            try:
                give_up = time.monotonic() + 30
                while not os.path.exists(path) and time.monotonic() < give_up:
                    time.sleep(0.01)
                with open(path, "r+b") as f, mmap.mmap(f.fileno(), 0) as view:
                    # Reading: capture is open and frames have come.
                    while (struct.unpack_from("<Q", view, self.CAPTURE_DEADLINE)[0] == 0
                           or struct.unpack_from("<Q", view, self.WRITE_INDEX)[0] < 4800) \
                            and time.monotonic() < give_up and example.poll() is None:
                        time.sleep(0.01)
                    session.runner.send_signal(signal.SIGSTOP)
                    index = struct.unpack_from("<Q", view, self.WRITE_INDEX)[0]
                    struct.pack_into("<Q", view, self.WRITE_INDEX, index + (1 << 36))
                status = example.wait(timeout=30)
            finally:
                if example.poll() is None:
                    example.kill()
                    example.wait()
            out.seek(0)
            err.seek(0)
            printed, said = out.read(), err.read()
        self.assertEqual(status, 1, printed + said)
        self.assertIn("write index moved further than any owner writes", said)
        self.assertNotRegex(printed, r"(?m)^frames ", "no summary is made of such a region")

    def test_the_c_example_says_the_region_is_invalid_and_stops(self):
        self.check_stops_on_the_jump(Session.program_command(config.bin / "read_capture", 10))

    def test_the_python_example_says_the_region_is_invalid_and_stops(self):
        self.check_stops_on_the_jump([sys.executable, str(config.source / "examples/python/read_capture.py"),
                                      "--library", str(config.library), "10"])


class InstalledPackageTest(Checks):
    """What `cmake --install` puts down is enough to build and run a consumer:
    with find_package (shared and static) and, natively, with pkg-config and
    from Python. For Windows the consumers are cross-built with the same
    toolchain file and run under Wine."""

    def test_the_installed_package_builds_consumers_that_read_the_plug_ins(self):
        # Played only once the consumers are built: building may take long on a
        # busy machine.
        session = self.start(play=False, seconds=30)
        prefix = config.installed or session.path / "prefix"
        if not config.installed:
            self.assertEqual(session.run([config.cmake, "--install", str(config.build), "--prefix", str(prefix)])[0], 0)
        self.assertTrue((prefix / "include" / "quazelle" / "reader.h").is_file())
        (pc,) = prefix.glob("**/pkgconfig/quazelle-reader.pc")
        libdir = pc.parent.parent
        self.assertTrue((libdir / "libquazelle_reader.a").is_file())
        self.assertTrue((libdir / "cmake" / "QuazelleReader" / "QuazelleReaderConfig.cmake").is_file())
        if config.wine_run:
            self.assertTrue((prefix / "bin" / "quazelle_reader.dll").is_file())
            self.assertTrue((libdir / "libquazelle_reader.dll.a").is_file())
            shared_name, suffix = "quazelle_reader.dll", ".exe"
        else:
            (shared,) = libdir.glob("libquazelle_reader.so.*.*.*")
            shared_name, suffix = "libquazelle_reader.so.1", ""

        source = config.source / "examples" / "c"
        # A cross toolchain looks for packages under its own root only: the
        # package's folder is named outright, as a cross-building user does.
        where = [f"-DCMAKE_PREFIX_PATH={prefix}"]
        if config.toolchain:
            where = [f"-DCMAKE_TOOLCHAIN_FILE={config.toolchain}",
                     f"-DQuazelleReader_DIR={libdir / 'cmake' / 'QuazelleReader'}"]
        programs = {}
        for kind, static in (("cmake-shared", "OFF"), ("cmake-static", "ON")):
            build = session.path / kind
            status, out, err = session.run([config.cmake, "-S", str(source), "-B", str(build), "-G", "Ninja",
                                            f"-DCMAKE_C_COMPILER={config.c_compiler}", *where,
                                            f"-DQZR_EXAMPLE_STATIC={static}"])
            self.assertEqual(status, 0, out + err)
            status, out, err = session.run([config.cmake, "--build", str(build)])
            self.assertEqual(status, 0, out + err)
            programs[kind] = build / f"read_capture{suffix}"
        if not config.wine_run:
            pkg_env = dict(session.env, PKG_CONFIG_PATH=str(pc.parent))
            status, flags, err = session.run(["pkg-config", "--cflags", "--libs", "quazelle-reader"], env=pkg_env)
            self.assertEqual(status, 0, err)
            programs["pkg-config"] = session.path / "read_capture_pc"
            status, out, err = session.run([config.c_compiler, "-std=c99", "-o", str(programs["pkg-config"]),
                                            str(source / "read_capture.c"), *flags.split(), "-lm"])
            self.assertEqual(status, 0, out + err)

        self.assertIn(shared_name, self.linked_libraries(programs["cmake-shared"]))
        self.assertNotIn(shared_name, self.linked_libraries(programs["cmake-static"]))
        # The DLL or .so where the installed tree has it; pkg-config leaves
        # the run path to the user.
        if config.wine_run:
            run_env = dict(session.env, WINEPATH=windows_path(prefix / "bin"))
        else:
            run_env = dict(session.env, LD_LIBRARY_PATH=str(libdir))
        session.play()
        for kind, program in programs.items():
            with self.subTest(kind=kind):
                status, out, err = session.run(session.program_command(program, "0.5"), env=run_env)
                self.assertEqual(status, 0, err)
                self.check_summary(out, 0.5)
        if not config.wine_run:
            with self.subTest(kind="python"):
                status, out, err = session.run([sys.executable, str(config.source / "examples/python/read_capture.py"),
                                                "--library", str(shared), "0.5"])
                self.assertEqual(status, 0, err)
                self.check_summary(out, 0.5)


# What a Windows program of a consumer may import when it links the static
# library: the C runtime and the kernel (and Windows' own API sets).
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "ucrtbase.dll", "ntdll.dll", "advapi32.dll", "user32.dll"}


def header_functions():
    """The functions <quazelle/reader.h> declares for export."""
    header = (config.source / "consumer" / "include" / "quazelle" / "reader.h").read_text()
    return sorted(set(re.findall(r"QZR_API[^;(]*?[ *](qzr_\w+)\(", header)))


class WindowsSdkTest(Checks):
    """The `sdk` component as a Windows consumer author unpacks it: a program
    linked against quazelle_reader.lib by another linker than the DLL's, and
    programs linked against the static library with the C driver alone (no
    -static of the project's toolchain), run under Wine."""

    def install_sdk(self):
        session = self.start(play=False, seconds=30)
        prefix = session.path / "sdk"
        self.install(session, prefix, "sdk")
        return session, prefix

    def run_against_the_plug_ins(self, session, programs, env):
        session.play()
        for kind, program in programs.items():
            with self.subTest(kind=kind):
                status, out, err = session.run(session.program_command(program, "0.5"), env=env)
                self.assertEqual(status, 0, err)
                self.check_summary(out, 0.5)

    def test_a_program_linked_by_lld_against_the_visual_studio_lib_reads_the_plug_ins(self):
        session, prefix = self.install_sdk()
        definition = (prefix / "lib" / "quazelle_reader.def").read_text().split()
        self.assertEqual(definition[:3], ["LIBRARY", "quazelle_reader.dll", "EXPORTS"])
        self.assertEqual(definition[3:], header_functions())
        # The import library in the format Visual Studio's linker reads, linked
        # by LLVM's (clang's mingw target brings the C runtime: there is no
        # Visual Studio here). Only the .lib is given, no folder with the
        # GNU import library in it.
        gcc_runtime = session.run([config.c_compiler, "-print-libgcc-file-name"])[1].strip()
        program = session.path / "read_capture_lld.exe"
        status, out, err = session.run([config.clang, "--target=x86_64-w64-mingw32", "-fuse-ld=lld", "-std=c99",
                                        "-I", str(prefix / "include"), "-L", os.path.dirname(gcc_runtime),
                                        "-o", str(program), str(config.source / "examples" / "c" / "read_capture.c"),
                                        str(prefix / "lib" / "quazelle_reader.lib")])
        self.assertEqual(status, 0, out + err)
        self.assertIn("quazelle_reader.dll", self.linked_libraries(program))
        env = dict(session.env, WINEPATH=windows_path(prefix / "bin"))
        self.run_against_the_plug_ins(session, {"lld": program}, env)

    def test_the_static_library_links_into_programs_that_import_system_dlls_only(self):
        session, prefix = self.install_sdk()
        source = config.source / "examples" / "c"
        # The example alone (linked by the C driver), and inside a project
        # that enables C++ as well, which makes CMake link it with the C++
        # driver since the archive's interface language is C++.
        both = session.path / "c-and-cxx"
        both.mkdir()
        (both / "CMakeLists.txt").write_text("cmake_minimum_required(VERSION 3.16)\nproject(app C CXX)\n"
                                             f"add_subdirectory({source.as_posix()} example)\n")
        programs = {}
        for kind, project, program in (("cmake", source, "read_capture.exe"),
                                       ("cmake-c-and-cxx", both, "example/read_capture.exe")):
            # The project's toolchain links everything with -static; a
            # consumer's toolchain need not: -DCMAKE_EXE_LINKER_FLAGS= takes it away.
            build = session.path / kind
            status, out, err = session.run([config.cmake, "-S", str(project), "-B", str(build), "-G", "Ninja",
                                            f"-DCMAKE_TOOLCHAIN_FILE={config.toolchain}", "-DCMAKE_EXE_LINKER_FLAGS=",
                                            f"-DCMAKE_C_COMPILER={config.c_compiler}",
                                            f"-DQuazelleReader_DIR={prefix / 'lib' / 'cmake' / 'QuazelleReader'}",
                                            "-DQZR_EXAMPLE_STATIC=ON"])
            self.assertEqual(status, 0, out + err)
            status, out, err = session.run([config.cmake, "--build", str(build), "--verbose"])
            self.assertEqual(status, 0, out + err)
            self.assertNotRegex(out, r"\s-static\s", "the consumer's link line has -static of its own")
            programs[kind] = build / program
        programs["pkg-config"] = session.path / "read_capture_pc.exe"
        pkg_env = dict(session.env, PKG_CONFIG_PATH=str(prefix / "lib" / "pkgconfig"))
        status, flags, err = session.run(["pkg-config", "--static", "--cflags", "--libs", "quazelle-reader"],
                                         env=pkg_env)
        self.assertEqual(status, 0, err)
        status, out, err = session.run([config.c_compiler, "-std=c99", "-o", str(programs["pkg-config"]),
                                        str(source / "read_capture.c"), *flags.split()])
        self.assertEqual(status, 0, out + err)
        for kind, program in programs.items():
            imports = set(self.linked_libraries(program))
            self.assertLessEqual(imports, SYSTEM_DLLS, f"{kind}: imports more than system DLLs")
        # No WINEPATH: nothing but Windows' own DLLs is there to be found.
        self.run_against_the_plug_ins(session, programs, session.env)


class MsvcConsumerTest(Checks):
    """The CMake package as a consumer of the MSVC ABI finds it: clang with
    --target=x86_64-pc-windows-msvc, linked by lld-link through CMake. There
    is no Visual Studio runtime here, so the program is freestanding (its
    own entry point, no default libraries): what is tested is the link the
    package makes, against quazelle_reader.lib, and that it runs."""

    TOOLCHAIN = """set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(CMAKE_C_COMPILER {clang})
set(CMAKE_C_COMPILER_TARGET x86_64-pc-windows-msvc)
set(CMAKE_LINKER lld-link)
set(CMAKE_C_FLAGS_INIT "-ffreestanding")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,/entry:main -Wl,/nodefaultlib")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
"""
    PROJECT = """cmake_minimum_required(VERSION 3.16)
project(msvc_consumer LANGUAGES C)
find_package(QuazelleReader 1 REQUIRED)
if(TARGET QuazelleReader::reader_static)
  message(FATAL_ERROR "a static target of another toolchain's runtime")
endif()
add_executable(consumer consumer.c)
target_link_libraries(consumer PRIVATE QuazelleReader::reader)
"""
    PROGRAM = """#include <quazelle/reader.h>
int main(void) { return qzr_version() == QZR_VERSION ? 42 : 7; }
"""

    def test_the_package_links_the_visual_studio_lib_without_gnu_flags(self):
        session = self.start(play=False)
        prefix = session.path / "sdk"
        self.install(session, prefix, "sdk")
        project = session.path / "project"
        project.mkdir()
        (project / "toolchain.cmake").write_text(self.TOOLCHAIN.format(clang=config.clang))
        (project / "CMakeLists.txt").write_text(self.PROJECT)
        (project / "consumer.c").write_text(self.PROGRAM)
        build = session.path / "build"
        status, out, err = session.run([config.cmake, "-S", str(project), "-B", str(build), "-G", "Ninja",
                                        f"-DCMAKE_TOOLCHAIN_FILE={project / 'toolchain.cmake'}",
                                        "-DCMAKE_C_STANDARD_LIBRARIES=",
                                        f"-DQuazelleReader_DIR={prefix / 'lib' / 'cmake' / 'QuazelleReader'}"])
        self.assertEqual(status, 0, out + err)
        status, out, err = session.run([config.cmake, "--build", str(build), "--verbose"])
        self.assertEqual(status, 0, out + err)
        link = [line for line in out.splitlines() if "consumer.exe" in line and "-o" in line]
        self.assertEqual(len(link), 1, out)
        self.assertIn(str(prefix / "lib" / "quazelle_reader.lib"), link[0])
        for gnu in ("libquazelle_reader", "-Wl,-B", "-lstdc++", "-static"):
            self.assertNotIn(gnu, link[0])
        program = build / "consumer.exe"
        self.assertIn("quazelle_reader.dll", self.linked_libraries(program))
        status, out, err = session.run(session.program_command(program),
                                       env=dict(session.env, WINEPATH=windows_path(prefix / "bin")))
        self.assertEqual(status, 42, out + err)


class ToneChecks(Checks):
    """qzrun --tone read by the C example: a sine of amplitude 0.5 on both
    channels and, at 48 kHz in blocks of 64, a note on every 48,000 frames and
    its release 24,000 frames later, on port 1."""

    def qzrun(self, folder):
        return folder / ("qzrun.exe" if config.wine_run else "qzrun")

    def check_tone(self, text, seconds):
        s = summary_of(text)
        self.assertEqual((s["rate"], s["frames"]), (48000, round(seconds * 48000)))
        self.assertEqual((s["lost"], s["overwritten"], s["skipped"]), (0, 0, 0))
        for channel in ("left", "right"):
            low, high, rms = s["channels"][channel]
            self.assertAlmostEqual(low, -0.5, delta=0.001)
            self.assertAlmostEqual(high, 0.5, delta=0.001)
            self.assertAlmostEqual(rms, 0.5 / math.sqrt(2), delta=0.001)
        events = s["events"]
        self.assertGreaterEqual(len(events), 2 * seconds - 1, events)
        for earlier, later in zip(events, events[1:]):
            self.assertEqual(later[0] - earlier[0], 24000, events)
        notes = {0x90: (1, 0x90, 0x3C, 0x64), 0x80: (1, 0x80, 0x3C, 0x00)}
        for i, event in enumerate(events):
            self.assertEqual(event[1:], notes[event[2]], events)
            if i:
                self.assertNotEqual(event[2], events[i - 1][2], "note and release alternate")

    def read_tone(self, session, seconds, env=None):
        status, out, err = session.run(session.command("read_capture", seconds), env=env)
        log = session.runner_log
        log.seek(0)
        self.assertEqual(status, 0, err + "\nqzrun: " + log.read())
        self.check_tone(out, seconds)


class QzrunTest(ToneChecks):
    def test_the_command_line(self):
        session = self.start(play=False)
        empty = session.path / "empty"
        empty.mkdir()
        # (arguments, exit status, what the output says)
        cases = [
            (["--version"], 0, "^qzrun \\d+\\.\\d+\\.\\d+\\r?\\n$"),
            (["-V"], 0, "^qzrun \\d+\\.\\d+\\.\\d+\\r?\\n$"),
            (["--help"], 0, "--tone=HZ"),
            ([], 2, "no session file given"),
            (["--bogus"], 2, 'unknown option "--bogus"'),
            (["-nx"], 2, 'unknown option "-x"'),
            # An unknown letter inside a bundle, after a long option: named by its letter.
            (["--tone=440", "-xn"], 2, 'unknown option "-x"'),
            (["--no-pace", "-xn", "s.txt"], 2, 'unknown option "-x"'),
            (["--s=1", "--tone=440"], 2, r'ambiguous option "--s" \(--seconds, --sample-rate\)'),
            (["--no-pace=1", "s.txt"], 2, '"--no-pace" takes no value'),
            (["--tone"], 2, 'missing value after "--tone"'),
            (["--tone=0"], 2, "--tone wants a frequency"),
            (["--tone", "30000"], 2, "below half the sample rate"),
            (["--tone=440", "--seconds=-1"], 2, "--seconds wants"),
            (["--tone=440", "s.txt"], 2, "plays without a session file"),
            (["--seconds=1", "s.txt"], 2, "go with --tone"),
            (["a.txt", "b.txt"], 2, "one session file at a time"),
            (["--", "-missing.txt"], 3, "-missing.txt: cannot be read"),
            # Bundled short options and a value joined to its letter.
            (["-nt440", "-s0.05", f"-p{windows_path(empty)}"], 4, "cannot load"),
        ]
        for args, status, text in cases:
            with self.subTest(args=args):
                done, out, err = session.run(session.program_command(self.qzrun(config.bin), *args))
                self.assertEqual(done, status, out + err)
                self.assertRegex(out + err, text)

    def test_a_plug_in_that_cannot_be_loaded_names_the_call_and_the_reason(self):
        session = self.start(play=False)
        empty = session.path / "empty"
        empty.mkdir()
        done, out, err = session.run(session.program_command(self.qzrun(config.bin), "--plugins", windows_path(empty),
                                                             "--tone", "440", "--seconds", "1"))
        self.assertEqual(done, 4, out + err)
        if config.wine_run:
            self.assertRegex(err, r"cannot load .*qzmain~\.mxe64: LoadLibraryExW failed: .+ \(error 126\)")
        else:
            self.assertRegex(err, r"cannot load .*qzmain~\.so: dlopen failed: .*No such file")

    def test_a_consumer_reads_the_tone_and_a_note_every_second(self):
        session = self.start(play=False)
        session.play_command(session.program_command(self.qzrun(config.bin), "--tone", "1000", "--seconds", "30"))
        self.read_tone(session, 2)


class TestSourceTest(ToneChecks):
    """The test source as the SDK holds it: the `sdk` component installed
    into a folder of its own, its qzrun playing from there."""

    def test_the_installed_test_source_plays_the_tone_a_consumer_reads(self):
        session = self.start(play=False)
        prefix = session.path / "sdk"
        self.install(session, prefix, "sdk")
        folder = prefix / "testsource"
        names = {p.name for p in folder.iterdir()}
        if config.wine_run:
            expected = {"qzrun.exe", "qzhost.dll", "MaxAPI.dll", "MaxAudio.dll", "qzmain~.mxe64", "qzmidi.mxe64"}
        else:
            expected = {"qzrun", "libqzhost.so", "libMaxAPI.so", "libMaxAudio.so", "qzmain~.so", "qzmidi.so"}
            # Found through its own folder, not through the build tree's.
            for name in ("qzrun", "libMaxAPI.so", "libMaxAudio.so", "qzmain~.so", "qzmidi.so"):
                dynamic = session.run(["readelf", "-d", str(folder / name)])[1]
                self.assertEqual(re.findall(r"\(RUNPATH\).*\[(.*)\]", dynamic), ["$ORIGIN"], name)
        self.assertLessEqual(expected | {"session-format.md", "session.txt"}, names)
        session.play_command(session.program_command(self.qzrun(folder), "--tone", "1000", "--seconds", "30"))
        self.read_tone(session, 1)

    def test_the_test_source_plays_the_plug_ins_of_the_installed_max_package(self):
        if not config.wine_run:
            self.skipTest("the Max package is built for Windows only")
        session = self.start(play=False)
        prefix = session.path / "installed"
        for component in ("sdk", "max"):
            self.install(session, prefix, component)
        externals = prefix / "Quazelle" / "externals"
        self.assertTrue((externals / "qzmain~.mxe64").is_file())
        # The plug-ins' folder holds no host library: MaxAPI.dll and
        # MaxAudio.dll are found beside qzrun, as Max's are beside Max.
        session.play_command(session.program_command(self.qzrun(prefix / "testsource"), "--plugins",
                                                     windows_path(externals), "--tone", "1000", "--seconds", "30"))
        self.read_tone(session, 1)


class NativeToolsInstallTest(Checks):
    def test_a_native_install_puts_the_tools_in_bin(self):
        session = self.start(play=False)
        prefix = session.path / "tools"
        self.install(session, prefix, "tools")
        for tool in ("qzcapture", "qzstat"):
            with self.subTest(tool=tool):
                status, out, err = session.run([str(prefix / "bin" / tool), "--help"])
                self.assertEqual(status, 0, out + err)
                self.assertIn(tool, out)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", type=pathlib.Path, required=True, help="folder of the built programs")
    parser.add_argument("--source", type=pathlib.Path, required=True, help="the project's source folder")
    parser.add_argument("--build", type=pathlib.Path, help="the build folder (to install from)")
    parser.add_argument("--installed", type=pathlib.Path,
                        help="an installed reader package to build against instead (e.g. an unpacked SDK archive)")
    parser.add_argument("--library", type=pathlib.Path, help="the shared reader library")
    parser.add_argument("--c-compiler", default="cc")
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--wine-run", help="run the programs as Windows programs through this script")
    parser.add_argument("--toolchain", help="CMake toolchain file the consumers are built with")
    parser.add_argument("--objdump", default="objdump", help="reads a Windows program's imports")
    parser.add_argument("--clang", default="clang", help="links a Windows consumer with lld")
    config, rest = parser.parse_known_args()
    sys.path.insert(0, str(config.source / "demo"))
    import check_capture as cc  # noqa: E402
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
