#!/usr/bin/python3
"""dist/ as scripts/package.sh writes it: the three shipped binaries, byte for
byte the ones the tests ran on, without DWARF and within their size goals;
beside each its PDB, matched by the binary's CodeView (RSDS) record, which
names it by file name alone, and whose symbols turn the DLL's export
addresses back into their names; the check kit zip; and SHA256SUMS.

usage: dist_test.py DIST_DIR BUILD_DIR"""
import hashlib
import pathlib
import shutil
import struct
import subprocess
import sys
import unittest
import zipfile

import pefile

DIST, BUILD = (pathlib.Path(arg).resolve() for arg in sys.argv[1:3])
sys.argv[1:] = []
# The size goals of a release, in bytes.
GOALS = {"kelo_audio.dll": 1_000_000, "KELO-Zizuzevaz.exe": 1_000_000, "kelo-audio.exe": 3_000_000}
KIT = "kelo-audio-check.zip"
KIT_FILES = ["kelo-audio.exe", "kelo_audio.dll"]
EXPECTED = sorted([*GOALS, *(pathlib.Path(name).stem + ".pdb" for name in GOALS), KIT, "SHA256SUMS"])
MSF_MAGIC = b"Microsoft C/C++ MSF 7.00\r\n\x1aDS\0\0\0"
PDB_INFO_STREAM, DBI_STREAM = 1, 3
IMAGE_DEBUG_TYPE_CODEVIEW = 2


