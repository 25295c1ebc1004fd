#!/usr/bin/env python3
"""The Max package as `cmake --install` lays it out, checked without Max.

  package_test.py (--build DIR | --zip Quazelle-V.zip) --objdump OBJDUMP --version V
                  [--cmake CMAKE] [--website URL] [--support a.exe,b.exe]
                  [--system-dlls A.dll,B.dll] [unittest args]

Installs the build into a temporary prefix once per run (removed at the end),
or with --zip unpacks a released package's ZIP there instead, and checks the
folder, its ZIP, package-info.json, the icon, the overview and help
patchers, the reference pages, the readme and the packaged binaries' import
and export tables.
"""
import argparse
import json
import os
import re
import struct
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.dom.minidom
import xml.etree.ElementTree as ElementTree
import zipfile
import zlib

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(SOURCE, "cmake"))
import check_imports  # noqa: E402

ARGS = None
PREFIX = None
PACKAGE = "Quazelle"
OVERVIEW = "extras/Quazelle Overview.maxpat"
REFPAGES = "docs/refpages/quazelle-ref"

# Our objects and their real inlet and outlet counts.
OURS = {"qzmain~": (2, 0), "qzmidi": (1, 0)}
# The standard objects a help patcher may use, with their counts.
STANDARD = {
    "comment": (1, 0), "message": (2, 1), "ezdac~": (2, 0),
    "cycle~": (2, 1), "midiin": (1, 1), "iter": (1, 1), "p": (0, 0),
    "t": (1, 2), "delay": (2, 1), "pcontrol": (1, 1),
}
CONSOLE_MESSAGES = {
    "qzmain~": "Could not create a local Quazelle audio connection.",
    "qzmidi": "Quazelle MIDI capture unavailable. Musical output unchanged.",
}
# What each help patcher's basic tab must show working: a line from the
# first class's outlet into each listed inlet of the object.
# How the package's texts have a user try it: from their Music folder, with
# -y so that the second try replaces the first take instead of failing.
TRY_IT = ('cd /d "%USERPROFILE%\\Music"', '"%USERPROFILE%\\Documents\\Max 9\\Packages\\Quazelle\\support\\qzcapture.exe" -y -d 10')
WORKING_PATCH = {
    "qzmain~": ("cycle~", "qzmain~", [0, 1]),
    "qzmidi": ("midiin", "qzmidi", [0]),
}
HOST_DLLS = {"qzmain~": ["MaxAPI.dll", "MaxAudio.dll"], "qzmidi": ["MaxAPI.dll"]}


def expected_files():
    files = {"package-info.json", "readme.md", "license.md", "icon.png", OVERVIEW}
    for name in OURS:
        files |= {f"externals/{name}.mxe64", f"help/{name}.maxhelp", f"{REFPAGES}/{name}.maxref.xml"}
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


def load_patcher(relative):
    with open(package_path(relative), encoding="utf-8") as f:
        return json.load(f)


def load_help(name):
    return load_patcher(f"help/{name}.maxhelp")


def tab(name, index):
    """The patcher of a help patcher's tab: 0 the basic tab, -1 the ? tab."""
    return [e["box"]["patcher"] for e in load_help(name)["patcher"]["boxes"] if "patcher" in e["box"]][index]


def all_text(patcher):
    return " ".join(entry["box"].get("text", "") for p in patchers(patcher) for entry in p["boxes"])


def numbers(text):
    """The integers of a message box, each comma-separated message apart; None for any other text."""
    try:
        return [[int(word) for word in message.split()] for message in text.split(",")]
    except ValueError:
        return None


def reachable(patcher, start):
    """The ids of the boxes that patch lines lead to from `start`, through any number of boxes."""
    after = {}
    for entry in patcher["lines"]:
        line = entry["patchline"]
        after.setdefault(line["source"][0], set()).add(line["destination"][0])
    seen, todo = set(), [start]
    while todo:
        for box in after.get(todo.pop(), ()):
            if box not in seen:
                seen.add(box)
                todo.append(box)
    return seen


