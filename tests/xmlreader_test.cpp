// XML reader: trees from documents in memory, CDATA handling, nesting
// limit, refusals, entity safety and allocation failures.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/support.h"
#include "quilan/reply.h"
#include "quilan/xmlreader.h"
#include "reply_test_util.h"

namespace {

using qn_test::elem_dump;

// Largest block the cut reader hands out.
int g_block = 0;

// Passes the parser's own size through unless it exceeds g_block, so the document arrives in small
// pieces. g_block is read on each call and must be set before the parse starts.
int cut_reader(void *input, char *buf, int size)
{
    return qn_xml_string_reader(input, buf, size < g_block ? size : g_block);
}

// A parse context after reading doc, with include_cdata as given and the
// string reader cut to at most `block` bytes per call (0: not cut).
struct Read {
    // The whole parse runs in here, so include_cdata and g_block are set before
    // qn_xml_read_and_parse. A block of 0 picks the plain reader; through cut_reader it would hand
    // out nothing.
    Read(const std::string &doc, int include_cdata, int block = 0)
    {
        input = qn_xml_string_context_new(doc.c_str());
        ctx = qn_xml_create();
        ctx->include_cdata = include_cdata;
        g_block = block;
        qn_xml_read_and_parse(ctx, -1, block ? cut_reader : qn_xml_string_reader, input);
    }
    // The tests free neither the tree nor parse_error; they read both only while the Read that
    // holds the context is alive.
    ~Read()
    {
        qn_xml_release(ctx);
        qn_xml_string_context_free(input);
    }
    // Slot 0 of the stack still holds the root after the parse has closed it. After a refused
    // document it can hold the part built before the error.
    std::string tree() const { return elem_dump(ctx->elemStack[0].elem); }
    qn_xml_string_context_t *input;
    qn_xml_ctx_t *ctx;
};

// Goes through the one-call reader, which returns null where a Read would still show parse_error
// and a partial tree. That null shows up as "<null>" in the dump.
std::string raw_tree(const std::string &doc)
{
    qn_elem_t *root = qn_vorn_get_elem_from_raw_xmlinput(doc.c_str());
    std::string out = root ? elem_dump(root) : "<null>";
    qn_elem_free(root);
    return out;
}

TEST(XmlReader, TreesFromDocuments)
{
    // The dump reads name[attributes]{text}(children). Text on both sides of a child is joined, so
    // x and z around b give {xz}, and the attributes k, j come out as j, k.
    struct {
        std::string doc;
        std::string tree;
    } cases[] = {
        {"<a>x<b>y</b>z</a>", "a{xz}(b{y})"},
        {"<a></a>", "a"},
        {"<a> </a>", "a{ }"},
        {"<r>\n    <a>1</a>\n    <b/>\n</r>\n", "r{\n    \n    \n}(a{1},b)"},
        {"<a k=\"&lt;&#x41;&amp;\" j='2'>&gt;&#66;</a>", "a[j=2 k=<A&]{>B}"},
        {"<a><![CDATA[x<y]]></a>", "a{<![CDATA[x<y]]>}"},
        {"<a>p<![CDATA[q]]>r<![CDATA[]]><![CDATA[s]]></a>",
         "a{p<![CDATA[q]]>r<![CDATA[]]><![CDATA[s]]>}"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(raw_tree(c.doc), c.tree) << c.doc;
}

TEST(XmlReader, CdataDelimitersOnlyWhenAsked)
{
    // With include_cdata off the section becomes ordinary text, so the encoder has to escape its
    // "<" again. With it on, the delimiters stay in the text and the encoder leaves the section as
    // it was.
    Read plain("<a><![CDATA[x<y]]></a>", 0);
    EXPECT_EQ(plain.tree(), "a{x<y}");
    char *text = qn_elem_encode(plain.ctx->elemStack[0].elem, -1, "");
    EXPECT_NE(std::string(text).find("x&lt;y"), std::string::npos) << text;
    qn_free(text);

    Read kept("<a><![CDATA[x<y]]></a>", 1);
    text = qn_elem_encode(kept.ctx->elemStack[0].elem, -1, "");
    EXPECT_NE(std::string(text).find("<![CDATA[x<y]]>"), std::string::npos) << text;
    qn_free(text);
}

TEST(XmlReader, LongCdataSectionsKeptWholeInAnyBlockSize)
{
    // Both sections are longer than most of the block sizes below, so their text spans several
    // reads. The first body ends in "<" right before its closing delimiter.
    const std::string body(1500, 'c');
    const std::string doc = "<a>t<![CDATA[" + body + "<]]><![CDATA[" + body + "]]>u<b>v</b></a>";
    const std::string want = "a{t<![CDATA[" + body + "<]]><![CDATA[" + body + "]]>u}(b{v})";
    for (int block : {0, 1, 7, 300, 301, 1000}) {
        Read r(doc, 1, block);
        EXPECT_EQ(r.ctx->parse_error, nullptr);
        EXPECT_EQ(r.tree(), want) << "block " << block;
    }
    // A block that ends inside the "]]>" of a section followed by another:
    // the end shows only with the next block.
    const std::string split = "<a><![CDATA[" + std::string(300, 'c') + "]]><![CDATA[x]]></a>";
    // The arithmetic: 3 bytes of "<a>", 9 of the opening delimiter and 300 of text make 312, so a
    // block of 314 ends after "]]" and the ">" comes with the next one.
    Read r(split, 1, 314);
    EXPECT_EQ(r.ctx->parse_error, nullptr);
    EXPECT_EQ(r.tree(), "a{<![CDATA[" + std::string(300, 'c') + "]]><![CDATA[x]]>}");
}

TEST(XmlReader, CdataTextHoldingAnOpeningDelimiterIsKeptAsWritten)
{
    // The XML library hands a long section over in pieces; a piece that
    // follows the text "<![CDATA[" inside the section still continues it.
    for (int at = 280; at < 310; ++at) {
        std::string body(1200, 'c');
        // Nine characters replace nine, so the body stays 1200 long while the loop moves the inner
        // delimiter one byte at a time, from offset 280 to 309.
        body.replace(static_cast<size_t>(at), 9, "<![CDATA[");
        const std::string section = "<![CDATA[" + body + "]]>";
        for (int block : {0, 1, 7, 1000}) {
            Read r("<a>" + section + "</a>", 1, block);
            EXPECT_EQ(r.tree(), "a{" + section + "}") << "at " << at << " block " << block;
        }
    }
}

TEST(XmlReader, SameTreeForEverySmallBlockSize)
{
    // Holds a declaration, a character reference, entities and a two-byte UTF-8 letter. A block of
    // 1 splits each of them, that letter included.
    const std::string doc =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r a=\"&#233;&amp;\">\xc3\xa9t"
        "<s>x &lt; y</s><t/><u k=\"v\">w</u>z</r>";
    // The uncut parse is the reference, so it has to be free of errors before the cut ones are
    // compared with it.
    Read whole(doc, 0);
    ASSERT_EQ(whole.ctx->parse_error, nullptr);
    for (int block = 1; block < 12; ++block) {
        Read r(doc, 0, block);
        EXPECT_EQ(r.ctx->parse_error, nullptr);
        EXPECT_EQ(r.tree(), whole.tree()) << "block " << block;
    }
}

TEST(XmlReader, InputAroundTheReadBlockSize)
{
    for (size_t size : {2047u, 2048u, 2049u, 5000u}) {
        const std::string frame = "<a></a>";
        // The empty frame takes 7 bytes, so a size of 2047 leaves 2040 letters of text. The
        // content length below shows that none were lost or doubled at a block edge.
        std::string doc = "<a>" + std::string(size - frame.size(), 'x') + "</a>";
        ASSERT_EQ(doc.size(), size);
        Read r(doc, 0);
        EXPECT_EQ(r.ctx->parse_error, nullptr) << size;
        EXPECT_EQ(std::strlen(qn_elem_get_content(r.ctx->elemStack[0].elem)), size - frame.size());
    }
}

TEST(XmlReader, NestingLimitOfTwenty)
{
    Read ok(qn_test::nested_doc(20), 0);
    EXPECT_EQ(ok.ctx->parse_error, nullptr);
    // The depth is back at -1 once each opened element has been closed.
    EXPECT_EQ(ok.ctx->elemDepth, -1);

    std::string deep = "<r>" + qn_test::nested_doc(20) + "<after/></r>";
    // r is level 1 and the nineteen three-byte tags after it reach level 20, so the new element
    // goes in at offset 3 + 57 = 60.
    deep.insert(3 + 19 * 3, "<e/>");  // a 21st level inside the 20th
    Read bad(deep, 0);
    EXPECT_STREQ(bad.ctx->parse_error, "XML is too deeply nested!");
    const qn_elem_t *root = bad.ctx->elemStack[0].elem;
    ASSERT_NE(root, nullptr);
    // Nothing that follows the refused level is added, not even a sibling high up in the tree.
    EXPECT_EQ(qn_elem_child(root, "after"), nullptr);
    int levels = 0;
    // Following first children counts the levels that were kept: the tree is built up to the limit
    // and stops there.
    for (const qn_elem_t *e = root; e; e = e->children)
        ++levels;
    EXPECT_EQ(levels, 20);
    EXPECT_EQ(qn_vorn_get_elem_from_raw_xmlinput(deep.c_str()), nullptr);
}

TEST(XmlReader, RefusedDocuments)
{
    struct {
        const char *doc;
        const char *error;  // expected in parse_error; null: none (no root)
    } cases[] = {
        {"<a><b></a>", "mismatch"},
        {"<?xml version=\"1.2\"?><a/>", "Unsupported version"},  // a warning only
        {"not xml", "Document is empty"},
        {"", nullptr},
        {"   ", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.doc);
        Read r(c.doc, 0);
        // The blank document fits neither branch, as it expects no given error text but is not
        // empty. Only the one-call reader's refusal is checked for it.
        if (c.error) {
            ASSERT_NE(r.ctx->parse_error, nullptr);
            EXPECT_NE(std::string(r.ctx->parse_error).find(c.error), std::string::npos)
                << r.ctx->parse_error;
        } else if (!*c.doc) {
            EXPECT_EQ(r.ctx->parse_error, nullptr);
            EXPECT_EQ(r.ctx->elemStack[0].elem, nullptr);
        }
        // Cleared in each pass, so that an EINVAL left by the document before cannot satisfy the
        // check.
        errno = 0;
        EXPECT_EQ(qn_vorn_get_elem_from_raw_xmlinput(c.doc), nullptr);
        EXPECT_EQ(errno, EINVAL);
    }
    errno = 0;
    EXPECT_EQ(qn_vorn_get_elem_from_raw_xmlinput(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST(XmlReader, EntitiesNeverExpandAndNothingExternalLoads)
{
    const qn_test::EntityAttacks attacks(::testing::TempDir());
    for (const auto &[doc, error] : attacks.cases) {
        SCOPED_TRACE(doc.substr(0, 80));
        Read r(doc, 1);
        ASSERT_NE(r.ctx->parse_error, nullptr);
        EXPECT_NE(std::string(r.ctx->parse_error).find(error), std::string::npos);
        // The marker must be missing from the error text as well as from the tree, since a parser
        // message can quote its input.
        EXPECT_EQ(std::string(r.ctx->parse_error).find("TOPSECRET"), std::string::npos);
        EXPECT_EQ(r.tree().find("TOPSECRET"), std::string::npos);
        EXPECT_EQ(r.tree().find("lol"), std::string::npos);
        EXPECT_EQ(qn_vorn_get_elem_from_raw_xmlinput(doc.c_str()), nullptr);
    }
    // A document that merely names an external DTD is not refused; it gives its own content, r
    // with the text a.
    EXPECT_EQ(raw_tree(qn_test::kExternalDtdDoc), "r{a}");
}

TEST(XmlReader, RefusalsAndGlobalStateAreAnnouncedOnStandardError)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(qn_vorn_get_elem_from_raw_xmlinput(""), nullptr);
    EXPECT_EQ(qn_vorn_get_elem_from_raw_xmlinput("<a>"), nullptr);
    qn_xml_global_free();
    qn_xml_global_init();
    std::string err = testing::internal::GetCapturedStderr();
    // rfind with position 0 matches only at the start, so the two refusals must come first and in
    // this order: the empty document, then the unclosed one.
    EXPECT_EQ(err.rfind("No elements in API request\nParse error: ", 0), 0u) << err;
    EXPECT_NE(err.find("\nxml_global_free called\nxml_global_init called\n"), std::string::npos)
        << err;
    // Shows that the parser works again after the global state was freed and set up anew.
    EXPECT_EQ(raw_tree("<a>still parses</a>"), "a{still parses}");
}

TEST(XmlReader, NoParserCanBeMade)
{
    // Declared before the Read, so it is destroyed after it: both the parse and the release of a
    // context without a parser run while the library has no memory.
    qn_test::XmlLibraryOutOfMemory oom;
    Read r("<a/>", 0);
    EXPECT_STREQ(r.ctx->parse_error, "Unable to allocate memory for XML parser context");
    EXPECT_EQ(r.ctx->elemStack[0].elem, nullptr);
    EXPECT_EQ(r.ctx->parserCtxt, nullptr);
}

TEST(XmlReader, StringReaderHandsOutBytesThenAZero)
{
    qn_xml_string_context_t *s = qn_xml_string_context_new("abcde");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->left, 5);
    char buf[4] = {'z', 'z', 'z', 'z'};
    EXPECT_EQ(qn_xml_string_reader(s, buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    // Two of the five bytes are left, so a request for four returns 2.
    EXPECT_EQ(qn_xml_string_reader(s, buf, 4), 2);
    EXPECT_EQ(std::string(buf, 2), "de");
    EXPECT_EQ(s->sofar, 5);
    EXPECT_EQ(s->left, 0);
    EXPECT_EQ(qn_xml_string_reader(s, buf, 4), 0);
    // The read before left 'd' here, so the zero was written by the call at the end of the text.
    EXPECT_EQ(buf[0], '\0');
    qn_xml_string_context_free(s);
}

TEST(XmlReader, DebugSwitchPrintsElementEvents)
{
    // The switch is global. It goes back to 0 below, or later tests would print their element
    // events too.
    __atomic_store_n(&qn_xml_debug, 1, __ATOMIC_RELAXED);
    testing::internal::CaptureStdout();
    qn_elem_free(qn_vorn_get_elem_from_raw_xmlinput("<a><b/></a>"));
    std::string out = testing::internal::GetCapturedStdout();
    __atomic_store_n(&qn_xml_debug, 0, __ATOMIC_RELAXED);
    EXPECT_EQ(out, "QN_XML_STARTELEMENT name=a\nQN_XML_STARTELEMENT name=b\n"
                   "QN_XML_ENDELEMENT name=b\nQN_XML_ENDELEMENT name=a\n");
}

TEST(XmlReader, AllocationFailuresGiveNullOrTheWholeTree)
{
    const char *doc = "<r a=\"1\" b=\"&amp;\">t<s>u<![CDATA[v]]></s><s/></r>";
    // Made before the count is taken, so that the allocations of this parse and its dump stay out
    // of it.
    const std::string want = raw_tree(doc);
    long before = mempool_alloc_count();
    qn_elem_free(qn_vorn_get_elem_from_raw_xmlinput(doc));
    const long allocs = mempool_alloc_count() - before;
    // With a count of zero the loop below would not run and the test would pass without checking
    // anything.
    ASSERT_GT(allocs, 5);
    for (long n = 1; n <= allocs; ++n) {
        SCOPED_TRACE(n);
        errno = 0;
        mempool_fail_at(n);
        qn_elem_t *root = qn_vorn_get_elem_from_raw_xmlinput(doc);
        // Turned off before the tree is dumped and freed, so that the failure can only strike
        // inside the reader.
        mempool_fail_at(0);
        // A run may get past the failed allocation, but then the tree must be complete; a tree
        // with a part missing fails the test.
        if (root)
            EXPECT_EQ(elem_dump(root), want);
        else
            EXPECT_TRUE(errno == EINVAL || errno == ENOMEM) << errno;
        qn_elem_free(root);
    }
}

}  // namespace
