// Writers of a result tree to a stream as XML, JSON or name=value text.
// Each writes while it walks the tree: nothing but the stream's buffer is
// held beside the tree.
//
// JSON: the document is one object {"NAME": VALUE} for the root element.
// An element without attributes and children has its text as VALUE (a
// string, "" when empty). Any other element is an object: each attribute
// as "@name": "value", its text (when not empty) as "#text": "...", and
// its children by name in the order of first appearance: a name that
// occurs once gives that child's VALUE, a name that occurs more than once
// an array of the VALUEs in document order. Every value is a string.
//
// Text: one line per leaf element, "PATH=text", and one per attribute,
// "PATH/@name=value". PATH is the element names from the root joined by
// "/"; a name that occurs more than once among its siblings gets its
// place, counted from 0, in brackets ("volumes/volume-info[1]/name").
// The text of an element that has children is written as "PATH/#text".
// In values a backslash is written "\\", a line feed "\n", a carriage
// return "\r" and a tab "\t", so that every entry is one line.
#ifndef QN_INVOKE_OUTPUT_H
#define QN_INVOKE_OUTPUT_H

#include <cstdio>

#include "options.h"
#include "quilan/quilan.h"

namespace invoke {

// Writes e in the format to out, ending with a line feed; false when the
// walk failed (memory) or the stream reported an error.
bool write_result(FILE *out, const qn_elem_t *e, output_format format);

// Attribute values are kept XML-escaped in the tree: the plain text.
std::string unescape_attr(const char *value);

}  // namespace invoke

#endif
