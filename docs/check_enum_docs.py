#!/usr/bin/env python3
"""Fails when an enumeration value of the API reference has no text.

Doxygen's WARN_IF_UNDOCUMENTED covers functions, types, macros, variables
and fields but not the values of an enumeration; this reads the XML output
of the same run (GENERATE_XML in docs/Doxyfile) and lists every value
without a description, in the form of Doxygen's own warnings.
Usage: check_enum_docs.py XML_DIR
"""
import glob
import os
import sys
import xml.etree.ElementTree as ET


def has_text(node):
    if node is None:
        return False
    return "".join(node.itertext()).strip() != ""


def main():
    xml_dir = sys.argv[1]
    files = glob.glob(os.path.join(xml_dir, "*.xml"))
    if not any(os.path.basename(f) == "index.xml" for f in files):
        print(f"check_enum_docs: no Doxygen XML in {xml_dir}", file=sys.stderr)
        return 2
    missing = set()
    values = 0
    for path in files:
        root = ET.parse(path).getroot()
        for enum in root.iter("memberdef"):
            if enum.get("kind") != "enum":
                continue
            loc = enum.find("location")
            where = f"{loc.get('file')}:{loc.get('line')}" if loc is not None else "?"
            for value in enum.findall("enumvalue"):
                values += 1
                if not (has_text(value.find("briefdescription"))
                        or has_text(value.find("detaileddescription"))):
                    name = value.findtext("name")
                    missing.add(f"{where}: error: enumeration value {name} is not documented.")
    for line in sorted(missing):
        print(line, file=sys.stderr)
    if values == 0:
        print("check_enum_docs: no enumeration values found", file=sys.stderr)
        return 2
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
