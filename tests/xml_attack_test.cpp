// Hostile XML against both parsers (the XML reader of request documents
// and the reply parser): external entities, entity expansion, deep nesting,
// huge attribute lists and huge text nodes are refused or handled within
// bounded time and memory; a very deep tree built by a program is freed.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "platform/sanitizer.h"
#include "platform/ssock.h"
#include "quilan/elem.h"
#include "quilan/http.h"
#include "quilan/reply.h"
#include "quilan/xmlreader.h"
#include "support/child.h"
#include "support/clock.h"

namespace {

constexpr bool kAsan = QN_ASAN;

// Outcome of one parse: refused (no tree or a parse error), the tree as
// compact text, and the error text.
struct Outcome {
    bool refused = false;
    std::string tree;
    std::string error;
};

std::string tree_text(const qn_elem_t *root)
{
    if (!root)
        return "";
    char *text = qn_elem_encode(root, -1, "");
    std::string out = text ? text : "";
    qn_free(text);
    return out;
}

Outcome read_request(const std::string &doc)
{
    Outcome o;
    qn_elem_t *root = qn_vorn_get_elem_from_raw_xmlinput(doc.c_str());
    o.refused = root == nullptr;
    o.tree = tree_text(root);
    qn_elem_free(root);
    return o;
}

Outcome read_reply(const std::string &doc)
{
    Outcome o;
    xml_ctx *r = xml_create();
    EXPECT_NE(r, nullptr);
    if (!r)
        return o;
    EXPECT_EQ(xml_parse_string(doc.c_str(), r), 1);
    o.refused = r->parse_error != nullptr;
    if (r->parse_error)
        o.error = r->parse_error;
    o.tree = tree_text(r->elemStack[0].elem);
    xml_release(r);
    return o;
}

using Parser = Outcome (*)(const std::string &);
struct NamedParser {
    const char *name;
    Parser parse;
};
constexpr NamedParser kParsers[] = {{"reader", read_request}, {"reply", read_reply}};

// Peak resident size since the last reset, in kB (Linux).
long peak_rss_kb() { return qn_test::status_kb("VmHWM"); }

void reset_peak_rss()
{
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
}

// A file whose contents must never show up in a parsed tree.
struct SecretFile {
    std::string path;
    std::string dtd_path;
    static constexpr const char *kMarker = "XXE-MARKER-7f3c";
    SecretFile()
    {
        char tmpl[] = "/tmp/qn_xxe_XXXXXX";
        const char *dir = mkdtemp(tmpl);
        EXPECT_NE(dir, nullptr);
        path = std::string(dir) + "/secret.txt";
        dtd_path = std::string(dir) + "/evil.dtd";
        std::ofstream(path) << kMarker;
        std::ofstream(dtd_path) << "<!ENTITY leak \"" << kMarker << "\">\n"
                                << "<!ENTITY file SYSTEM \"file://" << path << "\">\n";
    }
    ~SecretFile()
    {
        std::remove(path.c_str());
        std::remove(dtd_path.c_str());
        std::remove(path.substr(0, path.rfind('/')).c_str());
    }
};

TEST(XmlAttack, ExternalEntitiesAndDtdsAreNeverLoaded)
{
    SecretFile secret;
    const std::string docs[] = {
        // External general entity.
        "<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + secret.path + "\">]><r>&x;</r>",
        // External DTD declaring entities.
        "<!DOCTYPE r SYSTEM \"file://" + secret.dtd_path + "\"><r>&leak;&file;</r>",
        // External parameter entity pulling the DTD in.
        "<!DOCTYPE r [<!ENTITY % p SYSTEM \"file://" + secret.dtd_path + "\"> %p;]><r>&leak;</r>",
        // An entity in an attribute value.
        "<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + secret.path + "\">]><r a=\"&x;\"/>",
    };
    for (const NamedParser &p : kParsers) {
        for (const std::string &doc : docs) {
            SCOPED_TRACE(std::string(p.name) + ": " + doc);
            Outcome o = p.parse(doc);
            EXPECT_EQ(o.tree.find(SecretFile::kMarker), std::string::npos) << o.tree;
            EXPECT_EQ(o.error.find(SecretFile::kMarker), std::string::npos) << o.error;
            // A reference to an entity that does not expand is an error.
            EXPECT_TRUE(o.refused);
        }
    }
}

TEST(XmlAttack, EntityExpansionDoesNotExpand)
{
    // Ten levels of ten references: 10^10 copies if expanded.
    std::string doc = "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY e0 \"lollollollol\">";
    for (int i = 1; i < 10; ++i) {
        doc += "<!ENTITY e" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j)
            doc += "&e" + std::to_string(i - 1) + ";";
        doc += "\">";
    }
    doc += "]><r>&e9;</r>";
    for (const NamedParser &p : kParsers) {
        SCOPED_TRACE(p.name);
        reset_peak_rss();
        const long before = peak_rss_kb();
        const int64_t t0 = qn_test::now_ms();
        Outcome o = p.parse(doc);
        const int64_t took_ms = qn_test::ms_since(t0);
        EXPECT_TRUE(o.refused);
        EXPECT_EQ(o.tree.find("lollol"), std::string::npos);
        EXPECT_LT(took_ms, 2000);
        EXPECT_LT(peak_rss_kb() - before, 32 * 1024);
    }
}

