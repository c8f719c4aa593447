#!/usr/bin/env python3
"""Checks a Windows program or DLL of the build from its PE headers.

    pecheck.py FILE (--gui | --console | --dll) [--own-dll NAME]... [--resources] [--lean] [--signed]

  --gui / --console / --dll  a 64-bit program of the Windows GUI or console subsystem, or a DLL;
  every imported DLL is one of Windows' own (or a NAME given with --own-dll: the client's own);
  --resources                the installer's resources: the icon IDI_ICON1 (one 128 x 128 image with
                             32 bits per pixel), the version block 1.0.0.25 for Chinese (PRC) with
                             code page 936, and the manifest (requireAdministrator, common controls 6).
  --lean                     no debug sections and no symbols; a .gnu_debuglink names the debug file
                             beside it, which holds them
  --signed                   an Authenticode signature (a certificate table in the security directory)
Standard library only. Prints what it found; exit status 1 on the first failed check.
"""

import argparse
import os
import struct
import sys

# DLLs of Windows itself that the static programs may import.
WINDOWS_DLLS = {
    "advapi32.dll", "bcrypt.dll", "comctl32.dll", "comdlg32.dll", "crypt32.dll", "dnsapi.dll", "dwmapi.dll",
    "gdi32.dll", "imm32.dll", "iphlpapi.dll", "kernel32.dll", "mpr.dll", "msvcrt.dll", "netapi32.dll",
    "ole32.dll", "oleaut32.dll", "rpcrt4.dll", "secur32.dll", "setupapi.dll", "shell32.dll", "shlwapi.dll",
    "user32.dll", "userenv.dll", "uxtheme.dll", "version.dll", "winmm.dll", "ws2_32.dll", "wtsapi32.dll",
}
SUBSYSTEM_GUI, SUBSYSTEM_CONSOLE = 2, 3
IMAGE_FILE_DLL = 0x2000
RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24


class PeError(Exception):
    pass


class Pe:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        if d[:2] != b"MZ":
            raise PeError("no MZ header")
        pe = struct.unpack_from("<I", d, 0x3C)[0]
        if d[pe:pe + 4] != b"PE\0\0":
            raise PeError("no PE signature")
        self.machine, sections, _, symbols_at, symbol_count, optional_size, self.characteristics = \
            struct.unpack_from("<HHIIIHH", d, pe + 4)
        # Names longer than 8 bytes (".debug_info", ".gnu_debuglink") stand in the COFF string table
        # after the symbols, the section header holding "/" and their offset there.
        strings = symbols_at + 18 * symbol_count
        self.symbol_count = symbol_count
        optional = pe + 24
        self.magic = struct.unpack_from("<H", d, optional)[0]
        if self.magic != 0x20B:
            raise PeError("not PE32+ (magic %#x)" % self.magic)
        self.subsystem = struct.unpack_from("<H", d, optional + 68)[0]
        count = struct.unpack_from("<I", d, optional + 108)[0]
        self.directories = [struct.unpack_from("<II", d, optional + 112 + 8 * i) for i in range(count)]
        self.sections = []
        table = optional + optional_size
        for i in range(sections):
            name, vsize, vaddr, raw_size, raw_ptr = struct.unpack_from("<8sIIII", d, table + 40 * i)
            name = name.rstrip(b"\0").decode()
            if name.startswith("/") and name[1:].isdigit() and symbols_at:
                start = strings + int(name[1:])
                name = d[start:d.index(b"\0", start)].decode()
            self.sections.append((name, vaddr, max(vsize, raw_size), raw_ptr))

    def offset(self, rva):
        for _, vaddr, size, raw in self.sections:
            if vaddr <= rva < vaddr + size:
                return raw + rva - vaddr
        raise PeError("address %#x lies in no section" % rva)

    def cstring(self, rva):
        start = self.offset(rva)
        return self.data[start:self.data.index(b"\0", start)].decode("ascii")

    def imports(self):
        rva, size = self.directories[1]
        names = []
        if not size:
            return names
        at = self.offset(rva)
        while True:
            lookup, _, _, name, thunk = struct.unpack_from("<IIIII", self.data, at)
            if not (lookup or name or thunk):
                return names
            names.append(self.cstring(name))
            at += 20

    def resources(self):
        """{(type, name): [(language, data bytes)]}; ids are ints, names strings."""
        rva, size = self.directories[2] if len(self.directories) > 2 else (0, 0)
        if not size:
            return {}
        base = self.offset(rva)
        d = self.data

        def entries(at):
            named, ids = struct.unpack_from("<HH", d, base + at + 12)
            for i in range(named + ids):
                key, target = struct.unpack_from("<II", d, base + at + 16 + 8 * i)
                if key & 0x80000000:
                    length = struct.unpack_from("<H", d, base + (key & 0x7FFFFFFF))[0]
                    start = base + (key & 0x7FFFFFFF) + 2
                    key = d[start:start + 2 * length].decode("utf-16-le")
                yield key, target

        found = {}
        for rtype, t in entries(0):
            for name, n in entries(t & 0x7FFFFFFF):
                for language, leaf in entries(n & 0x7FFFFFFF):
                    data_rva, data_size = struct.unpack_from("<II", d, base + leaf)
                    start = self.offset(data_rva)
                    found.setdefault((rtype, name), []).append((language, d[start:start + data_size]))
        return found


