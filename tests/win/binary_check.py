#!/usr/bin/env python3
"""Checks the shipped binaries: kelo_audio.dll exports exactly the fifteen
names the host guide's export table promises the host, which are also the names of
its module-definition file, and every shipped binary imports only Windows
system DLLs (the C and C++ runtimes are linked in statically)."""
import pathlib
import re
import sys

import pefile

SYSTEM_DLLS = {
    "kernel32.dll", "user32.dll", "ole32.dll", "oleaut32.dll", "msvcrt.dll", "advapi32.dll",
    "shell32.dll", "propsys.dll", "ntdll.dll", "shlwapi.dll", "uuid.dll", "mmdevapi.dll", "version.dll",
}
SHIPPED = ["kelo_audio.dll", "KELO-Zizuzevaz.exe", "kelo-audio.exe"]


def def_exports(def_file):
    names, in_exports = [], False
    for line in pathlib.Path(def_file).read_text().splitlines():
        word = line.strip()
        if word.upper() == "EXPORTS":
            in_exports = True
        elif in_exports and word:
            names.append(word.split()[0])
    return sorted(names)


# The host's table: one row per export, "| `ka_name` | argtypes | restype | notes |".
GUIDE_ROW = re.compile(r"^\| `(ka_[a-z_]+)` \|")
PROMISED_EXPORTS = 15


def guide_exports(guide):
    return sorted(m.group(1) for line in pathlib.Path(guide).read_text().splitlines()
                  if (m := GUIDE_ROW.match(line)))


def main(bin_dir, def_file, guide):
    bin_dir = pathlib.Path(bin_dir)
    failures = []
    promised = guide_exports(guide)
    if len(promised) != PROMISED_EXPORTS or len(set(promised)) != len(promised):
        failures.append(f"the host guide's export table lists {promised}, not {PROMISED_EXPORTS} names")
    defined = def_exports(def_file)
    if defined != promised:
        failures.append(f"the module-definition file lists {defined}, the host guide {promised}")
    dll = pefile.PE(str(bin_dir / "kelo_audio.dll"))
    exported = sorted(e.name.decode() for e in dll.DIRECTORY_ENTRY_EXPORT.symbols if e.name)
    if exported != promised:
        failures.append(f"kelo_audio.dll exports {exported}, the host guide promises {promised}")
    checked = 0
    for name in SHIPPED:
        path = bin_dir / name
        if not path.exists():
            if name == "kelo_audio.dll":
                failures.append("kelo_audio.dll is missing")
            continue
        pe = pefile.PE(str(path))
        checked += 1
        imports = sorted(entry.dll.decode().lower() for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []))
        foreign = [d for d in imports if d not in SYSTEM_DLLS and not d.startswith("api-ms-win-")]
        if foreign:
            failures.append(f"{name} imports non-system DLLs: {foreign}")
        print(f"{name}: imports {imports}")
    print(f"kelo_audio.dll exports {len(exported)} names; {checked} binaries checked")
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3]))
