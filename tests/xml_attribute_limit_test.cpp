// The attribute limit of start tags, in both parsers (the reply parser and
// the XML reader): the scan that counts attributes as bytes are pushed,
// wherever the input is cut; what markup it skips; the limit's settings;
// and that a tag far past the limit costs no time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <random>
#include <string>

#include "feed_splits.h"
#include "quilan/client.h"
#include "quilan/reply.h"
#include "quilan/server.h"
#include "quilan/xmlreader.h"
#include "reply/attr_guard.h"
#include "reply/reply_internal.h"
#include "support/clock.h"

namespace {

using quilan::detail::attr_guard;

std::string refusal(int limit)
{
    return "Start tag with more than " + std::to_string(limit) + " attributes";
}

std::string many_attributes(int n)
{
    std::string doc = "<?xml version='1.0'?><quilan><results status='passed'><r";
    for (int i = 0; i < n; ++i)
        doc += " a" + std::to_string(i) + "='v'";
    return doc + "/></results></quilan>";
}

// The reply parser's error text ("" for none), the body pushed as a string.
std::string reply_error(const std::string &doc, int limit)
{
    xml_ctx *r = xml_create();
    if (!r)
        return "no context";
    r->max_attributes = limit;
    EXPECT_EQ(xml_parse_string(doc.c_str(), r), 1);
    std::string e = r->parse_error ? r->parse_error : "";
    xml_release(r);
    return e;
}

// As reply_error, the body in chunks of `piece` bytes (the chunked feeder).
std::string chunked_reply_error(const std::string &doc, int limit, size_t piece)
{
    std::string body;
    for (size_t at = 0; at < doc.size(); at += piece) {
        const std::string data = doc.substr(at, piece);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        body += size + data + "\r\n";
    }
    body += "0\r\n\r\n";
    xml_ctx *r = xml_create();
    if (!r)
        return "no context";
    r->max_attributes = limit;
    quilan::detail::xml_parse_chunked_bytes(body.data(), body.size(), r);
    std::string e = r->parse_error ? r->parse_error : "";
    xml_release(r);
    return e;
}

// The XML reader's error text, the text pushed in pieces of `piece` bytes.
std::string reader_error(const std::string &doc, size_t piece = quilan::detail::kReadBlock)
{
    qn_xml_ctx_t *c = qn_xml_create();
    if (!c)
        return "no context";
    quilan::detail::read_text(c, doc.data(), doc.size(), piece);
    std::string e = c->parse_error ? c->parse_error : "";
    qn_xml_release(c);
    return e;
}

// The XML reader through its public reader interface (2048-byte blocks).
std::string string_reader_error(const std::string &doc)
{
    qn_xml_ctx_t *c = qn_xml_create();
    qn_xml_string_context_t *s = qn_xml_string_context_new(doc.c_str());
    if (!c || !s)
        return "no context";
    qn_xml_read_and_parse(c, 0, qn_xml_string_reader, s);
    std::string e = c->parse_error ? c->parse_error : "";
    qn_xml_string_context_free(s);
    qn_xml_release(c);
    return e;
}

// Restores the XML reader's default limit after a test that set it.
class ReaderLimit : public ::testing::Test {
protected:
    void TearDown() override { vorn_set_max_attributes(0); }
};

struct ScanCase {
    const char *name;
    std::string input;
    bool refused;  // with a limit of 3
};

// Well-formed documents: markup that holds attribute-like text the scan
// must skip, and tags whose attributes are written every way it must count.
const ScanCase kScanCases[] = {
    {"three attributes", "<r a='1' b=\"2\" c='3'/>", false},
    {"four attributes", "<r a='1' b=\"2\" c='3' d='4'/>", true},
    {"blanks around '='", "<r a = '1'\n\tb\t=\"2\"\r\nc='3' d ='4'></r>", true},
    {"no blank between attributes", "<r a='1'b='2'c='3'd='4'/>", true},
    {"each tag counted anew", "<r a='1' b='2' c='3'><s a='1' b='2' c='3'/></r>", false},
    {"values with '=', blanks, '>' and quotes",
     "<r a='x=1 y=2 z=3 w=4' b=\"p='q' r &gt; s t\" c='\"u v w\"'/>", false},
    {"a comment", "<r><!-- <s a='1' b='2' c='3' d='4'/> - -> --></r>", false},
    {"after a comment", "<r><!-- - --><s a='1' b='2' c='3' d='4'/></r>", true},
    {"CDATA", "<r><![CDATA[<s a='1' b='2' c='3' d='4'/> ]> ] >]]></r>", false},
    {"after CDATA", "<r><![CDATA[ ]] ]]><s a='1' b='2' c='3' d='4'/></r>", true},
    {"processing instructions",
     "<?xml version='1.0' encoding='UTF-8' standalone='yes'?><?p a='1' b='2' c='3' d='4' > ?>"
     "<r a='1' b='2' c='3'/>",
     false},
    {"after a processing instruction", "<?p ? > ?><r a='1' b='2' c='3' d='4'/>", true},
    {"a DOCTYPE with an internal subset",
     "<!DOCTYPE r [<!ATTLIST r a CDATA '>' b CDATA \"]\" c CDATA ' = b c d'>"
     "<!-- ] > --><?p ] > ?>]><r a='1' b='2' c='3'/>",
     false},
    {"after a DOCTYPE with an internal subset",
     "<!DOCTYPE r [<!ATTLIST r a CDATA '>'><!-- ] > --><?p ] > ?>]>"
     "<r a='1' b='2' c='3' d='4'/>",
     true},
    {"a DOCTYPE without a subset", "<!DOCTYPE r SYSTEM \"x'y\" ><r a='1' b='2' c='3'/>", false},
};

// Feeds input to the guard in the plan's pieces; false when refused.
bool scan_in_pieces(attr_guard &guard, const std::string &input, const qn_test::SplitPlan &plan)
{
    bool ok = true;
    size_t at = 0;
    for (size_t piece : plan.pieces) {
        ok = guard.scan(input.data() + at, piece) && ok;
        at += piece;
    }
    return ok;
}

// The scan itself, fed every way the input can be cut.
TEST(AttributeScan, CountsAttributesOfStartTagsWhereverTheInputIsCut)
{
    for (const ScanCase &c : kScanCases)
        for (const qn_test::SplitPlan &plan : qn_test::split_plans(c.input.size())) {
            SCOPED_TRACE(std::string(c.name) + " / " + plan.name);
            attr_guard guard(3);
            const bool ok = scan_in_pieces(guard, c.input, plan);
            EXPECT_EQ(!ok, c.refused);
            // Once refused, it stays refused.
            EXPECT_EQ(guard.scan("", 0), ok);
        }
}

// Names written without values or quotes, n of them: the scan counts them
// as attributes (the XML library would refuse the tag at the first).
std::string bare_names(int n)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += " a" + std::to_string(i);
    return s;
}

