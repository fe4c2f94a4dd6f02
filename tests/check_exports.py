#!/usr/bin/env python3
"""Compare the exported symbols of libquilan.so (its dynamic symbols) or of
libquilan.a (its global symbols) with the QN_EXPORT declarations of the
public headers: every declared name is exported, and nothing else is."""
import re
import subprocess
import sys
from pathlib import Path

lib, incdir = sys.argv[1], Path(sys.argv[2])

declared = set()
for header in sorted(incdir.glob("*.h")):
    text = re.sub(r"/\*.*?\*/", " ", header.read_text(), flags=re.S)
    # Join each declaration that starts with QN_EXPORT up to its ';'.
    for m in re.finditer(r"\bQN_EXPORT\b([^;]*);", text):
        decl = m.group(1)
        if "(" in decl:
            # Function, or a pointer-to-function variable: take the name
            # before the first parenthesised parameter list.
            fn = re.search(r"\(\s*\*\s*(\w+)\s*\)", decl)
            name = fn.group(1) if fn else re.search(r"(\w+)\s*\(", decl).group(1)
        else:
            name = re.search(r"(\w+)\s*(\[[^\]]*\])?\s*$", decl.strip()).group(1)
        declared.add(name)

table = "-g" if lib.endswith(".a") else "-D"
out = subprocess.run(["nm", table, "--defined-only", lib], check=True,
                     capture_output=True, text=True).stdout
exported = set()
for line in out.splitlines():
    parts = line.split()
    if len(parts) >= 3 and parts[1] in "TDBRVWuiG" :
        exported.add(parts[2].split("@")[0])

missing = sorted(declared - exported)
extra = sorted(exported - declared)
for name in missing:
    print(f"declared but not exported: {name}")
for name in extra:
    print(f"exported but not declared: {name}")
print(f"{len(declared)} declared, {len(exported)} exported")
sys.exit(1 if missing or extra else 0)
