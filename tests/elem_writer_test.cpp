// XML writer and printers: the exact text of both layouts, callback
// failure, the in-memory printer's growth and allocation failures.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quilan/elem.h"
#include "elem_alloc_sweep.h"

namespace {

// Records each piece the writer passes to the callback, so tests can check both the joined text
// and how it was cut. The list size is also the number of calls made.
struct pieces {
    std::vector<std::string> list;
    long fail_at = 0;  // call number that returns 0; 0 never
    std::string joined() const
    {
        std::string s;
        for (const auto &p : list)
            s += p;
        return s;
    }
};

int collect(const char *piece, void *data)
{
    auto *p = static_cast<pieces *>(data);
    p->list.emplace_back(piece);
    // The size is at least 1 after the append, so fail_at 0 never matches. With fail_at 3 the
    // third call returns 0, and its piece is still recorded.
    return static_cast<long>(p->list.size()) != p->fail_at;
}

std::string write(const qn_elem_t *e, int indent, const char *ns = "")
{
    pieces p;
    // The last argument turns the escaping of content on.
    EXPECT_EQ(qn_elem_encode_cb(e, indent, ns, collect, &p, 1), 1);
    char *text = qn_elem_encode(e, indent, ns);
    EXPECT_NE(text, nullptr);
    // The callback writer and the in-memory printer agree.
    if (text) {
        // Guarded because a std::string must not be compared with a null pointer.
        EXPECT_EQ(p.joined(), text);
    }
    qn_free(text);
    return p.joined();
}

// <a><b>t&</b><c/></a>
qn_elem_t *sample()
{
    qn_elem_t *a = qn_elem_new("a");
    qn_child_add_string(a, "b", "t&");
    qn_child_add(a, qn_elem_new("c"));
    return a;
}

qn_elem_t *leaf(const char *content)
{
    qn_elem_t *e = qn_elem_new("a");
    // Null leaves the content unset, which is written differently from empty content.
    if (content)
        qn_elem_set_content(e, content);
    return e;
}

}  // namespace

TEST(ElemWriter, Layouts)
{
    qn_elem_t *a = sample();
    EXPECT_EQ(write(a, 0), "<a>\n        <b>t&amp;</b>\n        <c/>\n</a>\n");
    EXPECT_EQ(write(a, -1), "<a><b>t&amp;</b><c/></a>");
    // Any negative indent means the compact layout; its size does not matter.
    EXPECT_EQ(write(a, -7), "<a><b>t&amp;</b><c/></a>");
    // The start indent applies to the root's own tags, and each level adds 8, so the children
    // stand at 12 and the end tag is back at 4.
    EXPECT_EQ(write(a, 4), "    <a>\n            <b>t&amp;</b>\n            <c/>\n    </a>\n");

    qn_attr_set(a, "x", "1");
    EXPECT_EQ(write(a, -1), "<a x=\"1\"><b>t&amp;</b><c/></a>");
    // The prefix is put before element names and attribute names alike. It is written as given, so
    // the caller supplies the colon.
    EXPECT_EQ(write(a, -1, "p:"), "<p:a p:x=\"1\"><p:b>t&amp;</p:b><p:c/></p:a>");
    qn_attr_set(a, "y", "2");
    EXPECT_EQ(write(a, -1), "<a x=\"1\" y=\"2\"><b>t&amp;</b><c/></a>");

    // Content and children: no line feed after the text, no indent before
    // the end tag.
    qn_elem_t *m = qn_elem_new("a");
    qn_elem_set_content(m, "text");
    qn_child_add(m, qn_elem_new("b"));
    // The child's indent of 8 is still written, right behind the text.
    EXPECT_EQ(write(m, 0), "<a>text        <b/>\n</a>\n");
    EXPECT_EQ(write(m, -1), "<a>text<b/></a>");
    qn_elem_free(m);
    qn_elem_free(a);
}