std::string quoted_attrs(int n)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += " a" + std::to_string(i) + "='v'";
    return s;
}

// With a limit of 32 or more, runs of markup without quotes, '!' or '?'
// are passed 64 bytes at once; the count must be the same as byte by byte,
// wherever the run ends and a tag begins.
TEST(AttributeScan, LongRunsOfPlainMarkupKeepTheCount)
{
    const std::string plain = [] {
        std::string s;
        for (int i = 0; i < 40; ++i)
            s += "<e>t" + std::to_string(i) + "</e><f/>";
        return s;
    }();
    const struct {
        const char *name;
        std::string input;
        bool refused;  // with a limit of 32
    } cases[] = {
        {"plain markup", "<r>" + plain + "</r>", false},
        {"33 bare names after it", "<r>" + plain + "<s" + bare_names(33) + "/></r>", true},
        {"32 bare names after it", "<r>" + plain + "<s" + bare_names(32) + "/></r>", false},
        {"33 attributes after it", "<r>" + plain + "<s" + quoted_attrs(33) + "/></r>", true},
        {"33 attributes between runs",
         "<r>" + plain + "<s" + quoted_attrs(33) + "/>" + plain + "</r>", true},
        {"33 bare names in a comment",
         "<r>" + plain + "<!-- <s" + bare_names(33) + "> -->" + plain + "</r>", false},
        {"33 bare names in CDATA",
         "<r>" + plain + "<![CDATA[<s" + bare_names(33) + ">]]>" + plain + "</r>", false},
        {"a '>' in text", "<r>" + plain + " > >" + plain + "<s" + bare_names(33) + "/></r>", true},
    };
    for (const auto &c : cases)
        for (const qn_test::SplitPlan &plan : qn_test::split_plans(c.input.size())) {
            SCOPED_TRACE(std::string(c.name) + " / " + plan.name);
            attr_guard guard(32);
            const bool ok = scan_in_pieces(guard, c.input, plan);
            EXPECT_EQ(!ok, c.refused);
        }
}

