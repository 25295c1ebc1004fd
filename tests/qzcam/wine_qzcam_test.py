#!/usr/bin/python3
"""The real qzcam.exe under Wine, against stand-in capture devices.

Wine's system device enumerator lists every key under the video input
category's Instance key (and gives S_FALSE when there is none); binding a
device's moniker creates the object named by the key's CLSID value and hands
it the key's property bag through IPersistPropertyBag::Load. So each case
registers its devices there, pointing at the fake camera server
(fake_camera/fake_camera.cpp), whose axes, values and failures come from the
key's values. Every case removes exactly the keys it registered, whether it
passed or not, so that one failure stays in its case. With no capture device
on the machine, only ours appear.

qzcam runs through full_exit_code.exe, which reports the whole exit code:
Wine cuts it to the low byte, where a crash (0xC0000005) would read as
status 5, "more than one device".
"""

import argparse
import contextlib
import itertools
import os
import re
import shlex
import subprocess
import sys
import tempfile
import unittest

VIDEO_INPUT_INSTANCES = r"HKEY_CLASSES_ROOT\CLSID\{860BB310-5D01-11d0-BD3B-00A0C911CE86}\Instance"
FAKE_CAMERA_CLSID = "{6F1B2A4C-3D5E-4F60-8A7B-9C0D1E2F3A4B}"
FAKE_CAMERA_CLASS = r"HKEY_CLASSES_ROOT\CLSID" + "\\" + FAKE_CAMERA_CLSID
# A class that nothing serves: binding a device that names it fails.
UNSERVED_CLSID = "{6F1B2A4C-3D5E-4F60-8A7B-000000000000}"
DEVICE_KEY_PREFIX = "qzcam_test_device_"

CAMERA = "Insta360 Link"
# Axis values: "minimum maximum step default capability-flags value flags".
PAN = "-100 100 1 0 3 5 2"
TILT = "-50 50 5 0 3 10 1"
ZOOM = "100 500 10 100 2 300 2"
PAN_LINE = b"pan -100 100 1 0 5 2\r\n"
TILT_LINE = b"tilt -50 50 5 0 10 1\r\n"
ZOOM_LINE = b"zoom 100 500 10 100 300 2\r\n"

EXIT_CODE_LINE = re.compile(rb"^exit code 0x([0-9A-F]{8})\r?\n", re.MULTILINE)
# Exit codes with both top bits set are exception codes: the process crashed.
EXCEPTION_CODES = 0xC0000000

config = None
# Names for device keys; each case removes the keys it was given, by name.
device_numbers = itertools.count()


def wine(*args, check=True):
    """Runs a program under Wine; returns (exit status, standard output bytes,
    standard error bytes).

    The output goes to files, not pipes: a Wine server started by the program
    inherits its descriptors and would hold a pipe open long after it ended.
    """
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        status = subprocess.run([config.wine_run, *args], stdout=out, stderr=err).returncode
        out.seek(0)
        err.seek(0)
        errors = err.read()
        if check and status != 0:
            # Wine's own tools fail with 1 and say nothing when their server
            # is gone from under them.
            why = "Wine's server went away" if status == 1 and not errors.strip() else errors.decode(errors="replace")
            raise RuntimeError(f"{args} failed ({status}): {why}")
        return status, out.read(), errors


def our_devices():
    """The device keys of this test now in the registry."""
    listing = wine("reg", "query", VIDEO_INPUT_INSTANCES, check=False)[1].decode(errors="replace")
    return [line.strip() for line in listing.splitlines() if DEVICE_KEY_PREFIX in line]


def windows_path(path):
    return wine("winepath", "-w", path)[1].decode().strip()


def reg_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def reg_data(value):
    """A value as `reg import` reads it: an int is a REG_DWORD; a text with a
    zero inside it is a REG_SZ written byte by byte (hex(1), which the
    REGEDIT4 format takes as ANSI), since a quoted string ends at the zero."""
    if isinstance(value, int):
        return f"dword:{value:08x}"
    if "\0" in value:
        return "hex(1):" + ",".join(f"{byte:02x}" for byte in value.encode("ascii") + b"\0")
    return reg_string(value)