def check(condition, what):
    print(("ok      " if condition else "FAILED  ") + what)
    if not condition:
        raise SystemExit(1)


def check_resources(pe):
    res = pe.resources()
    groups = res.get((RT_GROUP_ICON, "IDI_ICON1"))
    check(groups is not None, "icon group IDI_ICON1")
    group = groups[0][1]
    _, kind, count = struct.unpack_from("<HHH", group, 0)
    check(kind == 1 and count == 1, "IDI_ICON1 holds one image (%d)" % count)
    width, height, _, _, _, bits, _, icon_id = struct.unpack_from("<BBBBHHIH", group, 6)
    check((width, height, bits) == (128, 128, 32),
          "the image is 128 x 128 with 32 bits per pixel (%d x %d, %d)" % (width, height, bits))
    check((RT_ICON, icon_id) in res, "the icon image %d" % icon_id)

    versions = [data for (rtype, _), items in res.items() if rtype == RT_VERSION for _, data in items]
    check(len(versions) == 1, "one version block")
    block = versions[0]
    fixed = block.find(struct.pack("<I", 0xFEEF04BD))
    check(fixed >= 0, "fixed version information")
    file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<IIII", block, fixed + 8)
    check((file_ms, file_ls, product_ms, product_ls) == (0x10000, 25, 0x10000, 25),
          "file and product version 1.0.0.25")
    text = block.decode("utf-16-le", "replace")
    check("080403a8" in text, "string table for Chinese (PRC), code page 936")
    check(struct.pack("<HH", 0x0804, 936) in block, "translation 0x0804 / 936")
    check("1.0.0.25" in text, "FileVersion text 1.0.0.25")

    manifests = res.get((RT_MANIFEST, 1))
    check(manifests is not None, "manifest (id 1)")
    manifest = manifests[0][1].decode("utf-8", "replace")
    check('level="requireAdministrator"' in manifest and 'uiAccess="false"' in manifest,
          "manifest: requireAdministrator, uiAccess false")
    check('name="Microsoft.Windows.Common-Controls"' in manifest and 'version="6.0.0.0"' in manifest,
          "manifest: common controls 6.0.0.0")


def check_lean(pe, path):
    names = [name for name, _, _, _ in pe.sections]
    debug = [name for name in names if name.startswith(".debug")]
    check(not debug, "no debug sections (%s)" % ", ".join(debug or ["none"]))
    check(pe.symbol_count == 0, "no symbol table (%d symbols)" % pe.symbol_count)
    check(".gnu_debuglink" in names, "a .gnu_debuglink section")
    link = next(raw for name, _, _, raw in pe.sections if name == ".gnu_debuglink")
    target = pe.data[link:pe.data.index(b"\0", link)].decode()
    debug_file = os.path.join(os.path.dirname(path), target)
    check(os.path.isfile(debug_file), "the debug file %s beside it" % target)
    debug_sections = [name for name, _, _, _ in Pe(debug_file).sections]
    check(any(name.startswith(".debug") for name in debug_sections),
          "%s holds the debug sections" % target)


def check_signed(pe):
    address, size = pe.directories[4] if len(pe.directories) > 4 else (0, 0)
    # The security directory gives a file offset, not an address: the signature lies outside the image.
    check(size > 8 and address + size <= len(pe.data), "an Authenticode signature (%d bytes)" % size)
    length, revision, kind = struct.unpack_from("<IHH", pe.data, address)
    check(kind == 2 and revision == 0x200, "a PKCS#7 certificate (revision %#x, type %d)" % (revision, kind))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file")
    kind = parser.add_mutually_exclusive_group(required=True)
    kind.add_argument("--gui", action="store_true")
    kind.add_argument("--console", action="store_true")
    kind.add_argument("--dll", action="store_true")
    parser.add_argument("--own-dll", action="append", default=[])
    parser.add_argument("--resources", action="store_true")
    parser.add_argument("--lean", action="store_true")
    parser.add_argument("--signed", action="store_true")
    args = parser.parse_args(argv)

    print("pecheck: %s" % args.file)
    try:
        pe = Pe(args.file)
        check(pe.machine == 0x8664, "x86-64, PE32+")
        if args.dll:
            check(bool(pe.characteristics & IMAGE_FILE_DLL), "a DLL")
        else:
            check(not pe.characteristics & IMAGE_FILE_DLL, "a program")
            wanted = SUBSYSTEM_GUI if args.gui else SUBSYSTEM_CONSOLE
            check(pe.subsystem == wanted, "subsystem %s (%d)" % ("Windows GUI" if args.gui else "console", pe.subsystem))
        allowed = WINDOWS_DLLS | {name.lower() for name in args.own_dll}
        imports = pe.imports()
        foreign = [name for name in imports if name.lower() not in allowed]
        check(not foreign, "imports only Windows' own DLLs%s: %s" % (
            " and " + ", ".join(args.own_dll) if args.own_dll else "", ", ".join(foreign or imports)))
        for name in args.own_dll:
            check(name.lower() in (i.lower() for i in imports), "imports %s" % name)
        if args.resources:
            check_resources(pe)
        if args.lean:
            check_lean(pe, args.file)
        if args.signed:
            check_signed(pe)
    except (PeError, struct.error, ValueError) as error:
        check(False, "readable PE file: %s" % error)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
