// Helpers of the reply-parser and XML-reader tests.
#ifndef QN_TESTS_REPLY_TEST_UTIL_H
#define QN_TESTS_REPLY_TEST_UTIL_H

#include <libxml/xmlmemory.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "quilan/elem.h"

namespace qn_test {

// Compact text of a tree for comparisons: name[a=1 b=2]{content}(kids,...).
// Attributes are sorted; a null content shows no braces.
inline std::string elem_dump(const qn_elem_t *e)
{
    if (!e)
        return "<null>";
    std::string out = e->name ? e->name : "";
    if (e->attr) {
        std::vector<std::string> attrs;
        for (const char *k = strtab_first(e->attr); k; k = strtab_next(e->attr))
            attrs.push_back(std::string(k) + "=" + strtab_get(e->attr, k));
        std::sort(attrs.begin(), attrs.end());
        out += "[";
        for (size_t i = 0; i < attrs.size(); ++i)
            out += (i ? " " : "") + attrs[i];
        out += "]";
    }
    if (e->contents)
        out += std::string("{") + e->contents + "}";
    if (e->children) {
        out += "(";
        for (const qn_elem_t *c = e->children; c; c = c->next)
            out += elem_dump(c) + (c->next ? "," : "");
        out += ")";
    }
    return out;
}

// A document nested `depth` levels deep: <e><e>...</e></e>.
inline std::string nested_doc(int depth)
{
    std::string s;
    for (int i = 0; i < depth; ++i)
        s += "<e>";
    for (int i = 0; i < depth; ++i)
        s += "</e>";
    return s;
}

// Documents that try entity tricks: an external file entity, an external
// DTD over the network, and an exponential entity set.
inline std::string xxe_doc(const std::string &path)
{
    return "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + path +
           "\">]><r>&x;</r>";
}
inline const char *kExternalDtdDoc =
    "<?xml version=\"1.0\"?><!DOCTYPE r SYSTEM \"http://127.0.0.1:9/x.dtd\"><r>a</r>";
inline std::string laughs_doc()
{
    std::string s = "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY l0 \"lol\">";
    for (int i = 1; i < 10; ++i) {
        s += "<!ENTITY l" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j)
            s += "&l" + std::to_string(i - 1) + ";";
        s += "\">";
    }
    return s + "]><r a=\"&l9;\">&l9;</r>";
}

// The entity attacks both readers must refuse, with the text each refusal
// gives: a file entity, an external DTD and an external parameter entity
// defining an entity, and the exponential set. The files they would read
// (holding "TOPSECRET") exist while the object lives.
struct EntityAttacks {
    struct Case {
        std::string doc;
        const char *error;
    };
    std::string secret, dtd;
    std::vector<Case> cases;

    explicit EntityAttacks(const std::string &dir)
        : secret(dir + "/entity_secret.txt"), dtd(dir + "/entity_ext.dtd")
    {
        std::ofstream(secret) << "TOPSECRET";
        std::ofstream(dtd) << "<!ENTITY e \"TOPSECRET\">";
        cases = {
            {xxe_doc(secret), "Entity 'x' not defined"},
            {"<?xml version=\"1.0\"?><!DOCTYPE r SYSTEM \"file://" + dtd + "\"><r>&e;</r>",
             "Entity 'e' not defined"},
            {"<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY % p SYSTEM \"file://" + dtd +
                 "\"> %p;]><r>&e;</r>",
             "%p; not found"},
            {laughs_doc(), "Entity 'l9' not defined"},
        };
    }
    ~EntityAttacks()
    {
        std::remove(secret.c_str());
        std::remove(dtd.c_str());
    }
};

// While alive, every allocation of the XML library fails (its frees still
// work), so that no parser can be made.
class XmlLibraryOutOfMemory {
public:
    XmlLibraryOutOfMemory()
    {
        xmlMemGet(&free_, &malloc_, &realloc_, &strdup_);
        xmlMemSetup(std::free, fail_malloc, fail_realloc, fail_strdup);
    }
    ~XmlLibraryOutOfMemory() { xmlMemSetup(free_, malloc_, realloc_, strdup_); }
    XmlLibraryOutOfMemory(const XmlLibraryOutOfMemory &) = delete;
    XmlLibraryOutOfMemory &operator=(const XmlLibraryOutOfMemory &) = delete;

private:
    static void *fail_malloc(size_t) { return nullptr; }
    static void *fail_realloc(void *, size_t) { return nullptr; }
    static char *fail_strdup(const char *) { return nullptr; }
    xmlFreeFunc free_;
    xmlMallocFunc malloc_;
    xmlReallocFunc realloc_;
    xmlStrdupFunc strdup_;
};

}  // namespace qn_test

#endif
