#!/usr/bin/env python3
"""Makes the source of a cut-down ICU data package.

ICU's static data library holds one object whose read-only section is the
whole common data package (converters for hundreds of code pages, collation,
character names...). The programs use a few items of it; this keeps those,
with the host's icupkg of the same ICU version, and writes a C file whose
assembly defines the package's symbol over the smaller package. Linked ahead of
ICU's libraries, it replaces their data library.
"""

import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile


def run(*args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, text=True,
                          **kwargs).stdout


def read_items(path):
    items = []
    with open(path, encoding='utf-8') as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith('#'):
                items.append(line)
    return items


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--ar', required=True)
    parser.add_argument('--objcopy', required=True)
    parser.add_argument('--nm', required=True)
    parser.add_argument('--icupkg', required=True)
    parser.add_argument('--library', required=True, help="ICU's libsicudt.a")
    parser.add_argument('--items', required=True)
    parser.add_argument('--out-dat', required=True)
    parser.add_argument('--out-source', required=True)
    args = parser.parse_args()

    keep = read_items(args.items)
    with tempfile.TemporaryDirectory() as work:
        members = run(args.ar, 't', args.library).split()
        objects = [m for m in members if re.fullmatch(r'icudt\d+[lbe]_dat\.o',
                                                        m)]
        if len(objects) != 1:
            sys.exit(f'expected one data object in {args.library}: {members}')
        obj = objects[0]
        run(args.ar, 'x', os.path.abspath(args.library), obj, cwd=work)
        symbols = re.findall(r'\b[DR] (icudt\d+_dat)$',
                             run(args.nm, os.path.join(work, obj)), re.M)
        if len(symbols) != 1:
            sys.exit(f'expected one data symbol in {obj}')
        # icupkg checks that the file is named after the package.
        dat = os.path.join(work, obj[:-len('_dat.o')] + '.dat')
        run(args.objcopy, '-O', 'binary', '--only-section=.rodata',
            os.path.join(work, obj), dat)
        listed = run(args.icupkg, '-l', dat).split()
        missing = [item for item in keep if item not in listed]
        if missing:
            sys.exit(f'not in the ICU data: {missing}')
        drop = [item for item in listed if item not in keep]
        drop_list = os.path.join(work, 'drop.txt')
        with open(drop_list, 'w', encoding='utf-8') as f:
            f.write(''.join(item + '\n' for item in drop))
        # icupkg refuses to leave an item whose dependency it removes.
        run(args.icupkg, '-r', drop_list, dat)
        shutil.copyfile(dat, args.out_dat + '.new')
        os.replace(args.out_dat + '.new', args.out_dat)

    with open(args.out_dat, 'rb') as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    # The digest makes the source change with the data: the compiler cache
    # keys an object by its source and headers, not by what .incbin reads.
    with open(args.out_source, 'w', encoding='utf-8') as f:
        f.write(f'// ICU data package, SHA-256 {digest}\n'
                '__asm__(\n'
                '    ".section .rdata,\\"dr\\"\\n"\n'
                f'    ".globl {symbols[0]}\\n"\n'
                '    ".p2align 4\\n"\n'
                f'    "{symbols[0]}:\\n"\n'
                f'    ".incbin \\"{os.path.abspath(args.out_dat)}\\"\\n");\n')


if __name__ == '__main__':
    main()