TEST(ElemWriter, ContentForms)
{
    struct {
        const char *content;  // null: never set
        const char *compact;
    } cases[] = {
        {nullptr, "<a/>"},
        {"", "<a></a>"},
        {"<>&'\"", "<a>&lt;&gt;&amp;&apos;&quot;</a>"},
        {"<![CDATA[x<&y]]>", "<a><![CDATA[x<&y]]></a>"},
        {" <![CDATA[x]]>", "<a> &lt;![CDATA[x]]&gt;</a>"},
        {"<![cdata[x]]>", "<a>&lt;![cdata[x]]&gt;</a>"},
        {"\xc3\xa9\xe4\xb8\xad&", "<a>\xc3\xa9\xe4\xb8\xad&amp;</a>"},
    };
    // Content goes out unescaped only if it starts with the exact CDATA opening. A leading space
    // or lower-case letters make it ordinary text, and its angle brackets are escaped.
    for (const auto &c : cases) {
        qn_elem_t *e = leaf(c.content);
        EXPECT_EQ(write(e, -1), c.compact) << (c.content ? c.content : "(null)");
        // An element without children has no inner white space even in the pretty layout; a single
        // line feed follows it.
        EXPECT_EQ(write(e, 0), std::string(c.compact) + "\n");
        qn_elem_free(e);
    }

    // Escaping off writes content unchanged; attribute values are never
    // escaped.
    qn_elem_t *e = leaf("<&>");
    qn_attr_set(e, "v", "<\"");
    pieces p;
    ASSERT_EQ(qn_elem_encode_cb(e, -1, "", collect, &p, 0), 1);
    // The value comes out exactly as stored, quote included, so whoever sets an attribute has to
    // escape it first.
    EXPECT_EQ(p.joined(), "<a v=\"<\"\"><&></a>");
    qn_elem_free(e);
}

TEST(ElemWriter, PiecesOfEveryShortLengthAreWrittenWhole)
{
    // Names, keys, values and content runs of 0 to 20 bytes, each byte
    // telling its position, with an entity before and after a run.
    auto text = [](size_t n, char base) {
        // Neighbouring bytes differ and the pattern repeats after 26, so a byte that is dropped,
        // doubled or moved changes the text.
        std::string t;
        for (size_t i = 0; i < n; ++i)
            t += char(base + i % 26);
        return t;
    };
    for (size_t n = 0; n <= 40; ++n) {
        SCOPED_TRACE(n);
        // The fixed first letter keeps the name and the key non-empty at n = 0, while the value
        // and the content runs may be empty there.
        const std::string name = "n" + text(n, 'a');
        const std::string key = "k" + text(n, 'A');
        const std::string value = text(n, 'a');
        const std::string run = text(n, 'A');
        qn_elem_t *e = qn_elem_new(name.c_str());
        qn_attr_set(e, key.c_str(), value.c_str());
        // The run appears twice, once before and once after an entity, so its copying is checked
        // from both starting points. The second entity ends the content.
        qn_elem_set_content(e, (run + "\"" + run + "&").c_str());
        EXPECT_EQ(write(e, -1), "<" + name + " " + key + "=\"" + value + "\">" + run + "&quot;" +
                                    run + "&amp;</" + name + ">");
        qn_elem_free(e);
    }

    // Long names where the text has to grow: each child's tags cross the
    // room that short names are given.
    for (size_t n : {31, 32, 33, 100, 300}) {
        SCOPED_TRACE(n);
        const std::string name = text(n, 'a');
        qn_elem_t *root = qn_elem_new(name.c_str());
        std::string expected = "<" + name + ">";
        // Forty children repeat the long name: at 300 bytes each child adds 303 bytes, about
        // 12,000 in all, so the text must grow several times over while tags are being written.
        for (int i = 0; i < 40; ++i) {
            qn_child_add(root, qn_elem_new(name.c_str()));
            expected += "<" + name + "/>";
        }
        expected += "</" + name + ">";
        EXPECT_EQ(write(root, -1), expected);
        qn_elem_free(root);
    }
}

