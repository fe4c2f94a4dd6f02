#!/usr/bin/env python3
"""Doxygen input filter for the public headers.

The headers are written with plain comments; this filter turns them into
documentation as Doxygen reads them, so the headers stay plain C99 (and C++
for quilan.hpp) that reads well without any markup:

- the first comment of a file documents the file;
- a comment on its own line directly above a declaration documents that
  declaration; a comment after code on the same line documents that member
  (field, enumerator or macro);
- a ruler comment ("---- Title ----") starts a named group of members that
  runs to the next ruler or to the end of the declarations; a note directly
  below the ruler, or continuing it, becomes the group's text;
- any other comment (one followed by a blank line, one above a member that
  has its own trailing comment, one above a preprocessor line) stays a plain
  comment;
- forward declarations of outside structures ("struct _xmlParserCtxt;") are
  hidden, so that the comment above them documents the declaration below;
- the text of a comment is taken literally: characters that Doxygen would
  read as commands or tags are escaped.

Every line of the input gives exactly one line of output, so Doxygen's line
numbers are those of the header. Usage: doxygen_filter.py FILE (prints the
filtered text).
"""
import re
import sys

RULER = re.compile(r"^\s*-{2,}\s*(.*?)\s*-*\s*$")
FORWARD_DECL = re.compile(r"^\s*struct\s+\w+\s*;\s*$")
CODE_SPAN = re.compile(r"(`[^`\n]*`)")
MULTI_DECL = re.compile(r"^\s*[\w\s*]*\w\s*(,\s*\**\s*\w+\s*)+;\s*$")


def escape(text):
    """Escapes what Doxygen would take as a command, a tag or a link."""
    parts = CODE_SPAN.split(text)
    for i in range(0, len(parts), 2):
        p = parts[i]
        p = p.replace("\\", "\\\\")
        p = re.sub(r"([@&$#%])", r"\\\1", p)
        p = re.sub(r"<(?=[A-Za-z/!])", r"\\<", p)
        parts[i] = p
    return "".join(parts)


INDENTED = re.compile(r"^\s*\*  +\S")


def doc_text(body):
    """The text of a comment as documentation: escaped, and each run of
    lines indented past the text (an aligned table) kept as it is laid out."""
    lines = escape(body).split("\n")
    i = 1
    while i < len(lines):
        if INDENTED.match(lines[i]):
            j = i
            while j + 1 < len(lines) and INDENTED.match(lines[j + 1]):
                j += 1
            lines[i - 1] += " <pre>"
            lines[j] += "</pre>"
            i = j + 1
        else:
            i += 1
    return "\n".join(lines)


def line_of(text, pos):
    """Start offset and end offset (before the newline) of pos's line."""
    start = text.rfind("\n", 0, pos) + 1
    end = text.find("\n", pos)
    return start, len(text) if end < 0 else end


def next_line(text, pos):
    """Offsets of the line after the one holding pos, or None at the end."""
    _, end = line_of(text, pos)
    if end >= len(text):
        return None
    return line_of(text, end + 1)


