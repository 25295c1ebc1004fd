#!/usr/bin/env python3
"""The Max package as `cmake --install` lays it out, checked without Max.

  package_test.py (--build DIR | --zip Quazelle-V.zip) --objdump OBJDUMP --version V
                  [--cmake CMAKE] [--website URL] [--support a.exe,b.exe]
                  [--system-dlls A.dll,B.dll] [unittest args]

Installs the build into a temporary prefix once per run (removed at the end),
or with --zip unpacks a released package's ZIP there instead, and checks the folder, its ZIP, package-info.json, the help patchers, the
reference pages and the packaged binaries' import and export tables.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake"))
import check_imports  # noqa: E402

ARGS = None
PREFIX = None
PACKAGE = "Quazelle"

# Our objects and their real inlet and outlet counts.
OURS = {"qzmain~": (2, 0), "qzmidi": (1, 0)}
# The standard objects a help patcher may use, with their counts.
STANDARD = {
    "comment": (1, 0), "message": (2, 1), "ezdac~": (2, 0),
    "cycle~": (2, 1), "midiin": (1, 1), "iter": (1, 1), "p": (0, 0),
}
CONSOLE_MESSAGES = {
    "qzmain~": "Could not create a local Quazelle audio connection.",
    "qzmidi": "Quazelle MIDI capture unavailable. Musical output unchanged.",
}
# What each help patcher's basic tab must show working: a line from the
# first class's outlet into each listed inlet of the object.
WORKING_PATCH = {
    "qzmain~": ("cycle~", "qzmain~", [0, 1]),
    "qzmidi": ("midiin", "qzmidi", [0]),
}
HOST_DLLS = {"qzmain~": ["MaxAPI.dll", "MaxAudio.dll"], "qzmidi": ["MaxAPI.dll"]}


def expected_files():
    files = {"package-info.json", "readme.md", "license.md"}
    for name in OURS:
        files |= {f"externals/{name}.mxe64", f"help/{name}.maxhelp", f"docs/{name}.maxref.xml"}
    files |= {f"support/{exe}" for exe in ARGS.support}
    return files


def package_path(relative):
    return os.path.join(PREFIX, PACKAGE, relative)


def class_of(box):
    """The object a box makes: the first word of an object box's text, else its maxclass."""
    if box["maxclass"] == "newobj":
        return box["text"].split()[0]
    return box["maxclass"]


def patchers(patcher):
    """The patcher and every subpatcher in it, depth first."""
    yield patcher
    for entry in patcher["boxes"]:
        if "patcher" in entry["box"]:
            yield from patchers(entry["box"]["patcher"])


def load_help(name):
    with open(package_path(f"help/{name}.maxhelp"), encoding="utf-8") as f:
        return json.load(f)


def all_text(patcher):
    return " ".join(entry["box"].get("text", "") for p in patchers(patcher) for entry in p["boxes"])


def setUpModule():
    global PREFIX
    PREFIX = tempfile.mkdtemp(prefix="qz-package-")
    if ARGS.zip:
        # The released ZIP, unpacked as a user does, lies beside the folder as an install leaves it.
        shutil.copy(ARGS.zip, os.path.join(PREFIX, f"{PACKAGE}-{ARGS.version}.zip"))
        with zipfile.ZipFile(ARGS.zip) as archive:
            archive.extractall(PREFIX)
        return
    subprocess.run([ARGS.cmake, "--install", ARGS.build, "--prefix", PREFIX], check=True, stdout=subprocess.DEVNULL)


def tearDownModule():
    shutil.rmtree(PREFIX, ignore_errors=True)


