#!/usr/bin/python3
"""The version resource of every shipped binary, read back from the built
files: every field of the fixed file information that Windows reads, every
string of the one string table (the neutral language in the Unicode code
page), and one build identifier shared by the three files, the one the build
wrote beside them.

usage: version_test.py VERSION PRODUCT_VERSION BUILD_ID_FILE SOURCE_DIR FILE..."""
import pathlib
import re
import shutil
import subprocess
import sys
import unittest

import pefile

VFT_APP, VFT_DLL = 1, 2
VS_FIXEDFILEINFO_SIGNATURE, VS_FIXEDFILEINFO_VERSION = 0xFEEF04BD, 0x00010000
VS_FFI_FILEFLAGSMASK, VS_FF_PRERELEASE = 0x3F, 0x02
VOS_NT_WINDOWS32, VFT2_UNKNOWN = 0x00040004, 0
NAMES = {"kelo-audio.exe": (VFT_APP, "KELO Zizuzevaz audio check tool"),
         "kelo_audio.dll": (VFT_DLL, "KELO Zizuzevaz audio library"),
         "KELO-Zizuzevaz.exe": (VFT_APP, "KELO Zizuzevaz")}
COMPANY = "KELO Zizuzevaz"
BUILD_ID = re.compile(r"^(?:(?P<commit>[0-9a-f]{7})(?P<dirty>\.dirty)?|unknown)$")
VERSION, PRODUCT_VERSION, BUILD_ID_FILE, SOURCE_DIR, *FILES = sys.argv[1:]
sys.argv[1:] = []


def version_of(path):
    """(fixed file info, [(language, {string: value})], translations, version resources) of a file."""
    pe = pefile.PE(str(path), fast_load=True)
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    count = 0  # version resources, counted over names and languages
    directory = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    for entry in directory.entries if directory else []:
        if entry.id == pefile.RESOURCE_TYPE["RT_VERSION"]:
            count += sum(len(name.directory.entries) for name in entry.directory.entries)
    if not hasattr(pe, "VS_FIXEDFILEINFO"):
        return None, [], [], count
    tables, translations = [], []
    for info in pe.FileInfo[0]:
        if info.Key == b"StringFileInfo":
            tables += [(table.LangID.decode().lower(), {k.decode(): v.decode() for k, v in table.entries.items()})
                       for table in info.StringTable]
        elif info.Key == b"VarFileInfo":
            translations += [var.entry.get(b"Translation") for var in info.Var]
    return pe.VS_FIXEDFILEINFO[0], tables, translations, count


def head_commit():
    """The short commit of the source tree, or None without git or a repository."""
    git = shutil.which("git")
    if not git:
        return None
    done = subprocess.run([git, "-C", SOURCE_DIR, "rev-parse", "--verify", "HEAD"], capture_output=True, text=True)
    return done.stdout.strip()[:7] if done.returncode == 0 else None


class Versions(unittest.TestCase):
    def test_every_binary_carries_the_one_version(self):
        numbers = [int(part) for part in VERSION.split(".")]
        numbers += [0] * (4 - len(numbers))
        version_ms, version_ls = (numbers[0] << 16) | numbers[1], (numbers[2] << 16) | numbers[3]
        prerelease = "-" in PRODUCT_VERSION
        build_id = pathlib.Path(BUILD_ID_FILE).read_text().strip()
        self.assertRegex(build_id, BUILD_ID)
        self.assertEqual(sorted(pathlib.Path(f).name for f in FILES), sorted(NAMES))
        for path in map(pathlib.Path, FILES):
            with self.subTest(file=path.name):
                fixed, tables, translations, resources = version_of(path)
                self.assertIsNotNone(fixed, "no version resource")
                self.assertEqual(resources, 1, "version resources")
                file_type, description = NAMES[path.name]
                self.assertEqual(
                    {name: getattr(fixed, name) for name in (
                        "Signature", "StrucVersion", "FileVersionMS", "FileVersionLS", "ProductVersionMS",
                        "ProductVersionLS", "FileFlagsMask", "FileFlags", "FileOS", "FileType", "FileSubtype",
                        "FileDateMS", "FileDateLS")},
                    {"Signature": VS_FIXEDFILEINFO_SIGNATURE, "StrucVersion": VS_FIXEDFILEINFO_VERSION,
                     "FileVersionMS": version_ms, "FileVersionLS": version_ls,
                     "ProductVersionMS": version_ms, "ProductVersionLS": version_ls,
                     "FileFlagsMask": VS_FFI_FILEFLAGSMASK, "FileFlags": VS_FF_PRERELEASE if prerelease else 0,
                     "FileOS": VOS_NT_WINDOWS32, "FileType": file_type, "FileSubtype": VFT2_UNKNOWN,
                     "FileDateMS": 0, "FileDateLS": 0})
                self.assertEqual([language for language, _ in tables], ["000004b0"])
                strings = tables[0][1]
                self.assertEqual(strings, {
                    "CompanyName": COMPANY,
                    "FileDescription": description,
                    "FileVersion": ".".join(map(str, numbers)),
                    "InternalName": path.stem,
                    "LegalCopyright": f"Copyright (C) 2027 {COMPANY}",
                    "OriginalFilename": path.name,
                    "ProductName": "KELO Zizuzevaz",
                    "ProductVersion": f"{PRODUCT_VERSION}+{build_id}",
                    "BuildId": build_id,
                })
                # The four numbers of the string are the fixed part's.
                self.assertEqual(strings["FileVersion"], "%d.%d.%d.%d" % (
                    fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xFFFF,
                    fixed.FileVersionLS >> 16, fixed.FileVersionLS & 0xFFFF))
                self.assertEqual(translations, ["0x0000 0x04b0"])

    def test_the_build_identifier_names_the_commit_built(self):
        build_id = BUILD_ID.match(pathlib.Path(BUILD_ID_FILE).read_text().strip())
        self.assertIsNotNone(build_id)
        commit = head_commit()
        if commit is None:
            self.assertEqual(build_id.group(0), "unknown")
        else:
            self.assertEqual(build_id.group("commit"), commit,
                             "the binaries are of another commit than the tree: build again")


if __name__ == "__main__":
    unittest.main(verbosity=2)
