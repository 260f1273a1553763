#!/usr/bin/python3
"""The build identifier as a developer meets it: a small program given the
product's version resource (cmake/KeloVersion.cmake) in a git repository of
its own, built once, then again after a commit, after an edit, with nothing
changed, and outside any repository. Each build's ProductVersion and BuildId
must name the tree as it was at that build, not at the configure.

usage: build_id_test.py SOURCE_ROOT TOOLCHAIN_FILE"""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

import pefile

ROOT, TOOLCHAIN = (pathlib.Path(arg).resolve() for arg in sys.argv[1:3])
sys.argv[1:] = []
GIT = shutil.which("git")
GIT_ENV = dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@t", GIT_COMMITTER_NAME="t",
               GIT_COMMITTER_EMAIL="t@t", GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL=os.devnull)
PROJECT = f"""cmake_minimum_required(VERSION 3.25)
include({ROOT}/cmake/KeloVersion.cmake)
project(probe VERSION ${{KELO_VERSION}} LANGUAGES C)
set(KELO_WINDOWS ON)
add_executable(probe main.c)
kelo_version_resource(probe "probe" VFT_APP)
"""


def strings_of(path):
    pe = pefile.PE(str(path), fast_load=True)
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    found = {}
    for info in pe.FileInfo[0]:
        if info.Key == b"StringFileInfo":
            for table in info.StringTable:
                found.update({k.decode(): v.decode() for k, v in table.entries.items()})
    return found


@unittest.skipIf(GIT is None, "no git")
class BuildId(unittest.TestCase):
    def setUp(self):
        self.folder = pathlib.Path(tempfile.mkdtemp(prefix="kelo-build-id-"))
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.source, self.build = self.folder / "source", self.folder / "build"
        self.source.mkdir()
        (self.source / "CMakeLists.txt").write_text(PROJECT)
        (self.source / "main.c").write_text("int main(void) { return 0; }\n")
        (self.source / ".gitignore").write_text("/build/\n")
        self.git("init", "-q")
        self.commit("first")
        self.run_cmake("-S", self.source, "-B", self.build, "-G", "Ninja", f"-DCMAKE_TOOLCHAIN_FILE={TOOLCHAIN}")

    def git(self, *args):
        return subprocess.run([GIT, "-C", self.source, *args], env=GIT_ENV, check=True, capture_output=True,
                              text=True).stdout.strip()

    def commit(self, message):
        self.git("add", "-A")
        self.git("commit", "-q", "--allow-empty", "-m", message)
        return self.git("rev-parse", "HEAD")[:7]

    def run_cmake(self, *args):
        done = subprocess.run(["cmake", *map(str, args)], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def built(self):
        """(BuildId, ProductVersion, the program's modification time) after a build."""
        self.run_cmake("--build", self.build)
        program = self.build / "probe.exe"
        strings = strings_of(program)
        return strings["BuildId"], strings["ProductVersion"], program.stat().st_mtime_ns

    def test_every_build_reads_the_tree_again(self):
        first = self.git("rev-parse", "HEAD")[:7]
        build_id, product_version, built_at = self.built()
        self.assertEqual((build_id, product_version), (first, f"1.0.0-beta+{first}"))
        # Nothing changed: the program is not linked again.
        self.assertEqual(self.built(), (build_id, product_version, built_at))

        (self.source / "main.c").write_text("int main(void) { return 1; }\n")
        self.assertEqual(self.built()[:2], (f"{first}.dirty", f"1.0.0-beta+{first}.dirty"))
        second = self.commit("second")
        self.assertNotEqual(second, first)
        self.assertEqual(self.built()[:2], (second, f"1.0.0-beta+{second}"))
        # A file git does not know is a change too; an ignored one is not.
        (self.source / "notes.txt").write_text("x\n")
        self.assertEqual(self.built()[0], f"{second}.dirty")
        (self.source / "notes.txt").unlink()
        (self.source / "build").mkdir()
        self.assertEqual(self.built()[0], second)

        shutil.rmtree(self.source / ".git")
        self.assertEqual(self.built()[:2], ("unknown", "1.0.0-beta+unknown"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