// The refusal of a scan fed byte by byte, which reads every byte with the
// state machine: the offset of the byte it refused at, or npos.
size_t refused_at_byte(const std::string &input, int limit)
{
    attr_guard guard(limit);
    for (size_t i = 0; i < input.size(); ++i)
        if (!guard.scan(input.data() + i, 1))
            return i;
    return std::string::npos;
}

// Fed in the plan's pieces, the guard refuses exactly the piece that holds
// the byte the byte-by-byte scan refused at, and none before it.
void expect_same_refusal(const std::string &input, int limit, const qn_test::SplitPlan &plan,
                         size_t byte_refusal)
{
    attr_guard guard(limit);
    size_t at = 0;
    for (size_t piece : plan.pieces) {
        const bool ok = guard.scan(input.data() + at, piece);
        const bool holds = byte_refusal >= at && byte_refusal < at + piece;
        ASSERT_EQ(ok, !holds) << plan.name << ", piece at " << at;
        if (!ok)
            return;
        at += piece;
    }
    EXPECT_EQ(byte_refusal, std::string::npos);
}

// Markup that the 64-byte steps must read as the state machine does: quotes
// of both kinds, '>' and '<' inside values, quotes and '>' in text, tags
// longer than a block, exactly the limit (32) of attributes and one more;
// each after every length of text, so that every tag crosses a 16- and a
// 64-byte boundary at every place, and cut in two at every byte; with the
// block steps of the CPU and those of the build's instruction set.
TEST(AttributeScan, BlockStepsDecideAsByteByByte)
{
    const std::string tags[] = {
        "<s" + quoted_attrs(32) + "/>",
        "<s" + quoted_attrs(33) + "/>",
        "<s" + bare_names(33) + ">",
        "<s a='x>\"y' b=\"'>'<\" c='' d=\"\"" + quoted_attrs(29) + ">",
        "<s a='x>\"y' b=\"'>'<\" c='' d=\"\"" + quoted_attrs(28) + ">",
        "<s a=\"" + std::string(90, '>') + "\"" + bare_names(32) + "/>",
        "<e>it's \"a\" > b</e><f a='1'>x</f ><g b=\"2\" />",
        "<e><![CDATA[ '<' ]]><!-- \" --><?p ' ?>" + quoted_attrs(1) + "<s" + quoted_attrs(33) +
            "/></e>",
        "<e></s \"x\" a='><s" + bare_names(33) + "/></e>",
        "<s b=\"'>\"" + bare_names(33) + "/>",
        "<s b='\">'" + bare_names(33) + "/>",
        "<e>< \"<s" + bare_names(33) + "/></e>",
    };
    for (bool baseline : {false, true})
        for (const std::string &tag : tags)
            for (size_t pad : {0, 1, 15, 16, 17, 31, 47, 48, 62, 63, 64, 65}) {
                quilan::detail::scan_blocks_baseline(baseline);
                const std::string input = "<r>" + std::string(pad, 't') + tag +
                                          std::string(70, 'u') + "<s" + quoted_attrs(32) + "/></r>";
                const size_t byte_refusal = refused_at_byte(input, 32);
                SCOPED_TRACE(input);
                expect_same_refusal(input, 32, {"whole", {input.size()}}, byte_refusal);
                for (size_t cut = 1; cut < input.size(); ++cut)
                    expect_same_refusal(input, 32, {"cut", {cut, input.size() - cut}},
                                        byte_refusal);
            }
    quilan::detail::scan_blocks_baseline(false);
}