def pdb_streams(data):
    """The streams of an MSF 7.00 file (a PDB), as bytes."""
    if not data.startswith(MSF_MAGIC):
        raise ValueError("not an MSF 7.00 file")
    block_size, _, _, directory_bytes, _, block_map = struct.unpack_from("<6I", data, len(MSF_MAGIC))

    def blocks(indices, size):
        return b"".join(data[i * block_size:(i + 1) * block_size] for i in indices)[:size]

    directory_blocks = -(-directory_bytes // block_size)
    directory = blocks(struct.unpack_from(f"<{directory_blocks}I", data, block_map * block_size), directory_bytes)
    count, = struct.unpack_from("<I", directory)
    sizes = [0 if size == 0xFFFFFFFF else size for size in struct.unpack_from(f"<{count}I", directory, 4)]
    at, streams = 4 + 4 * count, []
    for size in sizes:
        n = -(-size // block_size)
        streams.append(blocks(struct.unpack_from(f"<{n}I", directory, at), size))
        at += 4 * n
    return streams


def pdb_identity(path):
    """(GUID bytes, info stream age, DBI stream age) of a PDB."""
    streams = pdb_streams(path.read_bytes())
    _, _, info_age = struct.unpack_from("<3I", streams[PDB_INFO_STREAM])
    guid = streams[PDB_INFO_STREAM][12:28]
    _, _, dbi_age = struct.unpack_from("<iII", streams[DBI_STREAM])
    return guid, info_age, dbi_age


def codeview_record(pe):
    """(GUID bytes, age, PDB file name) of a binary's RSDS record."""
    records = [entry for entry in getattr(pe, "DIRECTORY_ENTRY_DEBUG", [])
               if entry.struct.Type == IMAGE_DEBUG_TYPE_CODEVIEW]
    if len(records) != 1:
        raise AssertionError(f"{len(records)} CodeView records")
    raw = pe.get_data(records[0].struct.AddressOfRawData, records[0].struct.SizeOfData)
    if raw[:4] != b"RSDS":
        raise AssertionError(f"CodeView record {raw[:4]!r}, not RSDS")
    age, = struct.unpack_from("<I", raw, 20)
    return raw[4:20], age, raw[24:].split(b"\0", 1)[0].decode()


def symbolizer():
    return shutil.which("llvm-symbolizer") or shutil.which("llvm-symbolizer-14")


def symbolize(binary, addresses):
    """Function names llvm-symbolizer finds for addresses, through the PDB beside the binary."""
    done = subprocess.run([symbolizer(), f"--obj={binary}", "--functions=linkage", "--no-inlines",
                           *map(hex, addresses)], capture_output=True, text=True, check=True, cwd=binary.parent)
    return [block.split("\n")[0] for block in done.stdout.strip().split("\n\n")]


class Dist(unittest.TestCase):
    def setUp(self):
        if not DIST.is_dir():
            self.fail(f"{DIST} is missing: run scripts/package.sh")

    def test_files(self):
        self.assertEqual(sorted(p.name for p in DIST.iterdir()), EXPECTED)

    def test_binaries_are_the_tested_ones_without_dwarf_within_their_goals(self):
        for name, goal in GOALS.items():
            with self.subTest(binary=name):
                shipped = (DIST / name).read_bytes()
                self.assertEqual(shipped, (BUILD / "bin" / name).read_bytes(),
                                 "not the file the tests ran on: run scripts/package.sh again")
                self.assertLessEqual(len(shipped), goal)
                pe = pefile.PE(data=shipped)
                names = [section.Name.rstrip(b"\0").decode() for section in pe.sections]
                # DWARF sections have long names, kept in the COFF string table ("/4").
                self.assertEqual([n for n in names if n.startswith((".debug", "/"))], [])
                self.assertEqual((pe.FILE_HEADER.PointerToSymbolTable, pe.FILE_HEADER.NumberOfSymbols), (0, 0))

    def test_each_pdb_matches_its_binary(self):
        for name in GOALS:
            with self.subTest(binary=name):
                pdb = pathlib.Path(name).stem + ".pdb"
                guid, age, named = codeview_record(pefile.PE(str(DIST / name)))
                self.assertEqual(named, pdb, "the record names the PDB by file name alone")
                self.assertEqual(pdb_identity(DIST / pdb), (guid, age, age))
                self.assertEqual((DIST / pdb).read_bytes(), (BUILD / "bin" / pdb).read_bytes())

    def test_the_pdb_turns_addresses_into_function_names(self):
        self.assertIsNotNone(symbolizer(), "llvm-symbolizer is missing (scripts/setup.sh installs llvm)")
        dll = pefile.PE(str(DIST / "kelo_audio.dll"))
        base = dll.OPTIONAL_HEADER.ImageBase
        exports = sorted((e.name.decode(), e.address) for e in dll.DIRECTORY_ENTRY_EXPORT.symbols)
        self.assertEqual(len(exports), 15)
        # An address inside each export, as a crash dump gives it.
        found = symbolize(DIST / "kelo_audio.dll", [base + address + 1 for _, address in exports])
        self.assertEqual(found, [name for name, _ in exports])
        for name in ("KELO-Zizuzevaz.exe", "kelo-audio.exe"):
            with self.subTest(binary=name):
                pe = pefile.PE(str(DIST / name))
                entry = pe.OPTIONAL_HEADER.ImageBase + pe.OPTIONAL_HEADER.AddressOfEntryPoint
                self.assertIn(symbolize(DIST / name, [entry])[0], ("mainCRTStartup", "WinMainCRTStartup"))

    def test_the_check_kit(self):
        with zipfile.ZipFile(DIST / KIT) as kit:
            self.assertIsNone(kit.testzip())
            self.assertEqual(sorted(kit.namelist()), sorted(KIT_FILES))
            for name in KIT_FILES:
                self.assertEqual(kit.read(name), (DIST / name).read_bytes(), name)

    def test_checksums(self):
        listed = {}
        for line in (DIST / "SHA256SUMS").read_text().splitlines():
            digest, name = line.split("  ", 1)
            self.assertNotIn(name, listed)
            listed[name] = digest
        self.assertEqual(sorted(listed), sorted(n for n in EXPECTED if n != "SHA256SUMS"))
        for name, digest in listed.items():
            self.assertEqual(hashlib.sha256((DIST / name).read_bytes()).hexdigest(), digest, name)


if __name__ == "__main__":
    unittest.main(verbosity=2)
