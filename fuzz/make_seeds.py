#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/ from the tests' inputs.

    fuzz/make_seeds.py BUILD_DIR

BUILD_DIR is a normal build (it holds tools/orv7-mkimage, the tests' image
maker).  Seeds are small on purpose: the fuzzer grows its own corpus from
them.  Inputs that once found a fault are kept beside these seeds under
names beginning with "found-"; this script leaves them alone.
"""
import pathlib
import re
import struct
import subprocess
import sys
import tempfile

root = pathlib.Path(__file__).resolve().parent.parent
corpus = root / "fuzz" / "corpus"


def put(target, name, data):
    folder = corpus / target
    folder.mkdir(parents=True, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("latin-1")
    (folder / name).write_bytes(data)


def c_string(text):
    """A C string literal's bytes (the escapes the tests use)."""
    out = bytearray()
    i = 0
    while i < len(text):
        if text[i] == "\\":
            kind = text[i + 1]
            if kind == "x":
                m = re.match(r"[0-9A-Fa-f]{1,2}", text[i + 2:])
                out.append(int(m.group(0), 16))
                i += 2 + len(m.group(0))
                continue
            out += {"n": b"\n", "t": b"\t", "r": b"\r", "\\": b"\\", '"': b'"', "0": b"\0"}[kind]
            i += 2
            continue
        out += text[i].encode("latin-1")
        i += 1
    return bytes(out)


def option_words():
    source = (root / "tests" / "unit" / "options_test.cpp").read_text(encoding="latin-1")
    words = sorted({c_string(m) for m in re.findall(r'"((?:/|-)[^"\s]*)"', source)})
    for n, word in enumerate(words):
        put("option_word", f"test-{n:03d}", word)
    return words


def command_lines():
    lines = [
        ["fw.bin", "/D", "/ID=4"],
        ["/D", "/TD", "fw.mot", "/IT", "/STEP=10"],
        ["/U", "/NAB", "/F3", "/FB", "up.mot", "up.bin"],
        ["/KR2", "/NAB", "disk.bin", "/RB", "/KR1"],
        ["/KW", "/ID=5", "/VECT=8000", "/S4M", "image.bin"],
        ["/V", "/X1", "/Z05", "/BA12", "vec.mot"],
        ["/?"],
        ["-D", "/d", "/fast", "/kr2"],
        ["/M1234ABC", "/CODE=3C", "/MODE=04", "/OEM=12", "/ODC=60", "/DX"],
        [],
    ]
    for n, words in enumerate(lines):
        put("command_line", f"line-{n:02d}", b"\0".join(w.encode() for w in words))


def make_image(mkimage, *args):
    with tempfile.TemporaryDirectory() as tmp:
        out = pathlib.Path(tmp) / "image"
        subprocess.run([str(mkimage), str(out), *args], check=True)
        return out.read_bytes()


def srec_seeds(mkimage):
    source = (root / "tests" / "unit" / "srec_reader_test.cpp").read_text(encoding="latin-1")
    test_lines = [c_string(m) for m in re.findall(r'"(S[0-9A-Za-z]*(?:\\n)?)"', source)]
    small = make_image(mkimage, "--rom", "0x8100", "--vector", "0x8000", "--format", "s2")
    # Download filter: records from 0x8000; vector load: below 0x4000; disk
    # write: from the vector address.  Settings bytes as srec_store.cpp reads them.
    def settings(job, step=0, rom=1, shift=0, vector=0x8000, flags=0x20):
        return bytes([job | flags, step, rom, shift]) + struct.pack(">I", vector)

    put("srec_store", "download-small", settings(0, rom=1) + small)
    put("srec_store", "download-trace", settings(0, rom=1, flags=0x04) + small)
    put("srec_store", "download-lba", settings(0, rom=1, flags=0x08 | 0x20) + small)
    put("srec_store", "disk-write", settings(2, vector=0x8000) + small)
    s1 = make_image(mkimage, "--rom", "0x4000", "--vector", "0x3F00", "--format", "s1")
    put("srec_store", "vector-load", settings(1, rom=6) + s1)
    s3 = make_image(mkimage, "--rom", "0x8200", "--vector", "0x8000", "--format", "s3")
    put("srec_store", "download-s3-shift", settings(0, rom=2, shift=0, flags=0x40 | 0x20) + s3)
    put("srec_store", "test-lines", settings(0, rom=0) + b"".join(
        line if line.endswith(b"\n") else line + b"\n" for line in test_lines))

    # The download job: settings bytes as download.cpp reads them.
    def dl(flags=0x08, step=0, rom=1, vector=0, shift=0):
        return bytes([flags, step, rom, vector, 0, 0, 0, shift])

    binary = make_image(mkimage, "--rom", "0x8100", "--vector", "0x8000")
    put("download", "binary-small", dl(rom=1) + binary)
    put("download", "binary-grouped", dl(flags=0x08 | 0x20, rom=2) + make_image(
        mkimage, "--rom", "0x8200", "--vector", "0x8000"))
    put("download", "binary-bad-sum", dl(rom=1) + make_image(
        mkimage, "--rom", "0x8100", "--vector", "0x8000", "--bad-sum"))
    put("download", "binary-header-only", dl() + binary[:64])
    put("download", "binary-trace", dl(flags=0x02, rom=1) + binary)
    put("download", "srecord-small", dl(flags=0x01 | 0x08, rom=1) + small)
    put("download", "not-a-download", dl() + b"S00600004844521B\n")


