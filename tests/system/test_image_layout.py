"""The device image layout is the same on 32-bit x86 (the controller's
target) and on the native build: layout_dump, built both ways, prints the
same image size, record sizes, sections table and field table, byte for
byte."""
import difflib
import os
import struct
import subprocess
import unittest

from harness import BUILD_DIR, IMAGE_SIZE

DUMP_DIR = os.path.join(BUILD_DIR, "tools", "layout_dump")
# The native build is that of this machine: x86-64, or i386 itself when the
# whole suite runs as i386 (then the x86-64 build's run compares the two).
NATIVE_64 = struct.calcsize("P") == 8
BUILDS = {
    # name: (program, ELF class: 1 = 32-bit, 2 = 64-bit, ELF machine)
    "native": (os.path.join(DUMP_DIR, "layout_dump"), 2 if NATIVE_64 else 1, 62 if NATIVE_64 else 3),
    "i386": (os.path.join(DUMP_DIR, "layout_dump_i386"), 1, 3),
}


def elf_class_and_machine(path):
    with open(path, "rb") as f:
        header = f.read(20)
    assert header[:4] == b"\x7fELF", path
    return header[4], int.from_bytes(header[18:20], "little")


def run_dump(path):
    done = subprocess.run([path], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    if done.returncode != 0:
        raise AssertionError("%s failed (%d): %s" % (path, done.returncode, done.stderr.decode()))
    return done.stdout.decode()


class ImageLayoutTest(unittest.TestCase):
    def test_builds_are_the_targets_they_claim(self):
        # EM_386 = 3, EM_X86_64 = 62: on x86-64 a dump compared with itself
        # would prove nothing.
        for name, (path, elf_class, elf_machine) in BUILDS.items():
            with self.subTest(build=name):
                self.assertEqual(elf_class_and_machine(path), (elf_class, elf_machine))

    def test_dumps_are_identical(self):
        dumps = {name: run_dump(path) for name, (path, _, _) in BUILDS.items()}
        native, i386 = dumps["native"], dumps["i386"]
        for name, text in dumps.items():
            with self.subTest(build=name):
                lines = text.splitlines()
                self.assertEqual(lines[0], "image size=%d" % IMAGE_SIZE)
                self.assertEqual(sum(l.startswith("section ") for l in lines), 16)
                self.assertTrue(any(l.startswith("field section=15 ") for l in lines))
        if native != i386:
            diff = "".join(difflib.unified_diff(
                i386.splitlines(True), native.splitlines(True), "i386", "native"))
            self.fail("the image layout differs between the builds:\n" + diff)


if __name__ == "__main__":
    unittest.main()
