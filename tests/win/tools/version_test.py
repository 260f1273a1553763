#!/usr/bin/python3
"""The version resource of every shipped binary, read back from the built
files: one version (the project's) in the fixed part and the strings, each
file's own name and type, the neutral language in the Unicode code page.

usage: version_test.py VERSION PRODUCT_VERSION FILE..."""
import pathlib
import sys
import unittest

import pefile

VFT_APP, VFT_DLL = 1, 2
NAMES = {"kelo-audio.exe": (VFT_APP, "KELO Zizuzevaz audio check tool"),
         "kelo_audio.dll": (VFT_DLL, "KELO Zizuzevaz audio library"),
         "KELO-Zizuzevaz.exe": (VFT_APP, "KELO Zizuzevaz")}
VERSION, PRODUCT_VERSION, *FILES = sys.argv[1:]
sys.argv[1:] = []


def version_of(path):
    """(fixed file info, {string: value}, translations) of a file's version resource."""
    pe = pefile.PE(str(path), fast_load=True)
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    if not hasattr(pe, "VS_FIXEDFILEINFO"):
        return None, {}, []
    strings, translations = {}, []
    for info in pe.FileInfo[0]:
        if info.Key == b"StringFileInfo":
            for table in info.StringTable:
                strings.update({(table.LangID.decode().lower(), k.decode()): v.decode() for k, v in table.entries.items()})
        elif info.Key == b"VarFileInfo":
            translations += [var.entry.get(b"Translation") for var in info.Var]
    return pe.VS_FIXEDFILEINFO[0], strings, translations


class Versions(unittest.TestCase):
    def test_every_binary_carries_the_one_version(self):
        major, minor, patch = (int(part) for part in VERSION.split("."))
        self.assertEqual(sorted(pathlib.Path(f).name for f in FILES), sorted(NAMES))
        for path in map(pathlib.Path, FILES):
            with self.subTest(file=path.name):
                fixed, strings, translations = version_of(path)
                self.assertIsNotNone(fixed, "no version resource")
                file_type, description = NAMES[path.name]
                self.assertEqual((fixed.FileVersionMS, fixed.FileVersionLS), ((major << 16) | minor, patch << 16))
                self.assertEqual((fixed.ProductVersionMS, fixed.ProductVersionLS), ((major << 16) | minor, patch << 16))
                self.assertEqual(fixed.FileType, file_type)
                self.assertEqual(strings, {("000004b0", "FileDescription"): description,
                                           ("000004b0", "FileVersion"): VERSION,
                                           ("000004b0", "OriginalFilename"): path.name,
                                           ("000004b0", "ProductName"): "KELO Zizuzevaz",
                                           ("000004b0", "ProductVersion"): PRODUCT_VERSION})
                self.assertEqual(translations, ["0x0000 0x04b0"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
