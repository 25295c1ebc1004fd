#!/usr/bin/python3
"""docs/consumers.md's reference against <quazelle/reader.h>: every function
(with its parameters, in order), every struct field (with its type), every
status, open mode and constant of the header has its entry, and the
reference names nothing the header lacks.

Usage: consumers_reference_test.py --source DIR [unittest arguments]
"""
import argparse
import pathlib
import re
import sys
import unittest

source = None


def header_names(text):
    """What the header declares: {function: [parameter]}, {struct: [(field, type)]},
    {enumerator: value}, {define: value text}."""
    code = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    functions = {}
    for ret_and_name, params in re.findall(r"QZR_API\s+([^;(]*?\bqzr_\w+)\s*\(([^)]*)\)\s*;", code):
        name = re.search(r"(qzr_\w+)$", ret_and_name)[1]
        params = " ".join(params.split())
        functions[name] = [] if params in ("", "void") else [
            re.search(r"(\w+)\s*$", p)[1] for p in params.split(",")]
    structs = {}
    for name, body in re.findall(r"typedef struct (qzr_\w+) \{(.*?)\}\s*\1;", code, flags=re.S):
        fields = []
        for declaration in body.split(";"):
            declaration = " ".join(declaration.split())
            if not declaration:
                continue
            m = re.fullmatch(r"(.+?)\s+(\w+)(\[(\w+)\])?", declaration)
            fields.append((m[2], m[1] + (f"[{m[4]}]" if m[3] else "")))
        structs[name] = fields
    enumerators = {}
    for body in re.findall(r"typedef enum qzr_\w+ \{(.*?)\}", code, flags=re.S):
        for name, value in re.findall(r"(QZR_\w+)\s*=\s*(\d+)", body):
            enumerators[name] = value
    defines = dict(re.findall(r"^#\s*define\s+(QZR_\w+)\b(.*)$", code, flags=re.M))
    return functions, structs, enumerators, {k: v.strip() for k, v in defines.items()}


def reference_section(text):
    start = text.index("## Reference: `<quazelle/reader.h>`")
    end = text.find("\n## ", start + 1)
    return text[start:end if end != -1 else len(text)]


def table_rows(text):
    """{first cell's name: [further cells]} of the table rows in text."""
    rows = {}
    for line in text.splitlines():
        m = re.match(r"^\|\s*`([^`]+)`\s*\|(.*)\|\s*$", line)
        if m:
            rows[m[1]] = [c.strip() for c in m[2].split("|")]
    return rows


class ReferenceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        header = (source / "consumer" / "include" / "quazelle" / "reader.h").read_text()
        cls.functions, cls.structs, cls.enumerators, cls.defines = header_names(header)
        cls.doc = reference_section((source / "docs" / "consumers.md").read_text())

    def test_the_header_was_understood(self):
        # A parser that finds nothing would let every check below pass.
        self.assertGreaterEqual(len(self.functions), 26)
        self.assertIn(["capture", "now_ms", "wrote"], self.functions.values())
        self.assertEqual(len(self.structs), 7)
        self.assertIn(("port_count", "int64_t[QZR_MIDI_PORTS]"), self.structs["qzr_midi_header"])
        self.assertEqual(self.enumerators["QZR_INTERNAL_ERROR"], "5")
        self.assertEqual(self.defines["QZR_OWNER_STALE_MS"], "1500")

    def test_every_function_has_an_entry_with_its_parameters_in_order(self):
        documented = dict(re.findall(r"\*\*`(qzr_\w+)\(([^)]*)\)`\*\*", self.doc))
        for name, params in self.functions.items():
            with self.subTest(function=name):
                self.assertTrue(name in documented, f"{name} has no entry")
                given = [p.strip() for p in documented[name].split(",")] if documented[name] not in ("", "void") else []
                self.assertEqual(given, params)
        self.assertEqual(sorted(set(documented) - set(self.functions)), [], "entries for functions the header lacks")

    def test_every_struct_field_has_a_row_with_its_type(self):
        for name, fields in self.structs.items():
            with self.subTest(struct=name):
                m = re.search(rf"^#### `{name}`\n(.*?)(?=^###|\Z)", self.doc, flags=re.S | re.M)
                self.assertIsNotNone(m, f"{name} has no subsection")
                rows = table_rows(m[1])
                self.assertEqual(list(rows), [f for f, _ in fields], "fields missing, extra or out of order")
                for field, type_ in fields:
                    self.assertEqual(rows[field][0], f"`{type_}`", f"{name}.{field}")

    def test_every_status_mode_and_constant_has_a_row_with_its_value(self):
        rows = table_rows(self.doc)
        for name, value in self.enumerators.items():
            with self.subTest(name=name):
                self.assertTrue(name in rows, f"{name} has no row")
                self.assertEqual(rows[name][0], value)
        for name, value in self.defines.items():
            with self.subTest(name=name):
                self.assertTrue(name in rows, f"{name} has no row")
                if value.isdigit():
                    self.assertEqual(rows[name][0], value)
        version = (int(self.defines["QZR_VERSION_MAJOR"]) << 16 | int(self.defines["QZR_VERSION_MINOR"]) << 8
                   | int(self.defines["QZR_VERSION_PATCH"]))
        self.assertEqual(rows["QZR_VERSION"][0], f"`0x{version:06X}`")
        self.assertIn(f"version {version >> 16}.{version >> 8 & 255}.{version & 255}", " ".join(self.doc.split()))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", type=pathlib.Path, required=True)
    config, rest = parser.parse_known_args()
    source = config.source
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
