// Large documents: the in-memory writer agrees byte for byte with the
// callback writer across many growths of its text; the reply parser, its
// socket feeder and the XML reader keep every text whole across feed
// pieces; element nodes and the allocation counter across threads.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/ssock.h"
#include "platform/support.h"
#include "quilan/elem.h"
#include "quilan/reply.h"
#include "quilan/xmlreader.h"

namespace {

int collect(const char *piece, void *data)
{
    static_cast<std::string *>(data)->append(piece);
    return 1;
}

// A compact document of about `bytes` bytes whose texts mix short and long
// runs, every special character, and one text longer than a feed piece.
std::string make_doc(size_t bytes)
{
    std::string doc = "<quilan version=\"1.0\"><results status=\"passed\">";
    for (unsigned i = 0; doc.size() < bytes; ++i) {
        doc += "<record id=\"" + std::to_string(i) + "\" kind=\"k" + std::to_string(i % 3) +
               "\"><name>v" + std::to_string(i) + "</name>";
        doc += i % 5 == 0 ? "<note>a &lt;b&gt; &quot;c&quot; &apos;d&apos; &amp; e</note>"
                          : "<note>a text long enough to be copied as one run</note>";
        doc += "<empty/></record>";
        if (i == 40)
            doc +=
                "<blob>" + std::string(150000, 'x') + "&amp;" + std::string(70000, 'y') + "</blob>";
    }
    return doc + "</results></quilan>";
}

std::string encoded(const qn_elem_t *e, int indent, const char *ns)
{
    char *text = qn_elem_encode(e, indent, ns);
    std::string s = text ? text : "<null>";
    qn_free(text);
    return s;
}

struct parsed_doc {
    xml_ctx *ctx = xml_create();
    ~parsed_doc() { xml_release(ctx); }
    const qn_elem_t *root() const { return ctx->elemStack[0].elem; }
};

TEST(LargeDoc, ParsersRebuildTheDocumentExactly)
{
    const std::string doc = make_doc(400000);

    parsed_doc from_string;
    ASSERT_EQ(xml_parse_string(doc.c_str(), from_string.ctx), 1);
    ASSERT_EQ(from_string.ctx->parse_error, nullptr);
    // Compact writing of what was parsed gives back the very bytes.
    EXPECT_TRUE(encoded(from_string.root(), -1, "") == doc);

    parsed_doc from_socket;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ssock_t *sock = ssock_new_fd(fds[0], 5000);
    ASSERT_NE(sock, nullptr);
    std::thread sender([&] {
        size_t at = 0;
        while (at < doc.size()) {
            ssize_t n = write(fds[1], doc.data() + at, doc.size() - at);
            if (n <= 0)
                break;
            at += static_cast<size_t>(n);
        }
        close(fds[1]);
    });
    EXPECT_EQ(xml_parse(sock, from_socket.ctx, static_cast<int>(doc.size())), 1);
    sender.join();
    ssock_delete(sock);
    ASSERT_EQ(from_socket.ctx->parse_error, nullptr);
    EXPECT_TRUE(encoded(from_socket.root(), -1, "") == doc);

    qn_elem_t *read = qn_vorn_get_elem_from_raw_xmlinput(doc.c_str());
    ASSERT_NE(read, nullptr);
    EXPECT_TRUE(encoded(read, -1, "") == doc);
    qn_elem_free(read);
}

TEST(LargeDoc, InMemoryWriterMatchesCallbackWriter)
{
    const std::string doc = make_doc(300000);
    parsed_doc p;
    ASSERT_EQ(xml_parse_string(doc.c_str(), p.ctx), 1);
    qn_elem_t *root = p.ctx->elemStack[0].elem;
    // Mixed content and a CDATA text as well.
    qn_elem_set_content(qn_elem_child(root, "results"), "lead <text>");
    qn_child_add_string(root, "raw", "<![CDATA[kept <as> is]]>");

    for (int indent : {-1, 0, 3}) {
        for (const char *ns : {"", "p:"}) {
            std::string pieces;
            ASSERT_EQ(qn_elem_encode_cb(root, indent, ns, collect, &pieces, 1), 1);
            EXPECT_TRUE(encoded(root, indent, ns) == pieces) << indent << " '" << ns << "'";
        }
    }

    // Appending to a caller's text keeps its bytes in front.
    char *text = static_cast<char *>(mempool_alloc(mempool_default(), 6));
    std::memcpy(text, "head:", 6);
    size_t len = 5;
    ASSERT_EQ(qn_elem_sprintf_compact(&text, &len, root), 1);
    EXPECT_EQ(len, std::strlen(text));
    EXPECT_TRUE(std::string(text) == "head:" + encoded(root, -1, ""));
    qn_free(text);
}

// Each thread keeps its parser between documents: whatever ended the last
// document (an error, the nesting limit, a declared entity), the next one
// starts clean, for the reply parser and the XML reader alike.
TEST(LargeDoc, KeptParserStartsEachDocumentClean)
{
    std::string too_deep;
    for (int i = 0; i < 30; ++i)
        too_deep += "<d>";
    const char *after[] = {
        "<a><b>unclosed</a>",
        too_deep.c_str(),
        "<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>",
        "\xff\xfe not xml",
    };
    const char *good = "<quilan><results status=\"passed\"><v>1 &amp; 2</v></results></quilan>";
    for (const char *bad : after) {
        {
            parsed_doc first;
            xml_parse_string(bad, first.ctx);
            EXPECT_NE(first.ctx->parse_error, nullptr) << bad;
            parsed_doc next;
            ASSERT_EQ(xml_parse_string(good, next.ctx), 1);
            EXPECT_EQ(next.ctx->parse_error, nullptr) << bad;
            EXPECT_EQ(next.ctx->api_error, 0) << bad;
            EXPECT_EQ(encoded(next.root(), -1, ""), good) << bad;
        }
        qn_elem_free(qn_vorn_get_elem_from_raw_xmlinput(bad));
        qn_elem_t *read = qn_vorn_get_elem_from_raw_xmlinput(good);
        ASSERT_NE(read, nullptr) << bad;
        EXPECT_EQ(encoded(read, -1, ""), good) << bad;
        qn_elem_free(read);
    }
}

TEST(LargeDoc, NodesAndCountsAcrossThreads)
{
    // Nodes made on one thread and freed on another are reused safely.
    std::vector<qn_elem_t *> made;
    std::thread maker([&] {
        for (int i = 0; i < 20000; ++i)
            made.push_back(qn_elem_new_const_name("n"));
    });
    maker.join();
    for (qn_elem_t *e : made) {
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e->name, "n");
        EXPECT_EQ(e->children, nullptr);
    }
    std::thread freer([&] {
        for (qn_elem_t *e : made)
            qn_elem_free(e);
    });
    freer.join();
    qn_elem_t *again = qn_elem_new("again");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->attr, nullptr);
    EXPECT_EQ(again->contents, nullptr);
    EXPECT_EQ(again->next, nullptr);
    qn_elem_free(again);

    // Allocations of threads that have ended still count.
    const long before = mempool_alloc_count();
    std::thread counter([] {
        for (int i = 0; i < 100; ++i)
            mempool_free(mempool_default(), mempool_alloc(mempool_default(), 8));
    });
    counter.join();
    EXPECT_GE(mempool_alloc_count() - before, 100);

    // A node is an allocation the failure seam can refuse.
    mempool_fail_at(1);
    errno = 0;
    EXPECT_EQ(qn_elem_new_const_name("x"), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    mempool_fail_at(0);
}

}  // namespace
