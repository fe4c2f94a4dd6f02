// Reply SAX parser: element tree, appliance result records, nesting limit,
// parser complaints, entity safety and allocation failures.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/support.h"
#include "quilan/reply.h"
#include "quilan/xmlreader.h"
#include "reply/reply_internal.h"
#include "reply_test_util.h"

namespace {

using qn_test::elem_dump;

// A context that parsed one text with the string feeder.
struct Parsed {
    // Parsing runs to its end here, so a test sees only the final state. rc is 1 even for a
    // document that is stopped for being too deep, so failures have to be read from r->parse_error
    // and r->api_error.
    explicit Parsed(const std::string &doc) : r(xml_create())
    {
        rc = xml_parse_string(doc.c_str(), r);
    }
    // The object owns r, and with it the tree and the records. Pointers from root() and record()
    // must not be used once it is gone.
    ~Parsed() { xml_release(r); }
    // Slot 0 still holds the root after its end tag, when elemDepth is already back to -1. It is
    // null if no element was opened.
    qn_elem_t *root() const { return r->elemStack[0].elem; }
    // Finished records come in document order. The tests check the size of r->results before they
    // index it.
    xml_results *record(size_t i) const
    {
        return static_cast<xml_results *>(ptrarray_get(r->results, i));
    }
    xml_ctx *r;
    int rc;
};

TEST(ReplyParser, BuildsTreeWithOwnTextPerElement)
{
    // Text on both sides of a child is joined in the parent, so x and z around <b> give a{xz}. The
    // last case shows that values are decoded once: &amp;#38; becomes the five characters &#38;
    // and not a lone ampersand.
    struct {
        const char *doc;
        const char *tree;
    } cases[] = {
        {"<a>x<b>y</b>z</a>", "a{xz}(b{y})"},
        {"<a></a>", "a"},
        {"<a> </a>", "a{ }"},
        {"<a>\n  <b/>\n</a>", "a{\n  \n}(b)"},
        {"<a x=\"1\" y=\"&lt;&#65;\">&amp;<![CDATA[<c>]]></a>", "a[x=1 y=<A]{&<c>}"},
        {"<p:a xmlns:p=\"urn:p\"><p:b/></p:a>", "p:a[xmlns:p=urn:p](p:b)"},
        {"<a v=\"&amp;#38;&#38;&amp;\"/>", "a[v=&#38;&&]"},
    };
    for (const auto &c : cases) {
        Parsed p(c.doc);
        SCOPED_TRACE(c.doc);
        EXPECT_EQ(p.rc, 1);
        EXPECT_EQ(elem_dump(p.root()), c.tree);
        EXPECT_EQ(p.r->parse_error, nullptr);
        EXPECT_EQ(p.r->api_error, 0);
        // The depth is the index of the innermost open element, so -1 means that each start tag
        // met its end tag.
        EXPECT_EQ(p.r->elemDepth, -1);
        EXPECT_EQ(p.r->pcdata, nullptr);
        // Only slot 0 may keep an element after the parse. A child left in slot 1 would be a
        // second pointer into the root's tree.
        EXPECT_EQ(p.r->elemStack[1].elem, nullptr);
    }
}

TEST(ReplyParser, ResultsStatusAndReason)
{
    // The comparison is exact and minds case: "passed" gives 0, while "PASSED" and an empty status
    // give -1. A missing status also gives 0, as the "why" case shows.
    struct {
        const char *doc;
        int status;
        const char *reason;
    } cases[] = {
        {"<results status=\"passed\"/>", 0, nullptr},
        {"<results status=\"failed\"/>", -1, nullptr},
        {"<results status=\"PASSED\"/>", -1, nullptr},
        {"<results status=\"\"/>", -1, nullptr},
        {"<results reason=\"why\"/>", 0, "why"},
        {"<results reason=\"no &amp; way\" status=\"failed\"/>", -1, "no & way"},
    };
    for (const auto &c : cases) {
        Parsed p(c.doc);
        SCOPED_TRACE(c.doc);
        // This must stop the test on a wrong count, as the lines below dereference record 0.
        ASSERT_EQ(ptrarray_size(p.r->results), 1u);
        EXPECT_EQ(p.record(0)->status, c.status);
        if (c.reason)
            EXPECT_STREQ(p.record(0)->reason, c.reason);
        else
            EXPECT_EQ(p.record(0)->reason, nullptr);
    }
}

TEST(ReplyParser, ApplianceRecordsFromFilesItemsAndValues)
{
    // The first results element covers the ways a record is filled: files with the name first,
    // second and beside text, two items, and a value that is not outermost. The second must start
    // from a clean record.
    Parsed p("<jv><results status=\"passed\">"
             "<file name=\"f1\"/><file size=\"2\" name=\"f2\"/><file name=\"f3\">t</file>"
             "<item><attrs name=\"cpu\">42</attrs><attrs name=\"mem\"></attrs></item>"
             "<item><attrs name=\"cpu\">7</attrs><attrs name=\"cpu\">8</attrs></item>"
             "<value>nested</value></results>"
             "<results status=\"failed\" reason=\"r2\"/></jv>");
    ASSERT_EQ(p.r->parse_error, nullptr);
    ASSERT_EQ(ptrarray_size(p.r->results), 2u);
    xml_results *first = p.record(0);
    EXPECT_EQ(first->status, 0);
    // The file whose name is not its first attribute adds nothing.
    ASSERT_EQ(ptrarray_size(first->flist), 2u);
    EXPECT_STREQ(static_cast<char *>(ptrarray_get(first->flist, 0)), "f1");
    EXPECT_STREQ(static_cast<char *>(ptrarray_get(first->flist, 1)), "f3");
    // There is one table for each item, not one for each attrs element, so the four attrs give two
    // tables.
    ASSERT_EQ(ptrarray_size(first->attrs), 2u);
    auto *t1 = static_cast<strtab_t *>(ptrarray_get(first->attrs, 0));
    auto *t2 = static_cast<strtab_t *>(ptrarray_get(first->attrs, 1));
    EXPECT_STREQ(strtab_get(t1, "cpu"), "42");
    // An attrs element without text adds no entry at all, which is why the table's size is 1 and
    // not 2.
    EXPECT_EQ(strtab_get(t1, "mem"), nullptr);
    EXPECT_EQ(strtab_size(t1), 1u);
    // The second item names "cpu" twice, with 7 and then 8. The later value wins.
    EXPECT_STREQ(strtab_get(t2, "cpu"), "8");
    EXPECT_EQ(strtab_size(first->attributes), 0u);
    EXPECT_EQ(first->name, nullptr);
    // A nested value is read from the tree, not the record.
    EXPECT_EQ(first->value, nullptr);
    EXPECT_EQ(elem_dump(qn_elem_child(qn_elem_child(p.root(), "results"), "value")),
              "value{nested}");
    EXPECT_EQ(p.record(1)->status, -1);
    EXPECT_STREQ(p.record(1)->reason, "r2");
    // The pending record left after both results elements lists no files, so f1 and f3 went away
    // with the first record.
    EXPECT_EQ(ptrarray_size(p.r->current->flist), 0u);
}

TEST(ReplyParser, OutermostValueAndDetailFillThePendingRecord)
{
    // With no results element around it, the value is the root itself. Its text then goes both to
    // the pending record and to the tree.
    Parsed v("<value>v 1</value>");
    EXPECT_STREQ(v.r->current->value, "v 1");
    EXPECT_EQ(elem_dump(v.root()), "value{v 1}");
    // The collected text was handed on at the end tag, so nothing is left that could leak into a
    // later element.
    EXPECT_EQ(v.r->pcdata, nullptr);
    Parsed d("<detail>broken</detail>");
    EXPECT_STREQ(d.r->current->details, "broken");
    // Only a results element completes a record. The detail text therefore waits in r->current and
    // the list stays empty.
    EXPECT_EQ(ptrarray_size(d.r->results), 0u);
}

TEST(ReplyParser, EmptyReplyLeavesContextEmpty)
{
    // An empty text is no XML document, yet it counts as a reply without content and not as a
    // parse error.
    Parsed p("");
    EXPECT_EQ(p.rc, 1);
    EXPECT_EQ(p.root(), nullptr);
    EXPECT_EQ(ptrarray_size(p.r->results), 0u);
    EXPECT_EQ(p.r->parse_error, nullptr);
    EXPECT_EQ(p.r->api_error, 0);
}

TEST(ReplyParser, MalformedAndCutOffDocumentsAreReported)
{
    Parsed bad("<a><b></a>");
    EXPECT_EQ(bad.r->api_error, JV_API_PARSE_ERROR);
    // Building a std::string from a null pointer is undefined, so a missing message has to end the
    // test here.
    ASSERT_NE(bad.r->parse_error, nullptr);
    EXPECT_NE(std::string(bad.r->parse_error).find("mismatch"), std::string::npos);

    // Elements still open belong to the root; the release frees them once.
    Parsed cut("<a><b x=\"1\"><c>text");
    EXPECT_EQ(cut.r->api_error, JV_API_PARSE_ERROR);
    EXPECT_NE(cut.r->parse_error, nullptr);
    // The word "text" does not show up in the dump, because an element cut off before its end tag
    // has not been given its contents yet.
    EXPECT_EQ(elem_dump(cut.root()), "a(b[x=1](c))");
    // Depth counts from 0: a is 0, b is 1 and c is 2, and no end tag came to lower it.
    EXPECT_EQ(cut.r->elemDepth, 2);
}

TEST(ReplyParser, ParserMessagesAccumulate)
{
    xml_ctx *r = xml_create();
    // The handlers are called directly, with no parser running, to show that the second message is
    // added after the first.
    jv_warning(r, "first %d\n", 1);
    jv_fatalError(r, "%s", "second\n");
    EXPECT_STREQ(r->parse_error, "first 1\nsecond\n");
    EXPECT_EQ(r->api_error, JV_API_PARSE_ERROR);
    // The parser's own messages replace the text and leave api_error alone.
    r->api_error = 0;
    // A fresh context has no open element, so this end tag finds nothing to pop.
    jv_endElement(r, reinterpret_cast<const xmlChar *>("x"));
    EXPECT_STREQ(r->parse_error, "Error in popping elements from stack!");
    EXPECT_EQ(r->api_error, 0);
    xml_release(r);
}

TEST(ReplyParser, NestingLimitOfTwenty)
{
    // Twenty levels use depths 0 to 19 and are still accepted.
    Parsed ok(qn_test::nested_doc(20));
    EXPECT_EQ(ok.r->parse_error, nullptr);
    EXPECT_EQ(ok.r->elemDepth, -1);

    // The 21st level stops the parse: nothing after it arrives.
    std::string deep = "<r>" + qn_test::nested_doc(20).insert(20 * 3, "<e/>") + "<after/></r>" +
                       std::string(3000, ' ');
    // Counting <r>, the twentieth <e> is level 21. The inserted <e/> stands at offset 60, after
    // twenty start tags of three characters, and would be level 22. The spaces leave plenty of
    // input to follow the stop.
    Parsed bad(deep);
    // The stop does not show in the return value, only in the message.
    EXPECT_EQ(bad.rc, 1);
    EXPECT_STREQ(bad.r->parse_error, "XML is too deeply nested!");
    // The depth stays at the last level accepted, since no end tag is handled after the stop.
    EXPECT_EQ(bad.r->elemDepth, 19);
    EXPECT_EQ(qn_elem_child(bad.root(), "after"), nullptr);
    const qn_elem_t *e = bad.root();
    int levels = 0;
    // Following the first child from the root meets <r> and nineteen <e>, so the element over the
    // limit was never linked in.
    for (; e; e = e->children)
        ++levels;
    EXPECT_EQ(levels, 20);
}

TEST(ReplyParser, PushAfterTheLimitReturnsTheStopCode)
{
    xml_ctx *r = xml_create();
    std::string doc = qn_test::nested_doc(21);
    // The first 10 bytes are three whole start tags and the "<" of the fourth. The next call must
    // go on from exactly that offset.
    xmlParserCtxtPtr p = quilan::detail::push_parser_new(&SAXHandlerStruct, r, doc.data(), 10);
    ASSERT_NE(p, nullptr);
    // The callbacks receive only r, so the context has to know its parser before the rest is fed.
    r->parserCtxt = p;
    EXPECT_EQ(xmlParseChunk(p, doc.data() + 10, static_cast<int>(doc.size() - 10), 0),
              XML_ERR_DEEP_NESTED);
    // Once stopped, the parser answers further input with the same code, so a feeder may notice
    // the stop at any later chunk.
    EXPECT_EQ(xmlParseChunk(p, "<x/>", 4, 0), XML_ERR_DEEP_NESTED);
    quilan::detail::push_parser_free(p);
    // The parser is gone, so the pointer is cleared before the context is used and released.
    r->parserCtxt = nullptr;
    EXPECT_STREQ(r->parse_error, "XML is too deeply nested!");
    xml_release(r);
}

TEST(ReplyParser, SameResultWhereverTheInputIsSplit)
{
    // The text holds what a cut can split: a character reference, entities, a CDATA section, a
    // two-byte UTF-8 character, tags and quoted values.
    const std::string doc =
        "<?xml version=\"1.0\"?>\n<jv a=\"&#233;t&amp;\"><results status=\"failed\" "
        "reason=\"r\">t&lt;1<![CDATA[ <raw> ]]>\xc3\xa9<file name=\"f\"/></results></jv>";
    Parsed whole(doc);
    ASSERT_EQ(whole.r->parse_error, nullptr);
    const std::string want = elem_dump(whole.root());
    // Cuts run from 1 to size - 1, so both parts hold at least one byte.
    for (size_t cut = 1; cut < doc.size(); ++cut) {
        xml_ctx *r = xml_create();
        xmlParserCtxtPtr p = quilan::detail::push_parser_new(&SAXHandlerStruct, r, doc.data(),
                                                             static_cast<int>(cut));
        r->parserCtxt = p;
        xmlParseChunk(p, doc.data() + cut, static_cast<int>(doc.size() - cut), 0);
        // The empty last chunk with the terminate flag tells the parser that the document is over.
        // Without it, the end of the input would not be checked.
        xmlParseChunk(p, nullptr, 0, 1);
        quilan::detail::push_parser_free(p);
        r->parserCtxt = nullptr;
        SCOPED_TRACE(cut);
        EXPECT_EQ(r->parse_error, nullptr);
        EXPECT_EQ(elem_dump(r->elemStack[0].elem), want);
        ASSERT_EQ(ptrarray_size(r->results), 1u);
        auto *rec = static_cast<xml_results *>(ptrarray_get(r->results, 0));
        EXPECT_EQ(rec->status, -1);
        EXPECT_EQ(ptrarray_size(rec->flist), 1u);
        xml_release(r);
    }
}

// Attribute names and values in the table's own order.
std::string attr_order(const qn_elem_t *e)
{
    // elem_dump sorts attributes and so hides their order. This helper keeps it, to catch a table
    // that stores the right pairs in another order.
    std::string out;
    size_t pos = 0;
    const char *value;
    // pos is the cursor of the walk and value is filled together with each key. A null element or
    // one without a table ends the loop at once and gives an empty string.
    for (const char *k; e && e->attr && (k = strtab_next_pair(e->attr, &pos, &value));)
        out += std::string(k) + "=" + value + ";";
    return out;
}

// An element's first text may go straight into its node, in room sized by
// a look at the input after the start tag; what it gets must not depend on
// whether that look was right, nor on where the input is cut.
TEST(ReplyParser, TextAndAttributesWhateverRoomTheNodeHad)
{
    const std::string long_text(700, 'w');
    const std::string long_name(240, 'n');
    // tree has sorted attributes and attrs has them as stored, which is source order: d, c, b, a
    // stays d=4;c=3;b=2;a=&#38;. In the line-end case both \r\n and a lone \r arrive as \n, as XML
    // demands.
    struct {
        std::string doc, tree, attrs;
    } cases[] = {
        {"<a>short</a>", "a{short}", ""},
        {"<a>x&amp;y&#65;&#x10000;z</a>", "a{x&yA\xf0\x90\x80\x80z}", ""},  // shorter than written
        {"<a>ab<!--c-->cdefghijklmnop</a>", "a{abcdefghijklmnop}", ""},     // outgrows its room
        {"<a>x<b>y</b>z</a>", "a{xz}(b{y})", ""},
        {"<a>\r\nx\ry</a>", "a{\nx\ny}", ""},
        {"<a>h\xc3\xa9llo</a>", "a{h\xc3\xa9llo}", ""},
        {"<a>" + long_text + "</a>", "a{" + long_text + "}", ""},
        {"<" + long_name + ">t</" + long_name + ">", long_name + "{t}",
         ""},  // a name too long for the node
        {"<a k=\"1\">t</a>", "a[k=1]{t}", "k=1;"},
        {"<a d=\"4\" c=\"3\" b=\"2\" a=\"&amp;#38;\"/>", "a[a=&#38; b=2 c=3 d=4]",
         "d=4;c=3;b=2;a=&#38;;"},
        {"<a e=\"5\" d=\"4\" c=\"3\" b=\"2\" a=\"1\"/>", "a[a=1 b=2 c=3 d=4 e=5]",
         "e=5;d=4;c=3;b=2;a=1;"},
        {"<a k=\"" + long_text + "\"/>", "a[k=" + long_text + "]", "k=" + long_text + ";"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.doc.substr(0, 60));
        // The last cut equals the size, so the whole document is also tried in one piece, followed
        // by an empty chunk.
        for (size_t cut = 1; cut <= c.doc.size(); ++cut) {
            xml_ctx *r = xml_create();
            xmlParserCtxtPtr p = quilan::detail::push_parser_new(&SAXHandlerStruct, r, c.doc.data(),
                                                                 static_cast<int>(cut));
            r->parserCtxt = p;
            xmlParseChunk(p, c.doc.data() + cut, static_cast<int>(c.doc.size() - cut), 0);
            xmlParseChunk(p, nullptr, 0, 1);
            quilan::detail::push_parser_free(p);
            r->parserCtxt = nullptr;
            SCOPED_TRACE(cut);
            EXPECT_EQ(r->parse_error, nullptr);
            EXPECT_EQ(elem_dump(r->elemStack[0].elem), c.tree);
            EXPECT_EQ(attr_order(r->elemStack[0].elem), c.attrs);
            xml_release(r);
        }
        // The direct reader must build the same tree as the split parses. Its result belongs to
        // the caller and is freed below.
        qn_elem_t *read = qn_vorn_get_elem_from_raw_xmlinput(c.doc.c_str());
        EXPECT_EQ(elem_dump(read), c.tree);
        EXPECT_EQ(attr_order(read), c.attrs);
        // A parsed element's text and attributes can still be replaced.
        ASSERT_NE(read, nullptr);
        EXPECT_TRUE(qn_elem_set_content(read, long_text.c_str()));
        // Some cases already have a "k" and others have no attributes, so this covers both
        // replacing and adding.
        EXPECT_TRUE(qn_attr_set(read, "k", "new"));
        EXPECT_STREQ(qn_attr_get(read, "k"), "new");
        EXPECT_STREQ(read->contents, long_text.c_str());
        qn_elem_free(read);
    }
    // Open elements whose text came before a child, cut off: the parked
    // texts and the tree are released once each.
    Parsed cut("<a>one<b>two<c>three");
    EXPECT_EQ(elem_dump(cut.root()), "a(b(c))");
    // Text of the innermost open element waits in r->pcdata. When a child opens, its parent's text
    // is parked in the child's slot, so "two" of b is in slot 2 and "one" of a is in slot 1.
    EXPECT_STREQ(cut.r->pcdata, "three");
    EXPECT_STREQ(cut.r->elemStack[2].pcdata, "two");
    EXPECT_STREQ(cut.r->elemStack[1].pcdata, "one");
}

TEST(ReplyParser, LongDocumentGoesThroughInPieces)
{
    std::string doc = "<r>";
    for (int i = 0; i < 300; ++i)
        doc += "<results status=\"passed\" reason=\"n" + std::to_string(i) + "\"/>";
    doc += "</r>";
    ASSERT_GT(doc.size(), 3000u);
    Parsed p(doc);
    EXPECT_EQ(p.r->parse_error, nullptr);
    ASSERT_EQ(ptrarray_size(p.r->results), 300u);
    // The last record having its own reason, after an exact count of 300, shows that no record was
    // lost or merged on the way.
    EXPECT_STREQ(p.record(299)->reason, "n299");
}

TEST(ReplyParser, EntitiesNeverExpandAndNothingExternalLoads)
{
    // The object wrote the files that the entities point to and removes them at the end of the
    // test, so a missing file cannot be why nothing was loaded.
    const qn_test::EntityAttacks attacks(::testing::TempDir());
    for (const auto &[doc, error] : attacks.cases) {
        Parsed p(doc);
        SCOPED_TRACE(doc.substr(0, 80));
        EXPECT_EQ(p.r->api_error, JV_API_PARSE_ERROR);
        ASSERT_NE(p.r->parse_error, nullptr);
        EXPECT_NE(std::string(p.r->parse_error).find(error), std::string::npos);
        // The file's text must not come out through the message either, not just stay out of the
        // tree.
        EXPECT_EQ(std::string(p.r->parse_error).find("TOPSECRET"), std::string::npos);
        const std::string tree = elem_dump(p.root());
        EXPECT_EQ(tree.find("TOPSECRET"), std::string::npos);
        // "lol" is the innermost text of the nested entity set, so finding it would mean that at
        // least one chain was expanded.
        EXPECT_EQ(tree.find("lol"), std::string::npos);
    }
    // An external DTD named without being used is simply not fetched.
    Parsed plain(qn_test::kExternalDtdDoc);
    EXPECT_EQ(plain.r->parse_error, nullptr);
    EXPECT_EQ(elem_dump(plain.root()), "r{a}");
}

TEST(ReplyParser, ContextsParseOnSeveralThreadsAtOnce)
{
    // Library-wide setup runs once, before any thread starts to parse.
    xml_global_init();
    const std::string doc = "<jv><results status=\"passed\" reason=\"r\"><value>v</value>"
                            "</results>" +
                            std::string(3000, ' ') + "</jv>";
    // The temporary lives until the end of the full expression, so the tree still exists while
    // elem_dump reads it.
    const std::string want = elem_dump(Parsed(doc).root());
    // Each thread writes only its own slot, so the counters need no lock.
    std::vector<int> good(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value, since the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                Parsed p(doc);
                qn_elem_t *e = qn_vorn_get_elem_from_raw_xmlinput(doc.c_str());
                // A round adds 1 only if both trees match and there is one record, so 100 means
                // that no round went wrong.
                good[t] += elem_dump(p.root()) == want && elem_dump(e) == want &&
                           ptrarray_size(p.r->results) == 1;
                qn_elem_free(e);
            }
        });
    }
    // The counters may be read only after all threads have been joined.
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(good, std::vector<int>(4, 100));
}

