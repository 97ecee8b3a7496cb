#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Checks the include edges between the folders of src/.

Every `#include "dir/..."` names a folder (the path of the header without its
file name); an edge from one folder to another must be in ALLOWED. Includes
within one folder are always fine. The certificate template header is a leaf
that both engines read: it may include only the platform layer, and the
openssl helpers may include it.

With --public, the headers listed there (the installed ones) may include only
each other: a private header reached from an installed one would be missing
from the installed tree.

    check_layering.py SRC_DIR [--public HEADER...]
    check_layering.py --self-test
"""

import os
import re
import sys
import tempfile

ALLOWED = {
    "cmd": {"generator", "log"},
    "generator": {"generator/opensslutil", "auth", "log"},
    "generator/opensslutil": {"auth"},
    "auth": {"auth/pemutil"},
    "auth/pemutil": set(),
    "log": set(),
    "platform": set(),
}
# Everything may use the platform layer.
BASE = "platform"
# Leaf headers: the folders allowed to include them beyond ALLOWED.
LEAVES = {"generator/template.h": {"generator/opensslutil"}}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def folder(path):
    return os.path.dirname(path)


def includes(src, rel):
    with open(os.path.join(src, rel), encoding="utf-8") as f:
        return INCLUDE.findall(f.read())


def sources(src):
    for root, _, files in os.walk(src):
        for name in sorted(files):
            if name.endswith((".h", ".cc")):
                yield os.path.relpath(os.path.join(root, name), src)


def check(src, public=()):
    """Returns the list of offending edges as text lines."""
    bad = []
    for rel in sorted(sources(src)):
        here = folder(rel)
        if here not in ALLOWED:
            bad.append(f"{rel}: folder {here or '.'} is not in the layering")
            continue
        for inc in includes(src, rel):
            there = folder(inc)
            if "/" not in inc or there == here or there == BASE:
                continue
            if here in LEAVES.get(inc, ()) or there in ALLOWED[here]:
                continue
            bad.append(f"{rel}: includes {inc} ({here} -> {there} is not allowed)")
    for leaf in LEAVES:
        if not os.path.exists(os.path.join(src, leaf)):
            bad.append(f"{leaf}: leaf header missing")
            continue
        for inc in includes(src, leaf):
            if "/" in inc and folder(inc) != BASE:
                bad.append(f"{leaf}: leaf header includes {inc}")
    public = set(public)
    for header in sorted(public):
        for inc in includes(src, header):
            if "/" in inc and inc not in public:
                bad.append(f"{header}: installed header includes private {inc}")
    return bad


def self_test():
    """The checker must accept a clean tree and catch each kind of fault."""
    files = {
        "platform/error.h": "",
        "log/log.h": '#include "platform/error.h"\n',
        "auth/pemutil/pem.h": '#include "platform/error.h"\n',
        "auth/pemutil/internal.h": '#include "auth/pemutil/pem.h"\n',
        "auth/cert.h": '#include "auth/pemutil/pem.h"\n',
        "generator/template.h": '#include "platform/error.h"\n',
        "generator/opensslutil/config.h": '#include "generator/template.h"\n#include "auth/cert.h"\n',
        "generator/cert.h": '#include "generator/template.h"\n#include "log/log.h"\n',
        "cmd/main.cc": '#include "generator/cert.h"\n#include "log/log.h"\n',
    }
    public = ["auth/cert.h", "auth/pemutil/pem.h", "platform/error.h"]
    faults = [
        ("back-edge auth -> generator", "auth/cert.h", '#include "generator/cert.h"\n'),
        ("opensslutil -> generator", "generator/opensslutil/config.h", '#include "generator/cert.h"\n'),
        ("generator -> pemutil", "generator/cert.h", '#include "auth/pemutil/pem.h"\n'),
        ("log -> auth", "log/log.h", '#include "auth/cert.h"\n'),
        ("leaf reaches up", "generator/template.h", '#include "generator/cert.h"\n'),
        ("installed -> private", "auth/cert.h", '#include "auth/pemutil/internal.h"\n'),
        ("unknown folder", "tools/x.cc", ""),
    ]
    failed = False
    for name, path, extra in [("clean tree", None, None)] + faults:
        with tempfile.TemporaryDirectory() as src:
            for rel, text in files.items():
                os.makedirs(os.path.join(src, folder(rel)), exist_ok=True)
                with open(os.path.join(src, rel), "w") as f:
                    f.write(text)
            if path is not None:
                os.makedirs(os.path.join(src, folder(path)), exist_ok=True)
                with open(os.path.join(src, path), "a") as f:
                    f.write(extra)
            bad = check(src, public)
            if (path is None) != (not bad):
                print(f"self-test {name}: got {bad}")
                failed = True
            elif path is not None and not any(line.startswith(path) for line in bad):
                print(f"self-test {name}: reported elsewhere: {bad}")
                failed = True
    return 1 if failed else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) < 2:
        print(__doc__)
        return 2
    src = argv[1]
    public = []
    if len(argv) > 2:
        if argv[2] != "--public":
            print(__doc__)
            return 2
        public = argv[3:]
    bad = check(src, public)
    for line in bad:
        print(line)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
