#!/usr/bin/python3
"""The real qzcam.exe under Wine, against stand-in capture devices.

Wine's system device enumerator lists every key under the video input
category's Instance key (and gives S_FALSE when there is none); binding a
device's moniker creates the object named by the key's CLSID value and hands
it the key's property bag through IPersistPropertyBag::Load. So each case
registers its devices there, pointing at the fake camera server
(fake_camera/fake_camera.cpp), whose axes, values and failures come from the
key's values; the devices are removed again after the case, so that cases
stay independent. With no capture device on the machine, only ours appear.
"""

import argparse
import os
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

config = None


def wine(*args, check=True):
    """Runs a program under Wine; returns (exit status, standard output bytes).

    The output goes to files, not pipes: a Wine server started by the program
    inherits its descriptors and would hold a pipe open long after it ended.
    """
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        status = subprocess.run([config.wine_run, *args], stdout=out, stderr=err).returncode
        out.seek(0)
        err.seek(0)
        if check and status != 0:
            raise RuntimeError(f"{args} failed ({status}): {err.read().decode(errors='replace')}")
        return status, out.read()


def reg_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def import_registry(keys):
    """Writes {key: {value name or "@": text}} in one `reg import`."""
    lines = ["REGEDIT4", ""]
    for key, values in keys.items():
        lines.append(f"[{key}]")
        for name, text in values.items():
            lines.append(("@" if name == "@" else reg_string(name)) + "=" + reg_string(text))
        lines.append("")
    path = os.path.join(config.scratch, "devices.reg")
    with open(path, "w", encoding="ascii", newline="") as file:
        file.write("\r\n".join(lines) + "\r\n")
    wine("reg", "import", config.scratch_windows + "\\devices.reg")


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
        dll = wine("winepath", "-w", config.fake_camera)[1].decode().strip()
        import_registry({FAKE_CAMERA_CLASS + r"\InprocServer32": {"@": dll, "ThreadingModel": "Both"}})

    @classmethod
    def tearDownClass(cls):
        wine("reg", "delete", FAKE_CAMERA_CLASS, "/f", check=False)

    def setUp(self):
        self.devices = 0

    def register(self, *devices):
        keys = {}
        for device in devices:
            keys[f"{VIDEO_INPUT_INSTANCES}\\{DEVICE_KEY_PREFIX}{self.devices}"] = device
            self.devices += 1
        import_registry(keys)
        self.addCleanup(self.unregister, len(devices))

    def unregister(self, count):
        for index in range(self.devices - count, self.devices):
            wine("reg", "delete", f"{VIDEO_INPUT_INSTANCES}\\{DEVICE_KEY_PREFIX}{index}", "/f")

    def qzcam(self, *args):
        return wine(config.program, *args, check=False)

    def check(self, args, status, output):
        self.assertEqual(self.qzcam(*args), (status, output), f"qzcam {' '.join(args)}")

    def test_no_device_at_all(self):
        self.check([], 4, b"")
        self.check(["pan", "5"], 4, b"")

    def test_report_of_three_controllable_axes(self):
        self.register(three_axes())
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
            ("failing range query leaves the axis out", {"Fail": "pan.range"}, ["pan", "0"], 12,
             TILT_LINE + ZOOM_LINE),
            ("failing Get leaves the axis out", {"Fail": "zoom.get"}, ["zoom", "100"], 12, PAN_LINE + TILT_LINE),
            ("automatic-only axis", {"tilt": "-50 50 5 0 1 10 1"}, ["tilt", "10"], 12, PAN_LINE + ZOOM_LINE),
            ("step 0", {"zoom": "100 500 0 100 2 300 2"}, ["zoom", "99999"], 12, PAN_LINE + TILT_LINE),
            ("minimum at maximum", {"pan": "7 7 1 7 3 7 2"}, ["pan", "7"], 12, TILT_LINE + ZOOM_LINE),
        ]
        for name, values, args, status, output in cases:
            with self.subTest(name):
                self.register(three_axes(**values))
                self.check(args, status, output)
                self.doCleanups()

    def test_axis_left_out_in_report_mode(self):
        self.register(three_axes(tilt="-50 50 5 0 1 10 1"))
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
            ("device whose class is not served", [camera(clsid=UNSERVED_CLSID)], 7, b""),
        ]
        for name, devices, status, output in cases:
            with self.subTest(name):
                self.register(*devices)
                self.check([], status, output)
                self.doCleanups()

    def test_command_line(self):
        # The whole 32-bit range, step 1, so that every value the parser
        # takes is set and reported back.
        self.register(camera(pan="-2147483648 2147483647 1 0 2 0 2", tilt=TILT, zoom=ZOOM))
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
    parser.add_argument("--fake-camera", required=True)
    config, rest = parser.parse_known_args()
    scratch = tempfile.TemporaryDirectory(prefix="qzcam_wine_test_")
    config.scratch = scratch.name
    # One Wine server for the whole run, rather than one started (and waited
    # for) by each of the many short Wine processes; it leaves by itself a
    # while after the last of them.
    subprocess.run(["wineserver", "-p30"], env=dict(os.environ, WINEPREFIX=os.environ["QZ_WINEPREFIX"]),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # Devices left behind by an interrupted run would change every case.
    listing = wine("reg", "query", VIDEO_INPUT_INSTANCES, check=False)[1].decode(errors="replace")
    for line in listing.splitlines():
        if DEVICE_KEY_PREFIX in line:
            wine("reg", "delete", line.strip(), "/f", check=False)
    config.scratch_windows = wine("winepath", "-w", config.scratch)[1].decode().strip()
    with scratch:
        unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