def import_registry(keys):
    """Writes {key: {value name or "@": value}} in one `reg import`."""
    lines = ["REGEDIT4", ""]
    for key, values in keys.items():
        lines.append(f"[{key}]")
        for name, value in values.items():
            lines.append(("@" if name == "@" else reg_string(name)) + "=" + reg_data(value))
        lines.append("")
    path = os.path.join(config.scratch, "devices.reg")
    with open(path, "w", encoding="ascii", newline="") as file:
        file.write("\r\n".join(lines) + "\r\n")
    wine("reg", "import", config.scratch_windows + "\\devices.reg")


@contextlib.contextmanager
def registered(*devices):
    """Registers the devices for the body of the `with`, then removes them
    however the body ended. What is removed is the keys made here, by name."""
    keys = [f"{VIDEO_INPUT_INSTANCES}\\{DEVICE_KEY_PREFIX}{next(device_numbers)}" for _ in devices]
    imported = False
    try:
        import_registry(dict(zip(keys, devices)))
        imported = True
        yield
    finally:
        # Every key is tried, even after one fails; an import that failed
        # half-way may have made only some of them.
        left = {}
        for key in keys:
            error = remove_key(key)
            if error is not None:
                left[key] = error
        if imported and left:
            raise RuntimeError(f"could not remove {left}")


def remove_key(key):
    """Deletes one key; None once it is gone, else what Wine said. A delete
    that reports failure is tried again after asking whether the key is still
    there: on a loaded machine Wine's `reg` now and then fails a call that a
    second one carries out."""
    error = ""
    for _ in range(3):
        status, _, errors = wine("reg", "delete", key, "/f", check=False)
        if status == 0 or wine("reg", "query", key, check=False)[0] != 0:
            return None
        error = errors.decode(errors="replace").strip() or f"exit status {status}"
    return error


def camera(name=CAMERA, clsid=FAKE_CAMERA_CLSID, **values):
    """One device: its friendly name, its class, and the fake's values."""
    device = {"FriendlyName": name, "CLSID": clsid}
    device.update(values)
    return device


def three_axes(**values):
    axes = {"pan": PAN, "tilt": TILT, "zoom": ZOOM}
    axes.update(values)
    return camera(**axes)


