#!/usr/bin/env python3
"""Checks KELO-Zizuzevaz.exe as a file: GUI subsystem 6.0, no manifest, icon
group 1 with nine PNG-compressed 32-bit images, and the version resource
with the build identifier the build wrote beside it.

usage: resources_test.py KELO-Zizuzevaz.exe BUILD_ID_FILE
"""
import pathlib
import struct
import sys

import pefile

ICON_SIZES = [16, 20, 24, 32, 40, 48, 64, 128, 256]
VERSION_STRINGS = {
    "CompanyName": "KELO Zizuzevaz",
    "FileDescription": "KELO Zizuzevaz",
    "FileVersion": "1.0.0.0",
    "InternalName": "KELO-Zizuzevaz",
    "LegalCopyright": "Copyright (C) 2027 KELO Zizuzevaz",
    "OriginalFilename": "KELO-Zizuzevaz.exe",
    "ProductName": "KELO Zizuzevaz",
}
RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
IMAGE_SUBSYSTEM_WINDOWS_GUI = 2
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def resources(pe, kind):
    """{name or id: [(language, bytes)]} of one resource type."""
    found = {}
    if not hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"):
        return found
    for type_entry in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if type_entry.id != kind:
            continue
        for name_entry in type_entry.directory.entries:
            key = str(name_entry.name) if name_entry.name is not None else name_entry.id
            for lang_entry in name_entry.directory.entries:
                rva, size = lang_entry.data.struct.OffsetToData, lang_entry.data.struct.Size
                found.setdefault(key, []).append((lang_entry.id, pe.get_data(rva, size)))
    return found


def check_icons(pe, failures):
    groups = resources(pe, RT_GROUP_ICON)
    if list(groups) != [1]:
        failures.append(f"icon groups {list(groups)}, expected exactly [1]")
        return
    if len(groups[1]) != 1:
        failures.append(f"icon group 1 has {len(groups[1])} languages")
    group = groups[1][0][1]
    reserved, kind, count = struct.unpack_from("<HHH", group)
    if (reserved, kind) != (0, 1):
        failures.append(f"icon group header {reserved}, {kind}")
    icons = {key: data for key, [(_, data), *_] in resources(pe, RT_ICON).items()}
    sizes = []
    for i in range(count):
        width, height, colours, _, planes, bits, length, icon_id = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
        size = width or 256
        sizes.append(size)
        image = icons.get(icon_id)
        if image is None:
            failures.append(f"icon {size}: image {icon_id} is missing")
            continue
        if (height or 256) != size or colours != 0 or bits != 32 or planes != 1:
            failures.append(f"icon {size}: entry {width}x{height}, {colours} colours, {planes} planes, {bits} bits")
        if len(image) != length:
            failures.append(f"icon {size}: group says {length} bytes, image has {len(image)}")
        if image[:8] != PNG_SIGNATURE or image[12:16] != b"IHDR":
            failures.append(f"icon {size}: not stored as PNG")
            continue
        png_width, png_height, depth, colour_type = struct.unpack(">IIBB", image[16:26])
        if (png_width, png_height, depth, colour_type) != (size, size, 8, 6):
            failures.append(f"icon {size}: PNG is {png_width}x{png_height}, depth {depth}, colour type {colour_type}")
    if sorted(sizes) != ICON_SIZES:
        failures.append(f"icon sizes {sorted(sizes)}, expected {ICON_SIZES}")
    if len(icons) != count:
        failures.append(f"{len(icons)} icon images for {count} group entries")


def check_version(pe, build_id, failures):
    if len(resources(pe, RT_VERSION)) != 1:
        failures.append("expected exactly one version resource")
    if not hasattr(pe, "VS_FIXEDFILEINFO"):
        failures.append("no version information")
        return
    fixed = pe.VS_FIXEDFILEINFO[0]
    for name, value in [("FileVersionMS", 0x00010000), ("FileVersionLS", 0), ("ProductVersionMS", 0x00010000),
                        ("ProductVersionLS", 0), ("FileFlags", 0x2), ("FileOS", 0x40004), ("FileType", 1)]:
        if getattr(fixed, name) != value:
            failures.append(f"{name} is {getattr(fixed, name):#x}, expected {value:#x}")
    tables, translations = [], []
    for info in pe.FileInfo[0]:
        if info.Key == b"StringFileInfo":
            tables += info.StringTable
        elif info.Key == b"VarFileInfo":
            translations += [var.entry.get(b"Translation") for var in info.Var]
    if len(tables) != 1:
        failures.append(f"{len(tables)} string tables, expected 1")
    else:
        table = tables[0]
        if table.LangID.lower() != b"000004b0":
            failures.append(f"string table {table.LangID}, expected 000004B0")
        strings = {k.decode(): v.decode() for k, v in table.entries.items()}
        expected = dict(VERSION_STRINGS, ProductVersion=f"1.0.0-beta+{build_id}", BuildId=build_id)
        if strings != expected:
            failures.append(f"version strings {strings}, expected {expected}")
    if translations != ["0x0000 0x04b0"]:
        failures.append(f"translations {translations}, expected ['0x0000 0x04b0']")


def main(path, build_id_file):
    pe = pefile.PE(path)
    failures = []
    header = pe.OPTIONAL_HEADER
    if header.Subsystem != IMAGE_SUBSYSTEM_WINDOWS_GUI:
        failures.append(f"subsystem {header.Subsystem}, expected the Windows GUI subsystem")
    if (header.MajorSubsystemVersion, header.MinorSubsystemVersion) != (6, 0):
        failures.append(f"subsystem version {header.MajorSubsystemVersion}.{header.MinorSubsystemVersion}, expected 6.0")
    if resources(pe, RT_MANIFEST):
        failures.append("the executable carries a manifest")
    if pe.FILE_HEADER.Characteristics & pefile.IMAGE_CHARACTERISTICS["IMAGE_FILE_DLL"]:
        failures.append("the executable is marked as a DLL")
    check_icons(pe, failures)
    check_version(pe, pathlib.Path(build_id_file).read_text().strip(), failures)
    for failure in failures:
        print("FAIL:", failure)
    print(f"{path}: {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
