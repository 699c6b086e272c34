#!/usr/bin/env python3
"""The configuration reference in doc/configuration.md is what the embedded
schema gives, and its check notices a reference that has fallen behind."""

import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "config-reference.py"
DOC = ROOT / "doc" / "configuration.md"
SCHEMA = ROOT / "src" / "config" / "config_schema.cc"


def run(*args):
    return subprocess.run([sys.executable, str(SCRIPT), *args], capture_output=True, text=True)


class ConfigurationReference(unittest.TestCase):
    def test_committed_reference_matches_the_schema(self):
        result = run("--check")
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_drift_is_reported_and_regeneration_keeps_the_hand_written_text(self):
        with tempfile.TemporaryDirectory() as tmp:
            schema = pathlib.Path(tmp) / "config_schema.cc"
            doc = pathlib.Path(tmp) / "configuration.md"
            shutil.copy(DOC, doc)
            # A key's default changes in the code, the document is not rerun.
            text = SCHEMA.read_text(encoding="utf-8")
            changed = text.replace('"maximum": 3600000, "default": 1000', '"maximum": 3600000, "default": 7', 1)
            self.assertNotEqual(changed, text)
            schema.write_text(changed, encoding="utf-8")

            stale = run("--check", "--schema", str(schema), "--doc", str(doc))
            self.assertEqual(stale.returncode, 1)
            self.assertIn("python3 scripts/config-reference.py", stale.stderr)

            self.assertEqual(run("--schema", str(schema), "--doc", str(doc)).returncode, 0)
            written = doc.read_text(encoding="utf-8")
            self.assertIn("`multiline_flush_ms` | integer | `7`", written)
            committed = DOC.read_text(encoding="utf-8")
            before = committed.split("<!-- reference: begin", 1)[0]
            after = committed.split("<!-- reference: end -->", 1)[1]
            self.assertTrue(written.startswith(before))
            self.assertTrue(written.endswith(after))

    def test_every_declared_key_is_listed(self):
        # A key declared only in one entry type's branch still gets a row.
        with tempfile.TemporaryDirectory() as tmp:
            schema = pathlib.Path(tmp) / "config_schema.cc"
            doc = pathlib.Path(tmp) / "configuration.md"
            shutil.copy(DOC, doc)
            text = SCHEMA.read_text(encoding="utf-8")
            changed = text.replace('{"title": "tail", "properties": {"type": {"const": "tail"},',
                                   '{"title": "tail", "properties": {"type": {"const": "tail"}, "only_tail": {"type": "integer"},', 1)
            self.assertNotEqual(changed, text)
            schema.write_text(changed, encoding="utf-8")
            result = run("--schema", str(schema), "--doc", str(doc))
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("`only_tail`", doc.read_text(encoding="utf-8"))


if __name__ == "__main__":
    unittest.main()
