// Random trees written in both layouts are well-formed XML that libxml2
// reads back with every name, attribute value and content intact.
#include <gtest/gtest.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>

#include "quilan/elem.h"
#include "platform/support.h"

namespace {

// Characters that need escaping, white space, and multi-byte UTF-8.
const char *const kAtoms[] = {"a",
                              "Z",
                              "9",
                              " ",
                              "<",
                              ">",
                              "&",
                              "'",
                              "\"",
                              ";",
                              "#",
                              "&amp;",
                              "]]>",
                              "\xc3\xa9",
                              "\xe4\xb8\xad",
                              "\xf0\x9f\x98\x80"};

// All random choices go through one engine, so with the same standard library a seed always
// rebuilds the same tree and a failing seed can be run again.
struct tree_gen {
    std::mt19937 rng;
    explicit tree_gen(unsigned seed) : rng(seed) {}

    // Returns 0 to n - 1, so n must be at least 1.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

    std::string text(int max_atoms)
    {
        // Up to max_atoms atoms are joined, possibly none. Each atom is added whole, so a
        // multi-byte character is never split and the text stays valid UTF-8.
        std::string s;
        for (int i = pick(max_atoms + 1); i > 0; --i)
            s += kAtoms[pick(sizeof kAtoms / sizeof *kAtoms)];
        return s;
    }

    std::string name()
    {
        static const char first[] = "abcxyzABC_";
        static const char rest[] = "abcz09_-.";
        // An XML name may not begin with a digit, a hyphen or a dot, so the first character has
        // its own set. sizeof counts the terminating zero, hence the - 1. Names are 1 to 6
        // characters long.
        std::string s(1, first[pick(sizeof first - 1)]);
        for (int i = pick(6); i > 0; --i)
            s += rest[pick(sizeof rest - 1)];
        return s;
    }

    qn_elem_t *element(int depth)
    {
        qn_elem_t *e = qn_elem_new(name().c_str());
        std::set<std::string> used;
        for (int i = pick(4); i > 0; --i) {
            std::string an = name();
            // A repeated name is skipped, so that one element does not get the same attribute
            // twice.
            if (!used.insert(an).second)
                continue;
            // Attribute values are written as stored, so they are stored
            // escaped, as result reasons are; line feeds too, since parsers
            // fold raw ones into spaces.
            std::string plain = text(5);
            if (pick(3) == 0)
                plain += "\nline";
            char *escaped = enc_xml_escape_lf(plain.c_str());
            qn_attr_set(e, an.c_str(), escaped);
            std::free(escaped);
        }
        const int kind = pick(4);  // 0 none, 1 content, 2 children, 3 both
        // The drawn text may be empty, which sets empty content and is not the same as leaving it
        // unset.
        if (kind & 1)
            qn_elem_set_content(e, text(8).c_str());
        // The depth limit ends the recursion: the root has depth 0, and elements at depth 5 get no
        // children.
        if ((kind & 2) && depth < 5) {
            for (int i = 1 + pick(4); i > 0; --i)
                qn_child_add(e, element(depth + 1));
        }
        return e;
    }
};

// Text the parsed element must hold: the content, plus the indentation the
// pretty layout puts around children.
std::string expected_text(const qn_elem_t *e, int indent)
{
    // For no content and two children at indent 0 this gives a line feed, then twice 8 spaces and
    // a line feed. With content, the text comes first, and both the first line feed and the indent
    // of the end tag are left out.
    std::string s = e->contents ? e->contents : "";
    if (!e->children || indent < 0)
        return s;
    if (!e->contents)
        s += "\n";
    for (const qn_elem_t *c = e->children; c; c = c->next)
        s += std::string(static_cast<size_t>(indent + 8), ' ') + "\n";
    if (!e->contents)
        s += std::string(static_cast<size_t>(indent), ' ');
    return s;
}

// Walks the built tree and the parsed one in step. A failed ASSERT_ leaves only the current level,
// so callers further up go on.
void compare(const qn_elem_t *e, xmlNode *n, int indent, const std::string &path)
{
    ASSERT_EQ(n->type, XML_ELEMENT_NODE) << path;
    const std::string here = path + "/" + e->name;
    EXPECT_STREQ(reinterpret_cast<const char *>(n->name), e->name) << here;

    size_t attrs = 0;
    for (xmlAttr *a = n->properties; a; a = a->next, ++attrs) {
        xmlChar *v = xmlNodeListGetString(n->doc, a->children, 1);
        const char *stored = qn_attr_get(e, reinterpret_cast<const char *>(a->name));
        ASSERT_NE(stored, nullptr) << here << " @" << a->name;
        // The stored value is in escaped form while the parser returns plain text, so the stored
        // one is unescaped before comparing.
        char *plain = enc_xml_unescape(stored);
        EXPECT_STREQ(reinterpret_cast<const char *>(v), plain) << here << " @" << a->name;
        mempool_free(mempool_default(), plain);
        xmlFree(v);
    }
    // Each parsed attribute was found in the table above, so equal counts mean that none was lost.
    EXPECT_EQ(attrs, e->attr ? strtab_size(e->attr) : 0u) << here;

    std::string text;
    const qn_elem_t *child = e->children;
    for (xmlNode *c = n->children; c; c = c->next) {
        if (c->type == XML_TEXT_NODE) {
            // Child elements cut the text into several nodes, which are joined here and compared
            // as one string.
            text += reinterpret_cast<const char *>(c->content);
        } else {
            ASSERT_NE(child, nullptr) << here << ": extra element";
            // The compact layout keeps -1 on all levels; the pretty one adds 8 per level, as the
            // writer does.
            compare(child, c, indent < 0 ? -1 : indent + 8, here);
            child = child->next;
        }
    }
    EXPECT_EQ(child, nullptr) << here << ": missing element";
    EXPECT_EQ(text, expected_text(e, indent)) << here;
}

void round_trip(const qn_elem_t *tree, int indent)
{
    char *text = qn_elem_encode(tree, indent, "");
    ASSERT_NE(text, nullptr);
    // No network, no entity substitution, no DTD loading.
    xmlDoc *doc = xmlReadMemory(text, static_cast<int>(std::strlen(text)), "mem.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    ASSERT_NE(doc, nullptr) << "not well-formed:\n" << text;
    // Comparing starts at the root element, so the white space printed before and after it is not
    // checked.
    compare(tree, xmlDocGetRootElement(doc), indent, "");
    xmlFreeDoc(doc);
    qn_free(text);
}

}  // namespace

TEST(ElemRoundTrip, RandomTreesSurviveBothLayouts)
{
    for (unsigned seed = 1; seed <= 200; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        tree_gen gen(seed);
        qn_elem_t *tree = gen.element(0);
        round_trip(tree, 0);
        round_trip(tree, -1);
        // With a start indent of 3 the children stand at 11, which shows that the indent is
        // carried down and does not restart at 0.
        round_trip(tree, 3);
        qn_elem_free(tree);
        // Checked after the tree is freed; the first fatal failure ends the loop, so that one
        // cause is not reported for each remaining seed.
        if (HasFatalFailure())
            return;
    }
}
