"""What each module of a Windows wheel needs from other DLLs when it loads,
read from the modules' import tables; fails when a module needs anything
beyond what the interpreter itself brings: python312.dll, the system's
KERNEL32.dll and Universal C Runtime (api-ms-win-crt-*), and the compiler
runtime python.org's installer ships (vcruntime140.dll, vcruntime140_1.dll).

    python imports.py WHEEL [--functions]
"""

import fnmatch
import struct
import sys
import zipfile

ALLOWED = ("python312.dll", "kernel32.dll", "vcruntime140.dll", "vcruntime140_1.dll",
           "api-ms-win-crt-*.dll")


def _c_string(data, offset):
    return data[offset:data.index(b"\0", offset)].decode("ascii")


def import_table(data):
    """{dll name: [function names (or #ordinals)]} of a 64-bit PE image."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE image")
    sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    optional = pe + 24
    if struct.unpack_from("<H", data, optional)[0] != 0x20B:
        raise ValueError("not a 64-bit image")
    import_rva = struct.unpack_from("<I", data, optional + 112 + 8)[0]
    table = [struct.unpack_from("<8x4I", data, optional + optional_size + 40 * i) for i in range(sections)]

    def offset(rva):
        for size, address, _, raw in table:
            if address <= rva < address + size:
                return rva - address + raw
        raise ValueError(f"address {rva:#x} lies in no section")

    imports = {}
    entry = offset(import_rva)
    while True:
        lookup, _, _, name, bound = struct.unpack_from("<5I", data, entry)
        if name == 0:
            return imports
        functions = imports.setdefault(_c_string(data, offset(name)), [])
        thunk = offset(lookup or bound)
        while (value := struct.unpack_from("<Q", data, thunk)[0]) != 0:
            functions.append(f"#{value & 0xFFFF}" if value >> 63 else _c_string(data, offset(value & 0x7FFFFFFF) + 2))
            thunk += 8
        entry += 20


def foreign(dll):
    return not any(fnmatch.fnmatch(dll.lower(), pattern) for pattern in ALLOWED)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    failed = False
    with zipfile.ZipFile(sys.argv[1]) as wheel:
        for name in sorted(n for n in wheel.namelist() if n.endswith(".pyd")):
            imports = import_table(wheel.read(name))
            print(f"{name}: {' '.join(imports)}")
            for dll, functions in imports.items():
                if foreign(dll):
                    failed = True
                    print(f"  needs {dll}, which the interpreter does not bring: {' '.join(functions)}")
                elif "--functions" in sys.argv:
                    print(f"  {dll}: {' '.join(functions)}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