std::string nested(int levels)
{
    std::string doc;
    for (int i = 0; i < levels; ++i)
        doc += "<e" + std::to_string(i) + ">";
    doc += "x";
    for (int i = levels - 1; i >= 0; --i)
        doc += "</e" + std::to_string(i) + ">";
    return doc;
}

TEST(XmlAttack, NestingBeyondTwentyLevelsIsRefused)
{
    for (const NamedParser &p : kParsers) {
        SCOPED_TRACE(p.name);
        Outcome ok = p.parse(nested(20));
        EXPECT_FALSE(ok.refused) << ok.error;
        EXPECT_NE(ok.tree.find("<e19>x</e19>"), std::string::npos);
        for (int levels : {21, 1000, 200000}) {
            SCOPED_TRACE(levels);
            Outcome deep = p.parse(nested(levels));
            EXPECT_TRUE(deep.refused);
            EXPECT_EQ(deep.tree.find("<e20>"), std::string::npos);
        }
    }
    Outcome r = read_reply(nested(21));
    EXPECT_EQ(r.error, "XML is too deeply nested!");
}

std::string many_attributes(int n)
{
    std::string doc = "<r";
    for (int i = 0; i < n; ++i)
        doc += " a" + std::to_string(i) + "='v'";
    return doc + "/>";
}

// Either refused, or handled with every attribute there; in bounded time
// and memory.
void expect_attributes_handled(int n, int limit_s)
{
    const std::string doc = many_attributes(n);
    const std::string last = " a" + std::to_string(n - 1) + "=\"v\"";
    for (const NamedParser &p : kParsers) {
        SCOPED_TRACE(std::string(p.name) + " " + std::to_string(n));
        EXPECT_TRUE(qn_test::passes_in_child(
            [&] {
                reset_peak_rss();
                const long before = peak_rss_kb();
                Outcome o = p.parse(doc);
                const bool handled = o.refused || o.tree.find(last) != std::string::npos;
                return handled && peak_rss_kb() - before < 1024 * 1024;
            },
            limit_s));
    }
}

TEST(XmlAttack, MillionAttributesAreRefusedOrHandled)
{
    expect_attributes_handled(1000000, kAsan ? 30 : 10);
}

