#!/usr/bin/python3
"""docs/ansible/line_summary.py judged on small inventories and records: which
record of a target wins, what is flagged, and the exit status."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(sys.argv.pop(1) if len(sys.argv) > 1 else ".", "docs", "ansible", "line_summary.py")

INVENTORY = """# two stations
[stations]
s1 targets=[4]
s2

[stations:vars]
targets=[0,1]
ansible_user=line
"""


def record(host, target, status=0, committed=True, serial="SN", verify="passed", **extra):
    r = {"host": host, "target": target, "status": status, "committed": committed, "verify": verify,
         "device": {"serial": serial}, "message": {"code": 0 if status == 0 else 29, "text": "Normal end."
                                                   if status == 0 else "Abnormal data is picked up."},
         "reason": None if status == 0 else "orv7dl: verify failed",
         "files": [{"role": "input", "sha256": "ab" * 32}]}
    r.update(extra)
    return r


def every_target_passed():
    return [record("s1", 4), record("s2", 0), record("s2", 1)]


class LineSummary(unittest.TestCase):
    def run_summary(self, records, raw_lines=()):
        with tempfile.TemporaryDirectory() as folder:
            inventory = os.path.join(folder, "inventory")
            with open(inventory, "w") as f:
                f.write(INVENTORY)
            os.mkdir(os.path.join(folder, "records"))
            with open(os.path.join(folder, "records", "a.json"), "w") as f:
                for r in records:
                    f.write(json.dumps(r) + "\n")
                for line in raw_lines:
                    f.write(line + "\n")
            done = subprocess.run([SCRIPT, inventory, os.path.join(folder, "records")],
                                  capture_output=True, text=True)
        lines = {line.split("\t")[0]: line.split("\t")[1:] for line in done.stdout.splitlines()}
        return done.returncode, lines, done.stdout

    def test_cases(self):
        cases = [
            # (what, records, raw lines, exit status, key, words the key's line starts with)
            ("every target passed", every_target_passed(), [], 0, "s2:1", ["PASS", "SN", "sha256 " + "ab" * 32]),
            ("a device without a serial", [record("s1", 4, serial=None), record("s2", 0), record("s2", 1)], [],
             0, "s1:4", ["PASS", "no serial"]),
            ("a failed try, then a good one: the good one wins",
             [record("s1", 4, status=1, committed=False), record("s1", 4), record("s2", 0), record("s2", 1)], [],
             0, "s1:4", ["PASS", "SN"]),
            ("a failed verify", [record("s1", 4, status=1, verify="failed"), record("s2", 0), record("s2", 1)], [],
             1, "s1:4", ["FAIL", "status 1; code 29; Abnormal data is picked up.; reason: orv7dl: verify failed; "
                         "verify failed; committed"]),
            ("status 0 without a commit is no pass",
             [record("s1", 4, committed=False), record("s2", 0), record("s2", 1)], [], 1, "s1:4", ["FAIL"]),
            ("two commits flagged", every_target_passed() + [record("s2", 0)], [], 1, "s2:0",
             ["PASS", "SN", "sha256 " + "ab" * 32, "verify passed", "COMMITTED 2 TIMES", "(2 records)"]),
            ("no record", [record("s1", 4), record("s2", 0)], [], 1, "s2:1", ["NO-RECORD"]),
            ("a record filed under the host that wrote it, not the file",
             [record("s1", 4), record("s2", 0), record("s1", 1)], [], 1, "s2:1", ["NO-RECORD"]),
            ("a record of another station", every_target_passed() + [record("s3", 0)], [], 1, "s3:0",
             ["UNEXPECTED"]),
            ("a record without a host", every_target_passed() + [record(None, 4)], [], 1, "?:4", ["UNEXPECTED"]),
            ("a record cut short", every_target_passed(), ['{"host": "s1", "tar'], 1, "BROKEN", []),
        ]
        for what, records, raw, status, key, words in cases:
            with self.subTest(what):
                got_status, lines, out = self.run_summary(records, raw)
                self.assertEqual(got_status, status, out)
                self.assertIn(key, lines, out)
                self.assertEqual(lines[key][:len(words)], words, out)

    def test_inventory_lists(self):
        with tempfile.TemporaryDirectory() as folder:
            inventory = os.path.join(folder, "inventory")
            with open(inventory, "w") as f:
                f.write(INVENTORY)

            def listing(option):
                return subprocess.run([SCRIPT, option, inventory], capture_output=True, text=True,
                                      check=True).stdout.split()
            self.assertEqual(listing("--stations"), ["s1", "s2"])
            self.assertEqual(listing("--jobs"), ["4@s1", "0@s2", "1@s2"])
            self.assertEqual(listing("--sshlogins"), ["@s1/s1", "@s1/line@s1", "@s2/s2", "@s2/line@s2"])

    def test_a_bad_inventory_is_refused(self):
        for text in ["[stations]\ns1\n", "[stations]\ns1 targets=[9]\n", "[stations]\ns1 targets=four\n", ""]:
            with self.subTest(text), tempfile.TemporaryDirectory() as folder:
                inventory = os.path.join(folder, "inventory")
                with open(inventory, "w") as f:
                    f.write(text)
                done = subprocess.run([SCRIPT, "--jobs", inventory], capture_output=True, text=True)
                self.assertEqual(done.returncode, 2, done.stdout)
                self.assertIn("line_summary.py: ", done.stderr)


if __name__ == "__main__":
    unittest.main()
