#!/usr/bin/python3
"""The line's summary: every station:target the inventory expects, with what
its records say.

    line_summary.py INVENTORY RECORDS...    one line per expected target; exit 0
                                            only when every one passed
    line_summary.py --stations INVENTORY    the station names, one a line
    line_summary.py --sshlogins INVENTORY   GNU parallel's --sshloginfile: a host
                                            group per station, of two logins to it
    line_summary.py --jobs INVENTORY        "TARGET@STATION", one job a line (GNU
                                            parallel's --hostgroups: {} the target,
                                            {agrp} the station, with --plus)

RECORDS are files of run records (one JSON object a line, as --record and
--output=json write them) or folders of such files.  A record belongs to the
station its `host` names (the station's own host name, written by the run
itself), never to the file it came in: a job that ran on the wrong station,
or a file gathered through the wrong connection, cannot make a station look
flashed.

A target passes when one of its records has status 0 and committed true.
A target without a record is NO-RECORD; one whose device saved twice in the
batch is flagged and does not pass (a job ran twice, or on the wrong station:
look before it ships).  Records that the inventory does not expect are listed
and fail the line too.  Python 3's standard library only.
"""

import ast
import getpass
import json
import os
import shlex
import sys


def fail_usage(text):
    sys.stderr.write("line_summary.py: %s\n" % text)
    sys.exit(2)


def read_inventory(path):
    """The stations and their target ids, from an INI inventory: the hosts of
    every group, each with `targets=[...]` on its line or in its group's
    `:vars` (the value read as Ansible reads it)."""
    stations = {}
    users = {}
    group_users = {}
    group_targets = {}
    group_hosts = {}
    section, kind = None, None
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError as e:
        fail_usage("%s: %s" % (path, e.strerror))
    for number, raw in enumerate(lines, 1):
        line = raw.strip()
        if not line or line.startswith(("#", ";")):
            continue
        if line.startswith("["):
            name = line.strip("[]")
            section, _, kind = name.partition(":")
            continue
        try:
            words = shlex.split(line, comments=True)
        except ValueError as e:
            fail_usage("%s:%d: %s" % (path, number, e))
        if not words:
            continue
        if kind == "vars":
            key, _, value = line.partition("=")
            if key.strip() == "targets":
                group_targets[section] = parse_targets(path, number, value.strip())
            if key.strip() == "ansible_user":
                group_users[section] = value.strip()
            continue
        if kind == "children":
            continue
        host, settings = words[0], words[1:]
        group_hosts.setdefault(section, []).append(host)
        stations.setdefault(host, None)
        for word in settings:
            key, _, value = word.partition("=")
            if key == "targets":
                stations[host] = parse_targets(path, number, value)
            if key == "ansible_user":
                users[host] = value
    for group, hosts in group_hosts.items():
        for host in hosts:
            if stations[host] is None and group in group_targets:
                stations[host] = group_targets[group]
            if host not in users and group in group_users:
                users[host] = group_users[group]
    for host, targets in stations.items():
        if targets is None:
            fail_usage("%s: station %s has no targets=" % (path, host))
    if not stations:
        fail_usage("%s: no stations" % path)
    for host in stations:
        users.setdefault(host, getpass.getuser())
    return stations, users


def parse_targets(path, number, value):
    try:
        targets = ast.literal_eval(value)
    except (ValueError, SyntaxError):
        fail_usage("%s:%d: targets must be a list of ids, such as [0,1,2]" % (path, number))
    if not isinstance(targets, (list, tuple)) or not all(isinstance(t, int) and 0 <= t <= 7 for t in targets):
        fail_usage("%s:%d: targets must be a list of ids 0 to 7" % (path, number))
    return sorted(set(targets))


def record_files(paths):
    for path in paths:
        if os.path.isdir(path):
            for name in sorted(os.listdir(path)):
                full = os.path.join(path, name)
                if os.path.isfile(full):
                    yield full
        else:
            yield path