// Random documents of the same pieces, cut at random: the same decision as
// byte by byte, at the limit of 32 and of 33.
TEST(AttributeScan, RandomMarkupDecidesAsByteByByte)
{
    const std::string bits[] = {"<a>",
                                "</a>",
                                "<b x='1'>",
                                "<c y=\"2\" z='3'/>",
                                " a",
                                "='",
                                "=\"",
                                "\"",
                                "'",
                                ">",
                                "<",
                                "< ",
                                "<!-- ",
                                " -->",
                                "<![CDATA[",
                                "]]>",
                                "<?p ",
                                "?>",
                                "t",
                                "text",
                                "<!DOCTYPE r [",
                                "]>",
                                "/",
                                quoted_attrs(8),
                                bare_names(8),
                                "'\"'",
                                "\"'\"",
                                "<g a='\">'",
                                "<h b=\"'>\"",
                                bare_names(40),
                                "<t" + bare_names(40)};
    std::mt19937 rng(2027);
    for (int doc = 0; doc < 800; ++doc) {
        // Half of them with the block steps of the build's instruction set.
        quilan::detail::scan_blocks_baseline(doc % 2 == 1);
        std::string input;
        const size_t want = std::uniform_int_distribution<size_t>(64, 900)(rng);
        while (input.size() < want)
            input += bits[std::uniform_int_distribution<size_t>(0, std::size(bits) - 1)(rng)];
        for (int limit : {32, 33}) {
            const size_t byte_refusal = refused_at_byte(input, limit);
            SCOPED_TRACE(input);
            expect_same_refusal(input, limit, {"whole", {input.size()}}, byte_refusal);
            qn_test::SplitPlan plan{"random", {}};
            for (size_t left = input.size(); left > 0;) {
                const size_t piece =
                    std::min(left, std::uniform_int_distribution<size_t>(1, 200)(rng));
                plan.pieces.push_back(piece);
                left -= piece;
            }
            expect_same_refusal(input, limit, plan, byte_refusal);
        }
    }
    quilan::detail::scan_blocks_baseline(false);
}

// Both parsers, pushed in pieces as small as a byte: a refused document
// ends with the limit's error; the others never with it. (Pushed in
// small pieces, the XML library itself misreads some internal subsets, so
// those may fail for their own reasons.)
TEST_F(ReaderLimit, BothParsersRefuseWhatTheScanRefuses)
{
    vorn_set_max_attributes(3);
    for (const ScanCase &c : kScanCases) {
        SCOPED_TRACE(c.name);
        auto expect = [&c](const std::string &error, bool whole) {
            const std::string limit = refusal(3);
            if (c.refused && whole)
                EXPECT_EQ(error, limit);
            else if (c.refused)
                EXPECT_EQ(error.substr(error.size() - std::min(error.size(), limit.size())), limit);
            else if (whole)
                EXPECT_EQ(error, "");
            else
                EXPECT_EQ(error.find("attributes"), std::string::npos) << error;
        };
        expect(reply_error(c.input, 3), true);
        expect(string_reader_error(c.input), true);
        for (size_t piece : {size_t{1}, size_t{7}, size_t{2048}}) {
            SCOPED_TRACE(piece);
            expect(chunked_reply_error(c.input, 3, piece), piece == 2048);
            expect(reader_error(c.input, piece), piece == 2048);
        }
    }
}