class PackageTest(unittest.TestCase):
    def test_install_lays_out_exactly_the_folder_max_scans(self):
        found = set()
        for root, _, files in os.walk(os.path.join(PREFIX, PACKAGE)):
            for name in files:
                found.add(os.path.relpath(os.path.join(root, name), os.path.join(PREFIX, PACKAGE)).replace(os.sep, "/"))
        # Nothing of the stand-in host: Max brings its own MaxAPI.dll.
        self.assertEqual(found, expected_files())

    def test_the_zip_holds_the_same_files_under_the_package_folder(self):
        with zipfile.ZipFile(os.path.join(PREFIX, f"{PACKAGE}-{ARGS.version}.zip")) as archive:
            names = {n for n in archive.namelist() if not n.endswith("/")}
            self.assertEqual(names, {f"{PACKAGE}/{f}" for f in expected_files()})
            for name in names:
                with open(os.path.join(PREFIX, name), "rb") as installed:
                    self.assertEqual(archive.read(name), installed.read(), name)

    def test_package_info_names_a_windows_x64_package_of_this_version(self):
        with open(package_path("package-info.json"), encoding="utf-8") as f:
            info = json.load(f)
        for key in ("name", "displayname", "author", "description"):
            self.assertIsInstance(info[key], str, key)
            self.assertTrue(info[key].strip(), key)
        # A web site only when one was given (QZ_PACKAGE_WEBSITE), never an empty or made-up one.
        self.assertEqual(info.get("website"), ARGS.website or None)
        self.assertEqual(info["name"], PACKAGE)
        self.assertEqual(info["version"], ARGS.version)
        self.assertTrue(info["tags"] and all(isinstance(t, str) for t in info["tags"]))
        self.assertEqual(info["max_version_min"], "8.0")
        self.assertEqual(info["max_version_max"], "none")
        # Without "x64" Max refuses the package: "64-bit architecture unsupported".
        self.assertEqual(info["os"]["windows"]["platform"], ["x64"])
        self.assertTrue(info["os"]["windows"]["min_version"])
        # Max writes these itself when it installs a package.
        for key in ("filelist", "c74install", "installdate"):
            self.assertNotIn(key, info)

    def test_help_patchers_use_the_tab_layout_of_the_hosts_own(self):
        for name in OURS:
            with self.subTest(name):
                root = load_help(name)["patcher"]
                for key in ("fileversion", "rect", "boxes", "lines"):
                    self.assertIn(key, root)
                self.assertEqual((root["showrootpatcherontab"], root["showontab"]), (0, 0))
                tabs = [entry["box"] for entry in root["boxes"] if "patcher" in entry["box"]]
                self.assertGreaterEqual(len(tabs), 2)
                self.assertEqual((tabs[0]["text"], tabs[0]["varname"], tabs[0]["patcher"]["showontab"]),
                                 ("p basic", "basic_tab", 1))
                self.assertEqual((tabs[-1]["text"], tabs[-1]["varname"]), ("p ?", "q_tab"))
                self.assertEqual(tabs[-1]["patcher"]["boxes"], [])

    def test_help_patchers_hold_only_known_objects_with_their_real_counts_and_valid_lines(self):
        known = {**OURS, **STANDARD}
        for name in OURS:
            for patcher in patchers(load_help(name)["patcher"]):
                boxes = {}
                for entry in patcher["boxes"]:
                    box = entry["box"]
                    cls = class_of(box)
                    with self.subTest(name, box=box["id"], cls=cls):
                        self.assertNotIn(box["id"], boxes)
                        self.assertIn(cls, known)
                        self.assertEqual((box["numinlets"], box["numoutlets"]), known[cls])
                    boxes[box["id"]] = box
                for entry in patcher["lines"]:
                    line = entry["patchline"]
                    (source, outlet), (destination, inlet) = line["source"], line["destination"]
                    with self.subTest(name, line=line):
                        self.assertIn(source, boxes)
                        self.assertIn(destination, boxes)
                        self.assertTrue(0 <= outlet < boxes[source]["numoutlets"])
                        self.assertTrue(0 <= inlet < boxes[destination]["numinlets"])

    def test_help_patchers_show_a_working_patch_and_say_what_it_needs(self):
        for name, (source_class, target_class, inlets) in WORKING_PATCH.items():
            with self.subTest(name):
                basic = load_help(name)["patcher"]["boxes"][1]["box"]["patcher"]
                classes = {e["box"]["id"]: class_of(e["box"]) for e in basic["boxes"]}
                fed = sorted(l["patchline"]["destination"][1] for l in basic["lines"]
                             if classes[l["patchline"]["source"][0]] == source_class
                             and classes[l["patchline"]["destination"][0]] == target_class)
                self.assertEqual(fed, inlets)
                text = all_text(basic)
                self.assertIn(CONSOLE_MESSAGES[name], text)
                self.assertIn("Only one qzmain~ at a time owns the stream", text)
                self.assertIn("capture program opens capture", text)

    def test_reference_pages_describe_inlets_outlets_arguments_and_methods(self):
        pages = {
            "qzmain~": (["signal", "signal"], [], ["signal"]),
            "qzmidi": (["int"], [("port", "int")], ["int"]),
        }
        for name, (inlets, args, methods) in pages.items():
            with self.subTest(name):
                root = ElementTree.parse(package_path(f"docs/{name}.maxref.xml")).getroot()
                self.assertEqual((root.tag, root.get("name")), ("c74object", name))
                self.assertTrue(root.findtext("digest").strip())
                self.assertTrue(root.findtext("description").strip())
                self.assertEqual([i.get("type") for i in root.find("inletlist")], inlets)
                self.assertEqual(list(root.find("outletlist")), [])
                self.assertEqual([(a.get("name"), a.get("type")) for a in root.find("objarglist")], args)
                self.assertEqual([m.get("name") for m in root.find("methodlist")], methods)
                self.assertTrue([s.get("name") for s in root.find("seealsolist")])
                self.assertIn(CONSOLE_MESSAGES[name], root.findtext("description"))

    def test_packaged_binaries_import_only_what_a_users_machine_has(self):
        for name, host_dlls in HOST_DLLS.items():
            with self.subTest(name):
                _, found = check_imports.problems(ARGS.objdump, package_path(f"externals/{name}.mxe64"),
                                                  only=["KERNEL32.dll", "msvcrt.dll", *host_dlls],
                                                  exports=["ext_main"])
                self.assertEqual(found, [])
        for exe in ARGS.support:
            with self.subTest(exe):
                _, found = check_imports.problems(ARGS.objdump, package_path(f"support/{exe}"),
                                                  allow=ARGS.system_dlls)
                self.assertEqual(found, [])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--build")
    where.add_argument("--zip")
    parser.add_argument("--website", default="")
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--support", default="")
    parser.add_argument("--system-dlls", default="")
    ARGS, rest = parser.parse_known_args()
    ARGS.support = [s for s in ARGS.support.split(",") if s]
    ARGS.system_dlls = [s for s in ARGS.system_dlls.split(",") if s]
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