def read_records(paths):
    """(records, problems): every JSON object of the files, and a line for each
    line that is not one (a record cut short, a stray line)."""
    records, problems = [], []
    for path in record_files(paths):
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except OSError as e:
            problems.append("%s: %s" % (path, e.strerror))
            continue
        for number, line in enumerate(text.splitlines(), 1):
            if not line.strip():
                continue
            try:
                record = json.loads(line)
            except ValueError:
                record = None
            if not isinstance(record, dict):
                problems.append("%s:%d: not a run record" % (path, number))
                continue
            records.append(record)
    return records, problems


def passed(record):
    return record.get("status") == 0 and record.get("committed") is True


def describe_failure(record):
    message = record.get("message") or {}
    code = message.get("code")
    text = message.get("text") or "ended without an end line"
    words = ["status %s" % record.get("status")]
    words.append("code %s" % ("-" if code is None else code))
    words.append(text)
    if record.get("reason"):
        words.append("reason: %s" % record["reason"])
    if record.get("verify") not in (None, "off", "passed"):
        words.append("verify %s" % record["verify"])
    if record.get("committed") is not None:
        words.append("committed" if record["committed"] else "not committed")
    return "; ".join(words)


def input_sha256(record):
    for f in record.get("files") or []:
        if isinstance(f, dict) and f.get("role") == "input":
            return f.get("sha256")
    return None


def summarise(stations, records):
    """(lines, all_passed)."""
    by_target = {}
    unexpected = []
    for record in records:
        key = (record.get("host"), record.get("target"))
        if key[0] in stations and key[1] in stations[key[0]]:
            by_target.setdefault(key, []).append(record)
        else:
            unexpected.append(record)
    lines, all_passed = [], True
    for station in sorted(stations):
        for target in stations[station]:
            name = "%s:%d" % (station, target)
            found = by_target.get((station, target), [])
            commits = [r for r in found if r.get("committed") is True]
            winners = [r for r in found if passed(r)]
            if not found:
                lines.append("%s\tNO-RECORD" % name)
                all_passed = False
                continue
            if winners:
                best = winners[-1]
                serial = (best.get("device") or {}).get("serial") or "no serial"
                line = "%s\tPASS\t%s\tsha256 %s\tverify %s" % (
                    name, serial, input_sha256(best) or "-", best.get("verify"))
            else:
                line = "%s\tFAIL\t%s" % (name, describe_failure(found[-1]))
                all_passed = False
            if len(commits) > 1:
                line += "\tCOMMITTED %d TIMES" % len(commits)
                all_passed = False
            if len(found) > 1:
                line += "\t(%d records)" % len(found)
            lines.append(line)
    for record in unexpected:
        lines.append("%s:%s\tUNEXPECTED\tstatus %s" % (record.get("host") or "?", record.get("target"), record.get("status")))
        all_passed = False
    return lines, all_passed


def main(argv):
    if len(argv) == 3 and argv[1] in ("--stations", "--sshlogins", "--jobs"):
        stations, users = read_inventory(argv[2])
        for station in sorted(stations):
            if argv[1] == "--stations":
                print(station)
            elif argv[1] == "--sshlogins":
                # GNU parallel tries a failed job again only on a login of its
                # group that it has not failed on, and with a group of one
                # login waits for ever: the second login is the same station
                # under the user that ssh would take anyway.
                print("@%s/%s" % (station, station))
                print("@%s/%s@%s" % (station, users[station], station))
            else:
                for target in stations[station]:
                    print("%d@%s" % (target, station))
        return 0
    if len(argv) < 2 or argv[1].startswith("-"):
        fail_usage("usage: line_summary.py INVENTORY RECORDS... | --stations|--sshlogins|--jobs INVENTORY")
    stations, _ = read_inventory(argv[1])
    records, problems = read_records(argv[2:])
    lines, all_passed = summarise(stations, records)
    for line in lines:
        print(line)
    for problem in problems:
        print("BROKEN\t%s" % problem)
    expected = sum(len(t) for t in stations.values())
    good = sum(1 for line in lines if "\tPASS\t" in line and "TIMES" not in line)
    print("%d of %d devices passed" % (good, expected))
    return 0 if all_passed and not problems else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