// The default limit: a tag with exactly 4096 attributes parses, one more
// is refused, also when the tag straddles the pushes' pieces.
TEST(AttributeLimit, DefaultLimitIsExact)
{
    struct Case {
        int attributes;
        std::string error;
    } const cases[] = {{4096, ""}, {4097, refusal(4096)}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.attributes);
        const std::string doc = many_attributes(c.attributes);
        EXPECT_EQ(reply_error(doc, 0), c.error);
        EXPECT_EQ(chunked_reply_error(doc, 0, 16 * 1024), c.error);
        EXPECT_EQ(reader_error(doc), c.error);
        EXPECT_EQ(string_reader_error(doc), c.error);
    }
    // The reply parser keeps every attribute of a tag at the limit.
    xml_ctx *r = xml_create();
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(xml_parse_string(many_attributes(4096).c_str(), r), 1);
    const qn_elem_t *results = qn_elem_child(r->elemStack[0].elem, "results");
    const qn_elem_t *tag = results ? qn_elem_child(results, "r") : nullptr;
    ASSERT_NE(tag, nullptr);
    EXPECT_STREQ(qn_attr_get(tag, "a4095"), "v");
    xml_release(r);
}

// A limit set lower or higher holds in both parsers.
TEST_F(ReaderLimit, SetLimitsHold)
{
    for (int limit : {1, 100, 10000}) {
        SCOPED_TRACE(limit);
        vorn_set_max_attributes(limit);
        EXPECT_EQ(vorn_get_max_attributes(), limit);
        EXPECT_EQ(reply_error(many_attributes(limit), limit), "");
        EXPECT_EQ(reply_error(many_attributes(limit + 1), limit), refusal(limit));
        EXPECT_EQ(reader_error(many_attributes(limit)), "");
        EXPECT_EQ(reader_error(many_attributes(limit + 1)), refusal(limit));
    }
    vorn_set_max_attributes(-5);
    EXPECT_EQ(vorn_get_max_attributes(), 4096);
}

std::string utf16le(const std::string &ascii)
{
    std::string out = "\xff\xfe";
    for (char c : ascii)
        out += std::string(1, c) + '\0';
    return out;
}

// The scan reads markup as ASCII: a document whose encoding could hide
// markup from it (EBCDIC, or a declared encoding outside the
// ASCII-compatible ones) is refused by both parsers, however it is cut;
// the encodings in use pass.
TEST(AttributeLimit, EncodingsThatCouldHideMarkupAreRefused)
{
    const std::string kDecl = "<?xml version='1.0' encoding=";
    struct Case {
        const char *name;
        std::string input;
        std::string error;  // "" : not refused for its encoding
    } const cases[] = {
        {"no declaration", "<r a='1'/>", ""},
        {"UTF-8", kDecl + "'UTF-8'?><r a='1'/>", ""},
        {"utf-8, double quotes, standalone", kDecl + "\"utf-8\" standalone='yes'?><r/>", ""},
        {"ISO-8859-1", kDecl + "'ISO-8859-1'?><r a='\xe9'/>", ""},
        {"no encoding named", "<?xml version='1.0'?><r/>", ""},
        {"UTF-7", kDecl + "'UTF-7'?><r/>", "Document encoding not accepted: UTF-7"},
        {"ISO-2022-JP", kDecl + " 'ISO-2022-JP' ?><r/>",
         "Document encoding not accepted: ISO-2022-JP"},
        {"EBCDIC declared", kDecl + "'IBM037'?><r/>", "Document encoding not accepted: IBM037"},
        {"EBCDIC signature", "\x4c\x6f\xa7\x94\x40\xa5\x85\x99",
         "Document encoding not accepted: (unknown)"},
        {"UTF-16 declaring EBCDIC", utf16le(kDecl + "'IBM037'?><r/>"),
         "Document encoding not accepted: IBM037"},
        {"declaration too long to judge",
         "<?xml version='1.0'" + std::string(300, ' ') + "encoding='UTF-8'?><r/>",
         "Document encoding not accepted: (unknown)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto expect = [&c](const std::string &error) {
            if (c.error.empty())
                EXPECT_EQ(error.find("encoding not accepted"), std::string::npos) << error;
            else
                EXPECT_EQ(error, c.error);
        };
        expect(chunked_reply_error(c.input, 0, c.input.size()));
        for (size_t piece : {size_t{1}, size_t{5}, size_t{2048}}) {
            SCOPED_TRACE(piece);
            expect(reader_error(c.input, piece));
        }
    }
    EXPECT_EQ(reply_error(kDecl + "'UTF-8'?><r a='1'/>", 0), "");
    EXPECT_EQ(reader_error(utf16le("<?xml version='1.0' encoding='UTF-16'?><r a='1'/>")), "");
}