def tables():
    sources = list((root / "tests").rglob("*.cpp"))
    found = set()
    for path in sources:
        text = path.read_text(encoding="latin-1")
        # use_table("...") with adjacent literals joined.
        for call in re.finditer(r'use_table\(((?:\s*(?:std::string\()?"(?:[^"\\]|\\.)*"\)?\s*\+?)+)', text):
            pieces = re.findall(r'"((?:[^"\\]|\\.)*)"', call.group(1))
            found.add(c_string("".join(pieces)))
        for m in re.finditer(r'const\s+char\s*\*\s*const\s+\w+_table\s*=\s*"((?:[^"\\]|\\.)*)"', text):
            found.add(c_string(m.group(1)))
    found.add(
        b"adapter 0 emulated bus          # host adapter 0: emulated bus, files in ./bus\n"
        b"target 0:4 orv7                 # ORV7 device at id 4\n"
        b"target 0:5 mo 128               # MO drive at id 5\n"
        b"fault 0:4 0x3b 3 status=2 sense=700005000000000A00000000240000000000\n"
        b"fault 0:4 0xf1 * adapter=0x11\n"
        b"fault 0:4 0x28 2 request=0x82\n"
        b"fault 0:5 not-ready 10\n"
        b"log 0 bus/commands.log\n"
        b"timeout 0x3b 300s\n"
        b"adapter 1 emulated other\n"
        b"target 1:3 orv7 memory=512K medium=1000x2048\n"
        b"target 1:6 mo none\n")
    found.add(b"adapter 0 emulated bus\ntarget 0:4 orv7\ndelay 0:4 5ms\n")
    found.add(b"adapter 1 sg 2:0\ntarget 1:3 sg /dev/sg2\nadapter 2 iscsi\n"
              b"target 2:5 iscsi iscsi://127.0.0.1:3260/iqn.2026-01.test:mo/1\n")
    for n, table in enumerate(sorted(found)):
        put("manager_table", f"table-{n:02d}", table)


def request(adapter=0, target=0, cdb=b"", data=b"", length=None, cdb_length=None, sense=255):
    cdb = cdb.ljust(10, b"\0")
    if cdb_length is None:
        cdb_length = 6 if cdb[0] < 0x20 else 10
    if length is None:
        length = len(data)
    return (bytes([adapter, target, 0, cdb_length, 2, sense]) + struct.pack("<I", length) +
            struct.pack("<I", 0) + cdb + struct.pack("<H", len(data)) + data)


def device_commands():
    header = b"DOWNLOAD1995.01.01 00/0001".ljust(64, b" ")
    firmware = bytes(range(256)) * 2
    put("device_commands", "ready-sense-inquiry",
        request(cdb=b"\x00") + request(cdb=b"\x03\0\0\0\xff", length=255) +
        request(cdb=b"\x12\0\0\0\x24", length=36))
    put("device_commands", "download-and-read",
        request(cdb=b"\x3b\x05\x20\0\0\0\0\0\x40", data=header) +
        request(cdb=b"\x3b\x05\x20\0\0\x40\0\x02\0", data=firmware) +
        request(cdb=b"\x3b\x05\0\0\0\0\0\0\0") +
        request(cdb=b"\xf1\0\0\0\0\0\0\x01\0", length=256))
    put("device_commands", "medium",
        request(target=2, cdb=b"\x00") + request(target=2, cdb=b"\x00") + request(target=2, cdb=b"\x00") +
        request(target=2, cdb=b"\x25", length=8) +
        request(target=2, cdb=b"\x2a\0\0\0\0\x64\0\0\x01", data=firmware[:512]) +
        request(target=2, cdb=b"\x28\0\0\0\0\x64\0\0\x01", length=512))
    put("device_commands", "scratch-and-faults",
        request(target=0, cdb=b"\x08\0\x10\0\x01", length=512) +
        request(target=4, cdb=b"\x28\0\0\0\0\0\0\0\x01", length=512) +
        request(target=4, cdb=b"\x28\0\0\0\0\0\0\0\x01", length=512) +
        request(target=3, cdb=b"\x00") + request(target=3, cdb=b"\x03\0\0\0\x12", length=18) +
        request(adapter=1, target=7, cdb=b"\x25", length=8) +
        request(adapter=2, target=0, cdb=b"\x00"))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    mkimage = pathlib.Path(sys.argv[1]) / "tools" / "orv7-mkimage"
    option_words()
    command_lines()
    srec_seeds(mkimage)
    tables()
    device_commands()


if __name__ == "__main__":
    main()