def scan_c(text):
    """The /* */ comments of C text as (start, end) offsets, end past '*/'."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            i = j + 1
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append((i, j))
            i = j
        elif text.startswith("//", i):
            i = line_of(text, i)[1]
        else:
            i += 1
    return out


def filter_c(text):
    comments = scan_c(text)
    edits = []          # (start, end, replacement)
    hidden = set()      # line starts of forward declarations to blank
    group_open = False
    skip = set()        # comments merged into a ruler's group text
    for idx, (start, end) in enumerate(comments):
        if idx in skip:
            continue
        ls, _ = line_of(text, start)
        before = text[ls:start]
        body = text[start + 2:end - 2]
        if before.strip():
            # After code on the same line: documents that member.
            if before.lstrip().startswith("#") and not before.lstrip().startswith("#define"):
                continue
            if before.lstrip().startswith(("{", "}")):
                continue
            doc = escape(body)
            if MULTI_DECL.match(before):
                # "int major, minor; /* ... */": the text documents each name.
                indent = len(before) - len(before.lstrip())
                edits.append((ls + indent, ls + indent, "/**" + doc + "*/ "))
            edits.append((start, end, "/**<" + doc + "*/"))
            continue
        if idx == 0 and not text[:start].strip():
            edits.append((start, end, "/**" + doc_text(body) + " @file */"))
            continue
        m = RULER.match(body.split("\n", 1)[0].lstrip("*"))
        if m:
            title = m.group(1)
            rest = body.split("\n", 1)[1] if "\n" in body else ""
            close = "/** @} */ " if group_open else ""
            text_end = end
            note = ""
            # A note directly below the ruler and apart from the code below
            # it joins the group's text.
            if idx + 1 < len(comments):
                ns, ne = comments[idx + 1]
                if not text[end:ns].strip() and text[end:ns].count("\n") == 1 \
                        and is_standalone(text, ne):
                    note = text[end:ns] + " *" + escape(text[ns + 2:ne - 2])
                    text_end = ne
                    skip.add(idx + 1)
            repl = (close + "/** @name " + escape(title) + ("\n" + escape(rest) if rest else "")
                    + note + " */ /** @{ */")
            edits.append((start, text_end, repl))
            group_open = True
            continue
        if is_standalone(text, end):
            continue
        nl = next_line(text, end)
        while nl and FORWARD_DECL.match(text[nl[0]:nl[1]]):
            hidden.add(nl)
            nl = next_line(text, nl[1])
        code = text[nl[0]:nl[1]] if nl else ""
        if code.lstrip().startswith("#") and not code.lstrip().startswith("#define"):
            continue
        if has_trailing_comment(code):
            continue
        edits.append((start, end, "/**" + doc_text(body) + "*/"))
    for s, e in hidden:
        edits.append((s, e, ""))
    if group_open:
        m = re.search(r"^QN_END_DECLS", text, re.M)
        if not m:
            m = list(re.finditer(r"^#endif", text, re.M))[-1]
        edits.append((m.start(), m.start(), "/** @} */ "))
    return apply(text, edits)


def is_standalone(text, end):
    """True when the comment ending at end is followed by a blank line (or
    the end of the text) rather than by the code it describes."""
    nl = next_line(text, end)
    while nl and FORWARD_DECL.match(text[nl[0]:nl[1]]):
        nl = next_line(text, nl[1])
    return nl is None or not text[nl[0]:nl[1]].strip()


def has_trailing_comment(line):
    """True when a comment follows code on the line (outside strings)."""
    for start, _ in scan_c(line):
        return line[:start].strip() != ""
    return trailing_cpp(line) >= 0


def filter_cpp(text):
    """// comments of C++ text, with the same rules (no rulers)."""
    lines = text.split("\n")
    out = list(lines)
    i, first = 0, True
    while i < len(lines):
        line = lines[i]
        if line.lstrip().startswith("//"):
            j = i
            while j < len(lines) and lines[j].lstrip().startswith("//"):
                j += 1
            after = lines[j] if j < len(lines) else ""
            if first:
                for k in range(i, j):
                    out[k] = to_doc(lines[k], "///")
                out[j - 1] += " @file"
            elif after.strip() and not after.lstrip().startswith("#") \
                    and not has_trailing_comment(after):
                for k in range(i, j):
                    out[k] = to_doc(lines[k], "///")
            first = False
            i = j
            continue
        if line.strip():
            first = False
            k = trailing_cpp(line)
            if k >= 0 and not line.lstrip().startswith(("#", "{", "}")):
                out[i] = line[:k] + "///<" + escape(line[k + 2:])
        i += 1
    return "\n".join(out)


def to_doc(line, mark):
    k = line.index("//")
    return line[:k] + mark + escape(line[k + 2:])


def trailing_cpp(line):
    """Offset of a // comment after code on the line (outside strings), or -1."""
    i, n, q = 0, len(line), None
    while i < n:
        c = line[i]
        if q:
            if c == "\\":
                i += 1
            elif c == q:
                q = None
        elif c in "\"'":
            q = c
        elif line.startswith("//", i):
            return i if line[:i].strip() else -1
        i += 1
    return -1


def apply(text, edits):
    edits.sort()
    out, pos = [], 0
    for s, e, r in edits:
        out.append(text[pos:s])
        out.append(r)
        pos = e
    out.append(text[pos:])
    result = "".join(out)
    assert result.count("\n") == text.count("\n"), "line count changed"
    return result


def main():
    path = sys.argv[1]
    with open(path, encoding="utf-8") as f:
        text = f.read()
    sys.stdout.write(filter_cpp(text) if path.endswith((".hpp", ".cpp")) else filter_c(text))


if __name__ == "__main__":
    main()
