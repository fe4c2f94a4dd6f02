// Writers of a result tree to a stream as XML, JSON or name=value text.
// Each writes while it walks the tree: nothing but the stream's buffer is
// held beside the tree, and a pass over an element's children to group
// them by name.
//
// The JSON and text forms depend only on the names and the structure of
// the document, never on how many children share a name, so that a reader
// takes the same path to a value in a reply of no, one or many items.
//
// JSON: the document is {"ROOT": VALUE}. The VALUE of every element is an
// object holding each attribute as "@name": "value"; its text as
// "#text": "..." when it has text, and as "#text": "" when it has neither
// text nor children; and, for each name of its children in the order of
// first appearance, an array of those children's VALUEs in document order
// (an array also for a single child). Every scalar is a string. So
// <volumes/> is {"#text": ""}, and .results.volumes[0]["volume-info"][]?
// walks the items of a volume list of any length.
//
// Text: one line "PATH=text" per element without children and one line
// "PATH/@name=value" per attribute. PATH joins the names from the root's
// children down with "/", each name followed by its place among its
// siblings of that name, counted from 0: "volumes[0]/volume-info[1]/name[0]".
// The text of an element with children is written as "PATH/#text=text".
// The root's own path is empty: its attributes are "@name=value" and its
// text "#text=text". In values a backslash is written "\\", a line feed
// "\n", a carriage return "\r" and a tab "\t", so that every entry is one
// line.
#ifndef QN_INVOKE_OUTPUT_H
#define QN_INVOKE_OUTPUT_H

#include <cstdio>
#include <string>

#include "options.h"
#include "quilan/quilan.h"

namespace invoke {

// Writes e in the format to out, ending with a line feed; JSON indented
// when pretty, else on one line. False when the walk failed (memory) or
// the stream reported an error.
bool write_result(FILE *out, const qn_elem_t *e, output_format format, bool pretty);

// Attribute values are kept XML-escaped in the tree: the plain text.
std::string unescape_attr(const char *value);

}  // namespace invoke

#endif