TEST(AttributeLimit, ClientSettingDefaultsAndRefusesNegativeCounts)
{
    qn_server_t *s = qn_server_open("127.0.0.1", 1, 21);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(qn_server_get_max_attributes(s), 4096);
    EXPECT_TRUE(qn_server_set_max_attributes(s, 10));
    EXPECT_EQ(qn_server_get_max_attributes(s), 10);
    errno = 0;
    EXPECT_FALSE(qn_server_set_max_attributes(s, -1));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(qn_server_get_max_attributes(s), 10);
    EXPECT_TRUE(qn_server_set_max_attributes(s, 0));
    EXPECT_EQ(qn_server_get_max_attributes(s), 4096);
    qn_server_close(s);
    EXPECT_FALSE(qn_server_set_max_attributes(nullptr, 1));
}

// 300,000 attributes on one tag (the XML library alone needs many seconds
// for them) are refused at once by every feeder.
TEST(AttributeLimit, HugeTagIsRefusedQuickly)
{
    const std::string doc = many_attributes(300000);
    const int64_t t0 = qn_test::now_ms();
    EXPECT_EQ(reply_error(doc, 0), refusal(4096));
    EXPECT_EQ(chunked_reply_error(doc, 0, 16 * 1024), refusal(4096));
    EXPECT_EQ(reader_error(doc), refusal(4096));
    EXPECT_EQ(string_reader_error(doc), refusal(4096));
    qn_elem_t *root = qn_vorn_get_elem_from_raw_xmlinput(doc.c_str());
    EXPECT_EQ(root, nullptr);
    qn_elem_free(root);
    EXPECT_LT(qn_test::ms_since(t0), 1000);
}

// Blanks inside a start tag cost one pass, however they are cut: a scan
// that looked ahead over them again for every byte took seconds for 64 KiB.
TEST(AttributeScan, BlanksInATagAreScannedOnce)
{
    const std::string blanks(4 << 20, ' ');
    const int64_t t0 = qn_test::now_ms();
    for (size_t piece : {size_t(64 * 1024), blanks.size()}) {
        attr_guard guard(3);
        ASSERT_TRUE(guard.scan("<a x='1'", 8));
        for (size_t at = 0; at < blanks.size(); at += piece)
            ASSERT_TRUE(guard.scan(blanks.data() + at, std::min(piece, blanks.size() - at)));
        EXPECT_TRUE(guard.scan(" y='2' z='3'/>", 14));
        EXPECT_FALSE(guard.scan("<b p='1' q='2' r='3' s='4'/>", 28));
    }
    EXPECT_LT(qn_test::ms_since(t0), 1000);
}

}  // namespace