TEST(ElemWriter, NullArguments)
{
    qn_elem_t *a = sample();
    pieces p;
    const struct {
        bool_t result;
    } results[] = {
        {qn_elem_encode_cb(nullptr, 0, "", collect, &p, 1)},
        {qn_elem_encode_cb(a, 0, nullptr, collect, &p, 1)},
        {qn_elem_printf_pretty(nullptr, a)},
        {qn_elem_printf_pretty(stdout, nullptr)},
        {qn_elem_sprintf_compact(nullptr, nullptr, a)},
    };
    for (const auto &r : results)
        EXPECT_EQ(r.result, 0);
    errno = 0;
    EXPECT_EQ(qn_elem_encode(a, 0, nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(qn_elem_sprintf(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    // Both callback calls above share p, so an empty list shows that they were refused before any
    // output.
    EXPECT_TRUE(p.list.empty());
    qn_elem_free(a);
}

TEST(ElemWriter, CallbackFailureStopsAtOnce)
{
    qn_elem_t *a = sample();
    qn_attr_set(a, "x", "1");
    pieces all;
    ASSERT_EQ(qn_elem_encode_cb(a, 0, "", collect, &all, 1), 1);
    // The complete run tells how many calls there are, so each of them gets its turn to fail.
    for (long k = 1; k <= static_cast<long>(all.list.size()); ++k) {
        pieces p;
        p.fail_at = k;
        EXPECT_EQ(qn_elem_encode_cb(a, 0, "", collect, &p, 1), 0) << k;
        // Exactly k pieces mean that the writer made no further call after the one that returned
        // 0.
        EXPECT_EQ(static_cast<long>(p.list.size()), k);
        // What was delivered up to the failure must be the beginning of the complete text.
        EXPECT_EQ(all.joined().compare(0, p.joined().size(), p.joined()), 0);
    }
    qn_elem_free(a);
}

// A child writer hook sees every element, with the layout's indentation.
TEST(ElemWriter, ChildWriterHookWrapsEachChild)
{
    // Static because member functions of a local class cannot use the automatic variables of the
    // function around it.
    static std::vector<std::string> seen;
    seen.clear();
    struct hook {
        static bool_t run(const qn_elem_t *e, int indent, const char *ns, qn_elem_output_cb_t cb,
                          void *data, bool_t x)
        {
            seen.push_back(std::string(e->name) + "@" + std::to_string(indent));
            // The hook passes itself on. Without that, the elements below a child would be written
            // without it, and d@16 would be missing from the list.
            return qn_elem_encode_cb_common(e, indent, ns, cb, data, x, run);
        }
    };
    qn_elem_t *a = sample();
    qn_child_add(qn_elem_child(a, "c"), qn_elem_new("d"));
    pieces p;
    // The root is written directly and not through the hook, so the first entry is its child b.
    ASSERT_EQ(qn_elem_encode_cb_common(a, 0, "", collect, &p, 1, hook::run), 1);
    EXPECT_EQ(seen, (std::vector<std::string>{"b@8", "c@8", "d@16"}));
    seen.clear();
    ASSERT_EQ(qn_elem_encode_cb_common(a, -1, "", collect, &p, 1, hook::run), 1);
    // The compact layout hands the same -1 down to all levels.
    EXPECT_EQ(seen, (std::vector<std::string>{"b@-1", "c@-1", "d@-1"}));
    qn_elem_free(a);
}

TEST(ElemWriter, LongContentRunIsOnePiece)
{
    const std::string body(100000, 'x');
    qn_elem_t *e = leaf((body + "&" + body).c_str());
    pieces p;
    ASSERT_EQ(qn_elem_encode_cb(e, -1, "", collect, &p, 1), 1);
    EXPECT_EQ(p.joined(), "<a>" + body + "&amp;" + body + "</a>");
    bool tail_whole = false;
    for (const auto &piece : p.list)
        tail_whole |= piece == body;
    // The run behind the entity must arrive as a single piece of 100000 bytes; for the run before
    // it, only the total number of pieces is limited.
    EXPECT_TRUE(tail_whole);
    // Far fewer pieces than bytes: runs are not cut byte by byte.
    EXPECT_LT(p.list.size(), 400u);
    qn_elem_free(e);
}

TEST(ElemPrinter, CompactAppendsToCallerText)
{
    qn_elem_t *a = sample();
    // The text comes from the pool because the printer may replace it with a larger block and
    // qn_free releases it at the end. It holds 4 bytes, the last being the terminator.
    char *text = static_cast<char *>(mempool_alloc(mempool_default(), 4));
    std::memcpy(text, "abc", 4);
    // The length leaves out the terminator, so the first tag is written over it. Text and length
    // are passed by address, since both change.
    size_t len = 3;
    ASSERT_EQ(qn_elem_sprintf_compact(&text, &len, a), 1);
    EXPECT_STREQ(text, "abc<a><b>t&amp;</b><c/></a>");
    EXPECT_EQ(len, std::strlen(text));
    ASSERT_EQ(qn_elem_sprintf_compact(&text, &len, a), 1);
    EXPECT_STREQ(text, "abc<a><b>t&amp;</b><c/></a><a><b>t&amp;</b><c/></a>");
    qn_free(text);

    // A null text with length 0 is a valid start: the printer then allocates the text itself.
    char *fresh = nullptr;
    size_t flen = 0;
    ASSERT_EQ(qn_elem_sprintf_compact(&fresh, &flen, a), 1);
    EXPECT_STREQ(fresh, "<a><b>t&amp;</b><c/></a>");
    qn_free(fresh);

    char *pretty = qn_elem_sprintf(a);
    EXPECT_STREQ(pretty, "<a>\n        <b>t&amp;</b>\n        <c/>\n</a>\n");
    qn_free(pretty);
    qn_elem_free(a);
}

TEST(ElemPrinter, StreamPrinter)
{
    qn_elem_t *a = sample();
    FILE *fp = std::tmpfile();
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(qn_elem_printf_pretty(fp, a), 1);
    // The stream was just written to, so it must be repositioned before it can be read.
    std::rewind(fp);
    char buf[256] = {};
    // One byte less than the buffer is read, and the string below takes its length from n.
    size_t n = std::fread(buf, 1, sizeof buf - 1, fp);
    std::fclose(fp);
    EXPECT_EQ(std::string(buf, n), "<a>\n        <b>t&amp;</b>\n        <c/>\n</a>\n");
    qn_elem_free(a);
}

// Attributes are not covered by the per-element reservation, so a wide
// element exercises the growth of the text itself.
TEST(ElemPrinter, TextGrowsGeometrically)
{
    qn_elem_t *e = qn_elem_new("wide");
    for (int i = 0; i < 2000; ++i) {
        std::string name = "attribute" + std::to_string(i);
        qn_attr_set(e, name.c_str(), "some value");
    }
    for (int i = 0; i < 2000; ++i)
        qn_child_add_string(e, "c", "content");
    // Counted around the printing alone, so the allocations that built the tree do not matter.
    const long before = mempool_alloc_count();
    char *text = qn_elem_sprintf(e);
    const long made = mempool_alloc_count() - before;
    ASSERT_NE(text, nullptr);
    EXPECT_GT(std::strlen(text), 90000u);
    // Growth by a small fixed step, say 1,000 bytes, would need almost 100 allocations; growth in
    // proportion to the size stays far below the limit.
    EXPECT_LT(made, 64);
    qn_free(text);
    qn_elem_free(e);
}

TEST(ElemPrinter, OutOfMemory)
{
    qn_elem_t *a = sample();
    qn_attr_set(a, "x", "1");
    // Fifty more children make the text long enough to grow while it is written, so refusals also
    // hit the growth and not just the first block.
    for (int i = 0; i < 50; ++i)
        qn_child_add_string(a, "item", "a value that takes some room &");
    char *whole = qn_elem_sprintf(a);
    ASSERT_NE(whole, nullptr);
    // The expected text is copied out of the pool, as the original is freed before the sweep.
    const std::string expected = whole;
    qn_free(whole);

    alloc_failure_sweep([a] { return qn_elem_sprintf(a); },
                        [&](char *text, bool failed, long n) {
                            if (failed)
                                EXPECT_EQ(text, nullptr) << n;
                            else
                                EXPECT_EQ(expected, text ? text : "");
                            // qn_elem_sprintf returns no partial text, so this frees null after a
                            // refused run and the whole text after the clean one.
                            qn_free(text);
                        });

    char *compact_whole = nullptr;
    size_t compact_len = 0;
    ASSERT_EQ(qn_elem_sprintf_compact(&compact_whole, &compact_len, a), 1);
    // The compact printer appends, so the expected result begins with the caller's prefix.
    const std::string compact = std::string("pre") + compact_whole;
    qn_free(compact_whole);

    // The sweep passes one value from the operation to the check, so the status, the text and its
    // length travel together.
    struct out {
        bool_t ok;
        char *text;
        size_t len;
    };
    // The caller's text is a pool text; each run's is made while the seam is
    // off (before the sweep and in the check), so that only the writer's
    // allocations are counted.
    auto make_prefix = [] { return mempool_strdup(mempool_default(), "pre"); };
    char *prefix = make_prefix();
    alloc_failure_sweep(
        [a, &prefix] {
            out o{0, prefix, 3};
            // The run takes the prefix over: from here o.text owns it, and the check frees it and
            // prepares the next one.
            prefix = nullptr;
            o.ok = qn_elem_sprintf_compact(&o.text, &o.len, a);
            return o;
        },
        [&](out o, bool failed, long n) {
            EXPECT_EQ(o.ok, failed ? 0 : 1) << n;
            // Complete or partial, the text is terminated and a prefix.
            ASSERT_NE(o.text, nullptr);
            // The length must match the text even after a refusal, as the caller still owns that
            // text and may append to it.
            EXPECT_EQ(std::strlen(o.text), o.len) << n;
            // If growth is refused before anything was appended, for instance, the text is still
            // "pre" with length 3, which passes as a beginning of the whole.
            EXPECT_EQ(compact.compare(0, o.len, o.text), 0) << n;
            if (!failed) {
                EXPECT_EQ(compact, o.text);
            }
            qn_free(o.text);
            // This also runs after the clean run, which leaves one prefix that no run takes; it is
            // freed after the sweep.
            prefix = make_prefix();
        });
    qn_free(prefix);
    qn_elem_free(a);
}