class QzcamUnderWine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Added first, so that the class goes even if its import fails half-way.
        cls.addClassCleanup(wine, "reg", "delete", FAKE_CAMERA_CLASS, "/f", check=False)
        dll = windows_path(config.fake_camera)
        import_registry({FAKE_CAMERA_CLASS + r"\InprocServer32": {"@": dll, "ThreadingModel": "Both"}})

    def qzcam(self, *args):
        """Runs qzcam; returns (whole exit code, standard output, standard error)."""
        status, output, errors = wine(config.full_exit_code, config.program, *args, check=False)
        # The launcher's line comes after all that qzcam wrote; Wine itself
        # may still add to the stream after it.
        reported = list(EXIT_CODE_LINE.finditer(errors))
        if status != 0 or not reported:
            raise RuntimeError(f"qzcam {args} could not be run: {errors.decode(errors='replace')}")
        line = reported[-1]
        return int(line.group(1), 16), output, errors[:line.start()] + errors[line.end():]

    def check(self, args, status, output):
        code, printed, errors = self.qzcam(*args)
        what = shlex.join(["qzcam", *args])
        if code & EXCEPTION_CODES == EXCEPTION_CODES:
            self.fail(f"{what} crashed with exception 0x{code:08X}")
        self.assertEqual((code, printed), (status, output), what)
        self.assertEqual(errors, b"", f"{what} wrote to standard error")

    def test_no_device_at_all(self):
        self.check([], 4, b"")
        self.check(["pan", "5"], 4, b"")

    def test_report_of_three_controllable_axes(self):
        with registered(three_axes()):
            self.check([], 0, PAN_LINE + TILT_LINE + ZOOM_LINE)

    def test_set_mode(self):
        # (name, extra values of the device, arguments, status, output)
        cases = [
            ("on the grid", {}, ["zoom", "250"], 0, PAN_LINE + TILT_LINE + b"zoom 100 500 10 100 250 2\r\n"),
            ("to the current value", {}, ["zoom", "300"], 0, PAN_LINE + TILT_LINE + ZOOM_LINE),
            ("automatic axis becomes manual", {}, ["tilt", "-45"], 0,
             PAN_LINE + b"tilt -50 50 5 0 -45 2\r\n" + ZOOM_LINE),
            ("off the grid", {}, ["zoom", "255"], 9, PAN_LINE + TILT_LINE),
            ("above the range", {}, ["zoom", "510"], 9, PAN_LINE + TILT_LINE),
            ("below the range", {}, ["pan", "-101"], 9, b""),
            ("failing Set", {"Fail": "tilt.set"}, ["tilt", "5"], 10, PAN_LINE),
            ("failing read-back", {"Fail": "zoom.readback"}, ["zoom", "200"], 11, PAN_LINE + TILT_LINE),
            ("no camera control", {"Fail": "control"}, [], 8, b""),
            # Calls that report success and hand out no object.
            ("camera control handed out empty", {"Fail": "control.empty"}, ["pan", "0"], 8, b""),
            ("filter handed out empty", {"Fail": "filter.empty"}, [], 7, b""),
            ("failing range query leaves the axis out", {"Fail": "pan.range"}, ["pan", "0"], 12,
             TILT_LINE + ZOOM_LINE),
            ("failing Get leaves the axis out", {"Fail": "zoom.get"}, ["zoom", "100"], 12, PAN_LINE + TILT_LINE),
            ("automatic-only axis", {"tilt": "-50 50 5 0 1 10 1"}, ["tilt", "10"], 12, PAN_LINE + ZOOM_LINE),
            ("step 0", {"zoom": "100 500 0 100 2 300 2"}, ["zoom", "99999"], 12, PAN_LINE + TILT_LINE),
            ("minimum at maximum", {"pan": "7 7 1 7 3 7 2"}, ["pan", "7"], 12, TILT_LINE + ZOOM_LINE),
        ]
        for name, values, args, status, output in cases:
            with self.subTest(name), registered(three_axes(**values)):
                self.check(args, status, output)

    def test_a_range_query_that_reports_success_and_writes_nothing(self):
        # Every output is set to 0 before the query, so the axis reads as
        # step 0 and is left out; the fake logs what the outputs held.
        log = os.path.join(config.scratch, "fake_camera.log")
        with registered(three_axes(Fail="tilt.range.unwritten", Log=config.scratch_windows + "\\fake_camera.log")):
            for args, status in (([], 0), (["tilt", "0"], 12)):
                with self.subTest(args=args):
                    if os.path.exists(log):
                        os.remove(log)
                    self.check(args, status, PAN_LINE + ZOOM_LINE)
                    with open(log, encoding="ascii") as file:
                        self.assertEqual(file.read(), "GetRange tilt unwritten, outputs held 0 0 0 0 0\n"
                                                      "CoUninitialize live=0\n")

    def test_the_apartment_is_left_once_every_reference_is_released(self):
        # (name, extra values of the device, arguments, status)
        cases = [
            ("report", {}, [], 0),
            ("set", {}, ["zoom", "250"], 0),
            ("value refused", {}, ["zoom", "255"], 9),
            ("no camera control", {"Fail": "control"}, [], 8),
            ("bad command line", {}, ["PAN", "5"], 2),
        ]
        for name, values, args, status in cases:
            log = os.path.join(config.scratch, "fake_camera.log")
            with self.subTest(name), registered(three_axes(Log=config.scratch_windows + "\\fake_camera.log",
                                                           **values)):
                if os.path.exists(log):
                    os.remove(log)
                code, _, _ = self.qzcam(*args)
                self.assertEqual(code, status)
                if status == 2:
                    # The command line is judged before the camera is looked for.
                    self.assertFalse(os.path.exists(log), "no device was bound")
                    continue
                with open(log, encoding="ascii") as file:
                    self.assertEqual(file.read(), "CoUninitialize live=0\n")

    def test_axis_left_out_in_report_mode(self):
        with registered(three_axes(tilt="-50 50 5 0 1 10 1")):
            self.check([], 0, PAN_LINE + ZOOM_LINE)

    def test_which_devices_are_the_camera(self):
        # (name, devices, status, output)
        cases = [
            ("two devices bear the name", [three_axes(), three_axes()], 5, b""),
            ("name in other case", [three_axes(name="insta360 link")], 6, b""),
            ("other devices only", [three_axes(name="USB Video Device"), three_axes(name="Insta360 Link 2")],
             6, b""),
            ("camera among others", [three_axes(name="USB Video Device"), three_axes()], 0,
             PAN_LINE + TILT_LINE + ZOOM_LINE),
            ("device without a name is skipped", [{"CLSID": FAKE_CAMERA_CLSID}, three_axes()], 0,
             PAN_LINE + TILT_LINE + ZOOM_LINE),
            # The platform's property bag reads a REG_DWORD as a number, not a string.
            ("device whose name is a number is skipped", [three_axes(name=1), three_axes()], 0,
             PAN_LINE + TILT_LINE + ZOOM_LINE),
            # The whole string counts, not the part before the zero.
            ("name with an embedded zero", [three_axes(name=CAMERA + "\0x")], 6, b""),
            ("device whose class is not served", [camera(clsid=UNSERVED_CLSID)], 7, b""),
        ]
        for name, devices, status, output in cases:
            with self.subTest(name), registered(*devices):
                self.check([], status, output)

    def test_command_line(self):
        # The whole 32-bit range, step 1, so that every value the parser
        # takes is set and reported back.
        with registered(camera(pan="-2147483648 2147483647 1 0 2 0 2", tilt=TILT, zoom=ZOOM)):
            for args in (["PAN", "5"], ["pan"], ["pan", "5", "5"], ["pan", "12abc"], ["pan", ""],
                         ["pan", "2147483648"], ["pan", "-2147483649"], ["pan", "12 "], ["roll", "5"]):
                with self.subTest(args=args):
                    self.check(args, 2, b"")
            for value, shown in (("-5", b"-5"), ("+5", b"5"), (" 12", b"12"), ("-2147483648", b"-2147483648"),
                                 ("2147483647", b"2147483647")):
                with self.subTest(value=value):
                    line = b"pan -2147483648 2147483647 1 0 " + shown + b" 2\r\n"
                    self.check(["pan", value], 0, line + TILT_LINE + ZOOM_LINE)


def main():
    global config
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--program", required=True)
    parser.add_argument("--full-exit-code", required=True)
    parser.add_argument("--fake-camera", required=True)
    config, rest = parser.parse_known_args()
    scratch = tempfile.TemporaryDirectory(prefix="qzcam_wine_test_")
    config.scratch = scratch.name
    # Devices left behind by an interrupted run would change every case.
    for key in our_devices():
        wine("reg", "delete", key, "/f", check=False)
    config.scratch_windows = windows_path(config.scratch)
    # full_exit_code.exe starts the program itself, by its Windows path.
    config.program = windows_path(config.program)
    with scratch:
        passed = unittest.main(argv=[sys.argv[0], "-v", *rest], exit=False).result.wasSuccessful()
    left = our_devices()
    if left:
        print(f"devices left registered: {left}", file=sys.stderr)
    sys.exit(0 if passed and not left else 1)


if __name__ == "__main__":
    main()