// Writes the reply head and tail around `text_bytes` bytes of text from a
// thread, in blocks, so that the document is never held in memory whole.
void stream_big_text(int fd, size_t text_bytes)
{
    auto send_all = [fd](const char *p, size_t n) {
        while (n > 0) {
            ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
            if (w <= 0)
                return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    };
    const std::string head = "<quilan><results status='passed'><blob>";
    const std::string tail = "</blob></results></quilan>";
    std::string block(64 * 1024, 'x');
    bool ok = send_all(head.data(), head.size());
    for (size_t sent = 0; ok && sent < text_bytes; sent += block.size())
        ok = send_all(block.data(), std::min(block.size(), text_bytes - sent));
    if (ok)
        send_all(tail.data(), tail.size());
    ::shutdown(fd, SHUT_WR);
}

TEST(XmlAttack, HundredMegabyteTextNodeThroughTheSocketFeeder)
{
    constexpr size_t kText = 100u * 1024 * 1024;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ssock_t *sock = ssock_new_fd(fds[0], 20000);
    ASSERT_NE(sock, nullptr);
    xml_ctx *r = xml_create();
    ASSERT_NE(r, nullptr);

    reset_peak_rss();
    const long before = peak_rss_kb();
    std::thread writer(stream_big_text, fds[1], kText);
    const bool read_all = xml_parse(sock, r, -1);
    writer.join();
    const long delta_kb = peak_rss_kb() - before;
    ::close(fds[1]);

    EXPECT_TRUE(read_all);
    if (r->parse_error) {
        // Refusing the node is acceptable; it must say so.
        EXPECT_EQ(r->api_error, JV_API_PARSE_ERROR);
    } else {
        const qn_elem_t *root = r->elemStack[0].elem;
        ASSERT_NE(root, nullptr);
        const qn_elem_t *results = root->children;
        ASSERT_NE(results, nullptr);
        const char *blob = qn_child_get_string(results, "blob");
        ASSERT_NE(blob, nullptr);
        EXPECT_EQ(strlen(blob), kText);
    }
    // The text is held once in the tree plus its growing buffer: a small
    // multiple of the text, never the unbounded growth of an accumulated
    // body or of repeated copies.
    const long limit_kb = static_cast<long>(kText / 1024) * (kAsan ? 7 : 4);
    EXPECT_LT(delta_kb, limit_kb) << "peak RSS grew by " << delta_kb << " kB";
    xml_release(r);
    ssock_delete(sock);
}

TEST(XmlAttack, HugeAnnouncedChunkCostsOnlyWhatArrives)
{
    // The sanitizer's shadow memory does not live with an address-space limit.
    if (kAsan)
        GTEST_SKIP() << "needs an address-space limit";
    // With the address space capped at 512 MB above what is in use, a chunk
    // announced at almost 4 GB of which 10 bytes arrive must be read (and
    // refused at the end of the stream) without asking for the 4 GB.
    EXPECT_TRUE(qn_test::passes_in_child(
        [] {
            int fds[2];
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
                return false;
            const char input[] = "fffffff0\r\n0123456789";
            if (::send(fds[1], input, sizeof input - 1, 0) != sizeof input - 1)
                return false;
            ::shutdown(fds[1], SHUT_WR);
            ssock_t *sock = ssock_new_fd(fds[0], 2000);
            if (!sock)
                return false;
            const rlim_t cap =
                static_cast<rlim_t>(qn_test::status_kb("VmSize") + 512 * 1024) * 1024;
            struct rlimit lim = {cap, cap};
            if (setrlimit(RLIMIT_AS, &lim) != 0)
                return false;
            // Allocation failures are logged on standard error: watch for them.
            int err[2];
            if (pipe(err) != 0)
                return false;
            dup2(err[1], 2);
            char *buf = nullptr;
            size_t got = 0;
            const bool ok = http_read_chunk(sock, &buf, &got);
            fflush(stderr);
            close(err[1]);
            close(2);
            char logged[512] = {0};
            const ssize_t n = read(err[0], logged, sizeof logged - 1);
            ssock_delete(sock);
            return !ok && buf == nullptr && n <= 0;
        },
        10));
}

TEST(XmlAttack, MillionLevelTreeIsFreedWithoutRecursion)
{
    // In a child, so that the stack overflow of a recursive free fails the
    // test instead of ending the whole run.
    EXPECT_TRUE(qn_test::passes_in_child(
        [] {
            qn_elem_t *root = qn_elem_new("level");
            if (!root)
                return false;
            qn_elem_t *at = root;
            for (int i = 0; i < 1000000; ++i) {
                qn_elem_t *c = qn_child_add(at, qn_elem_new("level"));
                if (!c)
                    return false;
                at = c;
            }
            qn_child_add_string(at, "leaf", "x");
            qn_elem_free(root);
            return true;
        },
        kAsan ? 60 : 20));
}

}  // namespace