TEST(ReplyParser, AllocationFailuresAreReportedNeverLost)
{
    const char *doc = "<jv><results status=\"failed\" reason=\"r\"><file name=\"f\"/>"
                      "<item><attrs name=\"k\">v</attrs></item>t</results></jv>";
    // One clean run, from creating the context to its release, counts the allocations. The loop
    // below then makes each of them fail in turn.
    long before = mempool_alloc_count();
    {
        Parsed p(doc);
    }
    const long allocs = mempool_alloc_count() - before;
    Parsed good(doc);
    const std::string want = elem_dump(good.root());
    for (long n = 1; n <= allocs; ++n) {
        SCOPED_TRACE(n);
        mempool_fail_at(n);
        xml_ctx *r = xml_create();
        // The failure hit the creation itself. There is nothing to release, but the failure
        // setting must still be switched off.
        if (!r) {
            mempool_fail_at(0);
            continue;
        }
        EXPECT_EQ(xml_parse_string(doc, r), 1);
        // Failures end here, before the checks, so that they cover the parse alone.
        mempool_fail_at(0);
        // The rule under test is that a run either reports an error or is complete. Without a
        // message, the tree, the reason, the file and the item must all be there.
        if (!r->parse_error) {
            EXPECT_EQ(elem_dump(r->elemStack[0].elem), want);
            ASSERT_EQ(ptrarray_size(r->results), 1u);
            auto *rec = static_cast<xml_results *>(ptrarray_get(r->results, 0));
            EXPECT_STREQ(rec->reason, "r");
            EXPECT_EQ(ptrarray_size(rec->flist), 1u);
            EXPECT_EQ(ptrarray_size(rec->attrs), 1u);
        }
        xml_release(r);
    }
}

}  // namespace