def png_image(path):
    """(width, height, colour type, pixel rows) of an 8-bit non-interlaced PNG, every chunk's CRC checked."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "PNG signature"
    at, chunks = 8, {}
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        assert struct.unpack(">I", data[at + 8 + length:at + 12 + length])[0] == zlib.crc32(kind + body), kind
        chunks[kind] = chunks.get(kind, b"") + body
        at += 12 + length
    width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", chunks[b"IHDR"])
    assert (depth, interlace) == (8, 0) and b"IEND" in chunks
    raw = zlib.decompress(chunks[b"IDAT"])
    stride = 1 + width * {2: 3, 6: 4}[colour]
    assert len(raw) == stride * height, "pixel data of the size IHDR gives"
    return width, height, colour, [raw[y * stride:(y + 1) * stride] for y in range(height)]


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
                self.assertTrue(tabs[-1]["patcher"]["boxes"])

    def test_patchers_hold_only_known_objects_with_their_real_counts_and_valid_lines(self):
        known = {**OURS, **STANDARD}
        for name in [f"help/{name}.maxhelp" for name in OURS] + [OVERVIEW]:
            for patcher in patchers(load_patcher(name)["patcher"]):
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
                basic = tab(name, 0)
                classes = {e["box"]["id"]: class_of(e["box"]) for e in basic["boxes"]}
                fed = sorted(l["patchline"]["destination"][1] for l in basic["lines"]
                             if classes[l["patchline"]["source"][0]] == source_class
                             and classes[l["patchline"]["destination"][0]] == target_class)
                self.assertEqual(fed, inlets)
                text = all_text(basic)
                self.assertIn(CONSOLE_MESSAGES[name], text)
                self.assertIn("Only one qzmain~ at a time owns the stream", text)
                self.assertIn("capture program opens capture", text)

    def test_the_question_tabs_say_what_the_consumer_does_how_to_try_it_and_what_each_message_means(self):
        for name in OURS:
            with self.subTest(name):
                boxes = [entry["box"] for entry in tab(name, -1)["boxes"]]
                self.assertTrue(all(box["maxclass"] == "comment" and box["text"].strip() for box in boxes))
                text = all_text(tab(name, -1))
                for needed in ("What the capture program must do", *TRY_IT,
                               f'"{CONSOLE_MESSAGES[name]}"', "Only one qzmain~ at a time owns the stream",
                               "no audio owner appeared" if name == "qzmain~" else "MIDI: 0 events"):
                    self.assertIn(needed, text)

    def test_qzmidi_help_runs_a_qzmain_fed_by_a_signal_with_an_ezdac_to_turn_audio_on(self):
        # MIDI is handed over only while a qzmain~ owns the stream with audio on.
        basic = tab("qzmidi", 0)
        boxes = {e["box"]["id"]: e["box"] for e in basic["boxes"]}
        mains = [i for i, box in boxes.items() if class_of(box) == "qzmain~"]
        self.assertEqual(len(mains), 1)
        fed = sorted(l["patchline"]["destination"][1] for l in basic["lines"]
                     if l["patchline"]["destination"][0] == mains[0]
                     and boxes[l["patchline"]["source"][0]].get("outlettype", [None])[l["patchline"]["source"][1]] == "signal")
        self.assertEqual(fed, [0, 1])
        self.assertIn("ezdac~", [class_of(box) for box in boxes.values()])

    def test_every_note_on_a_patcher_sends_leads_to_its_note_off(self):
        note_ons = 0
        for name in [f"help/{name}.maxhelp" for name in OURS] + [OVERVIEW]:
            for patcher in patchers(load_patcher(name)["patcher"]):
                boxes = {e["box"]["id"]: e["box"] for e in patcher["boxes"]}
                messages = {i: numbers(box["text"]) or [] for i, box in boxes.items() if box["maxclass"] == "message"}
                for box_id, sent in messages.items():
                    for message in sent:
                        if len(message) == 3 and 0x90 <= message[0] <= 0x9F and message[2] > 0:
                            note_ons += 1
                            channel, note = message[0] & 0x0F, message[1]
                            offs = [m for other in reachable(patcher, box_id) for m in messages.get(other, [])
                                    if len(m) == 3 and m[1] == note
                                    and (m[0] == 0x80 | channel or (m[0] == 0x90 | channel and m[2] == 0))]
                            with self.subTest(name, box=box_id, message=message):
                                self.assertTrue(offs, "no note off follows this note on")
        self.assertGreater(note_ons, 0)

    def test_homepatcher_names_the_overview_of_both_objects_and_how_to_try_them(self):
        with open(package_path("package-info.json"), encoding="utf-8") as f:
            self.assertEqual(f"extras/{json.load(f)['homepatcher']}", OVERVIEW)
        root = load_patcher(OVERVIEW)["patcher"]
        self.assertEqual(root.get("showontab", 0), 0)
        text = all_text(root)
        for needed in (*OURS, *TRY_IT, "Only one qzmain~ at a time owns the stream"):
            self.assertIn(needed, text)
        # Each help patcher is a click away.
        self.assertEqual(sorted(e["box"]["text"] for e in root["boxes"] if e["box"]["maxclass"] == "message"),
                         sorted(f"load {name}.maxhelp" for name in OURS))

    def test_every_capture_command_shown_replaces_its_take_and_records_outside_the_package(self):
        texts = {"readme.md": open(package_path("readme.md"), encoding="utf-8").read(),
                 OVERVIEW: all_text(load_patcher(OVERVIEW)["patcher"])}
        for name in OURS:
            texts[name] = all_text(load_help(name)["patcher"])
        self.assertIn("\n".join(TRY_IT), texts["readme.md"])
        for where, text in texts.items():
            # A command that records: the program, then its options up to -d.
            commands = [c for c in re.findall(r'qzcapture\.exe"?(?: -[a-z]+(?: \d+)?)*', text) if " -d" in c]
            with self.subTest(where):
                self.assertTrue(commands, "no qzcapture command")
                for command in commands:
                    self.assertRegex(command, r"\s-y\b", "a second try would find the take and fail")
                # A relative take would land in the package folder, when run from there.
                self.assertNotRegex(text, r"cd [^\n]*Packages", "the texts send the user into the package folder")

    def test_the_readme_says_where_the_folder_goes_and_what_to_do_when_it_fails(self):
        readme = open(package_path("readme.md"), encoding="utf-8").read()
        for needed in ("Documents\\Max 9\\Packages\\Quazelle", "Documents\\Max 8\\Packages\\Quazelle",
                       "restart Max", "| what you see | what it means | what to do |", "error 126", "error 193"):
            self.assertIn(needed, readme)

    def test_the_icon_is_a_500_by_500_png_with_a_picture_on_it(self):
        width, height, colour, rows = png_image(package_path("icon.png"))
        self.assertEqual((width, height), (500, 500))
        self.assertIn(colour, (2, 6))
        self.assertGreater(len({bytes(row[1:]) for row in rows}), 100, "not a blank tile")

    def test_reference_pages_describe_inlets_outlets_arguments_and_methods(self):
        pages = {
            "qzmain~": (["signal", "signal"], [], ["signal"]),
            "qzmidi": (["int"], [("port", "int")], ["int"]),
        }
        for name, (inlets, args, methods) in pages.items():
            with self.subTest(name):
                root = ElementTree.parse(package_path(f"{REFPAGES}/{name}.maxref.xml")).getroot()
                self.assertEqual((root.tag, root.get("name")), ("c74object", name))
                self.assertTrue(root.findtext("digest").strip())
                self.assertTrue(root.findtext("description").strip())
                self.assertEqual([i.get("type") for i in root.find("inletlist")], inlets)
                self.assertEqual(list(root.find("outletlist")), [])
                self.assertEqual([(a.get("name"), a.get("type")) for a in root.find("objarglist")], args)
                self.assertEqual([m.get("name") for m in root.find("methodlist")], methods)
                self.assertTrue([s.get("name") for s in root.find("seealsolist")])
                self.assertIn(CONSOLE_MESSAGES[name], root.findtext("description"))

    def test_reference_pages_carry_the_stylesheet_line_and_the_author_and_tags(self):
        with open(package_path("package-info.json"), encoding="utf-8") as f:
            author = json.load(f)["author"]
        for name in OURS:
            with self.subTest(name):
                document = xml.dom.minidom.parse(package_path(f"{REFPAGES}/{name}.maxref.xml"))
                instructions = [(n.target, n.data) for n in document.childNodes
                                if n.nodeType == n.PROCESSING_INSTRUCTION_NODE]
                self.assertEqual(instructions, [("xml-stylesheet", 'href="./_c74_ref.xsl" type="text/xsl"')])
                metadata = [(m.getAttribute("name"), m.firstChild.data)
                            for m in document.getElementsByTagName("metadatalist")[0].getElementsByTagName("metadata")]
                self.assertEqual([value for key, value in metadata if key == "author"], [author])
                self.assertIn(("tag", PACKAGE), metadata)

    def test_readme_explains_every_qzcam_status_and_each_support_tool(self):
        with open(os.path.join(SOURCE, "qzcam", "qzcam.h"), encoding="utf-8") as f:
            statuses = {int(n) for n in re.findall(r"^\s*kStatus\w+ = (\d+),", f.read(), re.MULTILINE)}
        with open(package_path("readme.md"), encoding="utf-8") as f:
            readme = f.read()
        rows = {int(n): meaning for n, meaning in re.findall(r"^\| (\d+) \| (.+) \|$", readme, re.MULTILINE)}
        self.assertGreater(len(statuses), 10)
        self.assertEqual(set(rows), statuses)
        self.assertTrue(all(meaning.strip() for meaning in rows.values()))
        for exe in ARGS.support:
            tool = os.path.splitext(exe)[0]
            self.assertEqual(len(re.findall(rf"^- `{re.escape(tool)}`: \S", readme, re.MULTILINE)), 1, tool)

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
