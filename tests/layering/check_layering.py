#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Checks the include graph of src/.

Folders are layered: ALLOWED says which folders each folder may include
besides itself; the platform layer and the logger are reachable from
everywhere. Inside a folder, and across folders, no component (a header and
its source file, "run/key.h" + "run/key.cc") may reach itself through
includes: a cycle means some include runs backwards. A header without a
source file of its own (a folder's private "internal.h") is not a component:
including it counts as including what it includes.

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

# The allowed edges between folders, downward only:
# cmd -> run -> {issuer, config}; issuer -> engine -> x509 -> auth -> pemutil.
ALLOWED = {
    "cmd": {"run", "config", "engine"},
    "run": {"issuer", "config", "engine", "x509", "auth"},
    "issuer": {"issuer/acme", "engine", "x509", "auth"},
    "issuer/acme": {"engine", "x509", "auth"},
    "engine": {"engine/opensslutil", "x509", "auth"},
    "engine/opensslutil": {"x509", "auth"},
    "x509": {"auth"},
    "config": set(),
    "auth": {"auth/pemutil"},
    "auth/pemutil": set(),
    "log": set(),
    "platform": set(),
}
# Reachable from every folder.
BASE = {"platform", "log"}
# The logger itself may use only the platform layer.
BASE_ONLY = {"log": {"platform"}, "platform": set()}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def folder(path):
    return os.path.dirname(path)


def component(path):
    return os.path.splitext(path)[0]


def includes(src, rel):
    with open(os.path.join(src, rel), encoding="utf-8") as f:
        return INCLUDE.findall(f.read())


def sources(src):
    for root, _, files in os.walk(src):
        for name in sorted(files):
            if name.endswith((".h", ".cc")):
                yield os.path.relpath(os.path.join(root, name), src)


def find_cycle(edges):
    """A list of components that form a cycle, or None."""
    state = {}
    for start in sorted(edges):
        if start in state:
            continue
        stack = [(start, iter(sorted(edges.get(start, ()))))]
        path = [start]
        state[start] = 1
        while stack:
            node, it = stack[-1]
            nxt = next(it, None)
            if nxt is None:
                state[node] = 2
                stack.pop()
                path.pop()
                continue
            if state.get(nxt) == 1:
                return path[path.index(nxt):] + [nxt]
            if nxt not in state:
                state[nxt] = 1
                stack.append((nxt, iter(sorted(edges.get(nxt, ())))))
                path.append(nxt)
    return None


def check(src, public=()):
    """Returns the list of offending edges as text lines."""
    bad = []
    files = sorted(sources(src))
    has_source = {component(rel) for rel in files if rel.endswith(".cc")}
    direct = {}
    for rel in files:
        here = folder(rel)
        direct[rel] = [inc for inc in includes(src, rel) if "/" in inc]
        if here not in ALLOWED:
            bad.append(f"{rel}: folder {here or '.'} is not in the layering")
            continue
        for inc in direct[rel]:
            there = folder(inc)
            if there == here or there in ALLOWED[here]:
                continue
            if there in BASE and there in BASE_ONLY.get(here, BASE):
                continue
            bad.append(f"{rel}: includes {inc} ({here} -> {there} is not allowed)")

    def reached(inc, seen):
        # What including `inc` amounts to: itself, or through a header without
        # a source file, what that header includes.
        if component(inc) in has_source or inc in seen:
            return {component(inc)} if component(inc) in has_source else set()
        seen.add(inc)
        out = set()
        for nested in direct.get(inc, ()):
            out |= reached(nested, seen)
        return out

    edges = {}
    for rel in files:
        if component(rel) not in has_source:
            continue
        for inc in direct[rel]:
            for target in reached(inc, set()):
                if target != component(rel):
                    edges.setdefault(component(rel), set()).add(target)
    cycle = find_cycle(edges)
    if cycle:
        for node in cycle[:-1]:
            bad.append(f"{node}: in an include cycle " + " -> ".join(cycle))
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
        "x509/template.h": '#include "platform/error.h"\n',
        "engine/opensslutil/config.h": '#include "x509/template.h"\n#include "auth/cert.h"\n',
        "issuer/issuer.h": '#include "x509/template.h"\n',
        "run/key.h": '#include "x509/template.h"\n#include "log/log.h"\n#include "issuer/issuer.h"\n',
        "run/key.cc": '#include "run/key.h"\n#include "run/passphrase.h"\n',
        "run/passphrase.h": '#include "platform/error.h"\n',
        "run/passphrase.cc": '#include "run/passphrase.h"\n',
        "run/generator.h": '#include "platform/error.h"\n',
        "log/internal.h": '#include "log/log.h"\n',
        "log/log.cc": '#include "log/log.h"\n#include "log/internal.h"\n',
        "run/generator.cc": '#include "run/key.h"\n',
        "cmd/main.cc": '#include "run/key.h"\n#include "log/log.h"\n',
    }
    public = ["auth/cert.h", "auth/pemutil/pem.h", "platform/error.h"]
    faults = [
        ("back-edge auth -> run", "auth/cert.h", '#include "run/key.h"\n'),
        ("opensslutil -> run", "engine/opensslutil/config.h", '#include "run/key.h"\n'),
        ("run -> pemutil", "run/key.h", '#include "auth/pemutil/pem.h"\n'),
        ("log -> auth", "log/log.h", '#include "auth/cert.h"\n'),
        ("x509 reaches up", "x509/template.h", '#include "run/key.h"\n'),
        ("issuer reaches up", "issuer/issuer.h", '#include "run/key.h"\n'),
        ("engine -> issuer", "engine/opensslutil/config.h", '#include "issuer/issuer.h"\n'),
        ("backward inside a folder", "run/passphrase.cc", '#include "run/generator.h"\n'),
        ("platform -> log", "platform/error.h", '#include "log/log.h"\n'),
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
            elif path is not None and not any(line.startswith(os.path.splitext(path)[0]) for line in bad):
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
