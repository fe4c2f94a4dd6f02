// Trees far deeper than a walk by recursion could take: the writers in both
// layouts, the child-writer hook, the UTF-8 check and repair and a whole
// server call, each checked for its exact output. Every deep case runs on a
// thread with a stack of a fixed size, whatever the process's limit is.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "elem_alloc_sweep.h"
#include "quilan/elem.h"
#include "server_test_util.h"

namespace {

using namespace qn_test;

constexpr int kDepth = 1000000;
constexpr size_t kNormalStack = size_t(8) << 20;
constexpr const char *kBad = "\x80";
constexpr const char *kFffd = "\xEF\xBF\xBD";

// Runs fn on a thread with a stack of `bytes`.
template <typename F> void on_stack(size_t bytes, F fn)
{
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
    pthread_t t;
    auto run = [](void *p) -> void * {
        (*static_cast<F *>(p))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&t, &attr, run, &fn), 0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
}

// A chain of `depth` elements "d" under `top` (or a new root): the first one
// carries the attribute k="v", the innermost the content "x<y", and the one
// at depth `mid` (when >= 0) the content `mid_text`. Returns the first.
qn_elem_t *chain(int depth, qn_elem_t *top = nullptr, int mid = -1, const char *mid_text = "")
{
    qn_elem_t *first = qn_elem_new("d");
    if (!first || !qn_attr_set(first, "k", "v"))
        return nullptr;
    if (top && !qn_child_add(top, first))
        return nullptr;
    qn_elem_t *at = first;
    for (int i = 1; i < depth; ++i) {
        if (i - 1 == mid && !qn_elem_set_content(at, mid_text))
            return nullptr;
        at = qn_child_add(at, qn_elem_new("d"));
        if (!at)
            return nullptr;
    }
    return qn_elem_set_content(at, "x<y") ? first : nullptr;
}

std::string repeat(const std::string &s, int n)
{
    std::string out;
    out.reserve(s.size() * size_t(n));
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// The compact text of chain(depth, top, mid, mid_text) with prefix ns.
std::string compact(int depth, const std::string &ns = "", int mid = -1,
                    const std::string &mid_text = "")
{
    const std::string open = "<" + ns + "d>";
    std::string s = "<" + ns + "d " + ns + "k=\"v\">";
    if (mid >= 0)
        s += repeat(open, mid) + mid_text + repeat(open, depth - 1 - mid);
    else
        s += repeat(open, depth - 1);
    return s + "x&lt;y" + repeat("</" + ns + "d>", depth);
}

// The pretty text of chain(depth) from indent with prefix ns.
std::string pretty(int depth, int indent, const std::string &ns)
{
    std::string s;
    for (int i = 0; i < depth; ++i) {
        s += std::string(size_t(indent + 8 * i), ' ') + "<" + ns + "d";
        if (i == 0)
            s += " " + ns + "k=\"v\"";
        s += i + 1 < depth ? ">\n" : ">x&lt;y</" + ns + "d>\n";
    }
    for (int i = depth - 2; i >= 0; --i)
        s += std::string(size_t(indent + 8 * i), ' ') + "</" + ns + "d>\n";
    return s;
}

int append(const char *piece, void *data)
{
    *static_cast<std::string *>(data) += piece;
    return 1;
}

// The library's text as a string ("" for null), released.
std::string take(char *text)
{
    std::string s = text ? text : "";
    qn_free(text);
    return s;
}

// What was written to fp (null: ""), which is closed.
std::string read_back(FILE *fp)
{
    std::string s;
    if (!fp)
        return s;
    std::rewind(fp);
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, fp)) > 0;)
        s.append(buf, n);
    std::fclose(fp);
    return s;
}

// A hook that counts its calls and hands each child to the library's writer.
long g_hook_calls;
bool_t counting_hook(const qn_elem_t *e, int indent, const char *ns, qn_elem_output_cb_t cb,
                     void *data, bool_t x)
{
    ++g_hook_calls;
    return qn_elem_encode_cb(e, indent, ns, cb, data, x);
}

// Every writer on one chain of a million levels, built once.
class DeepChain : public ::testing::Test {
protected:
    static void SetUpTestSuite() { root_ = chain(kDepth); }
    static void TearDownTestSuite()
    {
        qn_elem_free(root_);
        root_ = nullptr;
    }
    void SetUp() override { ASSERT_NE(root_, nullptr); }
    static qn_elem_t *root_;
};
qn_elem_t *DeepChain::root_ = nullptr;

TEST_F(DeepChain, CompactWritersGiveEveryLevel)
{
    const std::string want = compact(kDepth);
    const qn_elem_t *root = root_;
    struct Writer {
        const char *name;
        std::string (*write)(const qn_elem_t *);
    };
    const Writer writers[] = {
        {"qn_elem_encode", [](const qn_elem_t *e) { return take(qn_elem_encode(e, -1, "")); }},
        {"qn_elem_sprintf_compact",
         [](const qn_elem_t *e) {
             char *text = mempool_strdup(mempool_default(), "pre");
             size_t len = 3;
             const bool_t ok = qn_elem_sprintf_compact(&text, &len, e);
             std::string s = take(text);
             if (!ok || len != s.size() || s.compare(0, 3, "pre") != 0)
                 return std::string("<failed>");
             return s.substr(3);
         }},
        {"qn_elem_encode_cb",
         [](const qn_elem_t *e) {
             std::string s;
             return qn_elem_encode_cb(e, -1, "", append, &s, 1) ? s : "<failed>";
         }},
        {"qn_elem_encode_cb_common with qn_elem_encode_cb",
         [](const qn_elem_t *e) {
             std::string s;
             return qn_elem_encode_cb_common(e, -1, "", append, &s, 1, qn_elem_encode_cb)
                        ? s
                        : "<failed>";
         }},
        {"a hook that hands on to qn_elem_encode_cb",
         [](const qn_elem_t *e) {
             std::string s;
             g_hook_calls = 0;
             const bool_t ok = qn_elem_encode_cb_common(e, -1, "", append, &s, 1, counting_hook);
             return ok && g_hook_calls == 1 ? s : "<failed>";  // the root has one child
         }},
    };
    for (const Writer &w : writers) {
        SCOPED_TRACE(w.name);
        std::string got;
        on_stack(kNormalStack, [&] { got = w.write(root); });
        ASSERT_EQ(got.size(), want.size());
        EXPECT_EQ(got.compare(0, 15, "<d k=\"v\"><d><d>"), 0) << got.substr(0, 15);
        EXPECT_EQ(got.find("x&lt;y"), 9 + 3 * size_t(kDepth - 1));  // after every start tag
        EXPECT_EQ(got.substr(got.size() - 12), "</d></d></d>");
        EXPECT_TRUE(got == want);
    }

    // A prefix goes on every element and attribute, as on a shallow tree.
    std::string got;
    on_stack(kNormalStack, [&] { got = take(qn_elem_encode(root, -1, "p:")); });
    EXPECT_TRUE(got == compact(kDepth, "p:")) << got.substr(0, 40);
}

TEST_F(DeepChain, Utf8CheckAndRepairGoDownAndPutTheLinksBack)
{
    qn_elem_t *root = root_;
    bool_t valid = 0, repaired = 0;
    on_stack(kNormalStack, [&] {
        valid = qn_elem_valid_utf8(nullptr, root);
        repaired = qn_elem_substitute_utf8(root);
    });
    EXPECT_TRUE(valid);
    EXPECT_TRUE(repaired);
    // Walked to the end and left as it was.
    const qn_elem_t *e = root;
    int depth = 1;
    for (; e->children; e = e->children, ++depth)
        ASSERT_TRUE(e->children == e->lastchild && e->children->next == nullptr) << depth;
    EXPECT_EQ(depth, kDepth);
    EXPECT_STREQ(e->contents, "x<y");
}

// The pretty layout of a chain grows with the square of its depth (eight
// spaces a level on every line), so it runs on a small stack instead: two
// thousand levels take some 320 KiB of stack when written by recursion.
TEST(DeepTree, PrettyLayoutOnASmallStack)
{
    constexpr int depth = 2000;
    qn_elem_t *root = chain(depth);
    ASSERT_NE(root, nullptr);
    std::string sprintf_text, encode_text, cb_text, hook_text, file_text;
    bool_t printed = 0;
    FILE *fp = std::tmpfile();
    ASSERT_NE(fp, nullptr);
    on_stack(size_t(128) << 10, [&] {
        sprintf_text = take(qn_elem_sprintf(root));
        encode_text = take(qn_elem_encode(root, 4, "p:"));
        if (!qn_elem_encode_cb(root, 0, "", append, &cb_text, 1))
            cb_text = "<failed>";
        if (!qn_elem_encode_cb_common(root, 0, "", append, &hook_text, 1, qn_elem_encode_cb))
            hook_text = "<failed>";
        printed = qn_elem_printf_pretty(fp, root);
    });
    file_text = read_back(fp);

    const std::string want = pretty(depth, 0, "");
    const std::string deepest = std::string(8 * (depth - 1), ' ') + "<d>x&lt;y</d>\n";
    EXPECT_EQ(sprintf_text.compare(0, 22, "<d k=\"v\">\n        <d>\n"), 0);
    EXPECT_NE(sprintf_text.find("\n" + deepest), std::string::npos);
    EXPECT_EQ(sprintf_text.substr(sprintf_text.size() - 18), "        </d>\n</d>\n");
    EXPECT_TRUE(sprintf_text == want) << sprintf_text.substr(0, 40);
    EXPECT_TRUE(encode_text == pretty(depth, 4, "p:")) << encode_text.substr(0, 40);
    EXPECT_TRUE(cb_text == want);
    EXPECT_TRUE(hook_text == want);
    EXPECT_TRUE(printed);
    EXPECT_TRUE(file_text == want);
    qn_elem_free(root);
}

// Deeper than the walk's first frames, so that its stack must grow: every
// failing run reports ENOMEM, and the text it leaves is a prefix.
TEST(DeepTree, WalkMemoryFailureIsAFailedWrite)
{
    constexpr int depth = 200;
    qn_elem_t *root = chain(depth);
    ASSERT_NE(root, nullptr);
    struct Run {
        bool ok;
        int err;
        std::string text;
    };
    struct Case {
        const char *name;
        std::string want;
        Run (*run)(const qn_elem_t *);
    };
    const Case cases[] = {
        {"qn_elem_encode compact", compact(depth),
         [](const qn_elem_t *e) {
             errno = 0;
             char *t = qn_elem_encode(e, -1, "");
             return Run{t != nullptr, errno, take(t)};
         }},
        {"qn_elem_sprintf", pretty(depth, 0, ""),
         [](const qn_elem_t *e) {
             errno = 0;
             char *t = qn_elem_sprintf(e);
             return Run{t != nullptr, errno, take(t)};
         }},
        {"qn_elem_sprintf_compact", compact(depth),
         [](const qn_elem_t *e) {
             char *t = nullptr;
             size_t len = 0;
             errno = 0;
             const bool ok = qn_elem_sprintf_compact(&t, &len, e);
             const int err = errno;
             std::string s = t ? t : "";
             qn_free(t);
             return Run{ok && len == s.size(), err, s};
         }},
        {"qn_elem_encode_cb pretty", pretty(depth, 0, ""),
         [](const qn_elem_t *e) {
             std::string s;
             errno = 0;
             const bool ok = qn_elem_encode_cb(e, 0, "", append, &s, 1);
             return Run{ok, errno, s};
         }},
        {"qn_elem_printf_pretty", pretty(depth, 0, ""),
         [](const qn_elem_t *e) {
             FILE *fp = std::tmpfile();
             errno = 0;
             const bool ok = fp && qn_elem_printf_pretty(fp, e);
             const int err = errno;
             return Run{ok, err, read_back(fp)};
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto judge = [&](const Run &r, bool failed, long n) {
            if (failed) {
                EXPECT_FALSE(r.ok) << n;
                EXPECT_EQ(r.err, ENOMEM) << n;
                EXPECT_EQ(c.want.compare(0, r.text.size(), r.text), 0) << n;
            } else {
                EXPECT_TRUE(r.ok);
                EXPECT_TRUE(r.text == c.want);
            }
        };
        // Some run failed: the callback writers allocate only for the walk.
        EXPECT_GT(alloc_failure_sweep([&] { return c.run(root); }, judge), 0);
    }
    qn_elem_free(root);
}

// r(a(b, c(d)), e, f(g)), each of whose elements gets an invalid content in
// turn. The check stops there and the repair fails there (no memory for the
// copy); both must leave every link as it was.
TEST(DeepTree, Utf8WalkStoppedEarlyPutsTheLinksBack)
{
    const char *names[] = {"r", "a", "b", "c", "d", "e", "f", "g"};
    for (const char *bad_at : names) {
        SCOPED_TRACE(bad_at);
        std::vector<qn_elem_t *> all;
        auto make = [&](qn_elem_t *parent, const char *name) {
            qn_elem_t *e = qn_elem_new(name);
            if (parent)
                qn_child_add(parent, e);
            if (std::string(name) == bad_at)
                qn_elem_set_content(e, kBad);
            all.push_back(e);
            return e;
        };
        qn_elem_t *r = make(nullptr, "r");
        qn_elem_t *a = make(r, "a");
        make(a, "b");
        make(make(a, "c"), "d");
        make(r, "e");
        make(make(r, "f"), "g");
        const std::string before = take(qn_elem_encode(r, -1, ""));
        auto links_intact = [&] {
            for (const qn_elem_t *e : all) {
                if (!e->children)
                    continue;
                if (e->lastchild->next)
                    return false;
                size_t n = 0;
                const qn_elem_t *c = e->children;
                for (; c != e->lastchild && n < all.size(); c = c->next)
                    ++n;
                if (c != e->lastchild)
                    return false;
            }
            return true;
        };

        EXPECT_FALSE(qn_elem_valid_utf8(nullptr, r));
        ASSERT_TRUE(links_intact());
        EXPECT_EQ(take(qn_elem_encode(r, -1, "")), before);

        mempool_fail_at(1);
        const bool_t repaired = qn_elem_substitute_utf8(r);
        mempool_fail_at(0);
        EXPECT_FALSE(repaired);
        ASSERT_TRUE(links_intact());
        EXPECT_EQ(take(qn_elem_encode(r, -1, "")), before);

        EXPECT_TRUE(qn_elem_substitute_utf8(r));
        ASSERT_TRUE(links_intact());
        std::string want = before;
        want.replace(want.find(kBad), 1, kFffd);
        EXPECT_EQ(take(qn_elem_encode(r, -1, "")), want);
        EXPECT_TRUE(qn_elem_valid_utf8(nullptr, r));
        qn_elem_free(r);
    }
}

// A handler whose output is a chain of a million levels with an invalid
// byte in the content halfway down.
void deep_output(vorn_t *, qn_elem_t *, qn_elem_t *out)
{
    chain(kDepth, out, kDepth / 2, (std::string("mid") + kBad).c_str());
}

vorn_apielement_t no_schema[] = {{nullptr, nullptr, 0, V_PLAIN}};
vorn_apilist_t deep_api[] = {{kNs, "deep", deep_output, "none", VORN_morbel, 0, no_schema},
                             {nullptr, nullptr, nullptr, nullptr, VORN_morbel, 0, nullptr}};

TEST(DeepTree, ServerCallWithADeepResultInEachUtf8Mode)
{
    unsetenv("SCHEMA_VALIDATOR");
    vorn_server_t *server = vorn_server_new(kNs, kDtd, allow_all, nullptr, 1, 0);
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(vorn_add_handler_array(server, deep_api, nullptr));
    vorn_set_logger(server, record_logger);
    vorn_set_logger_flags(server, VORN_LOG_FAILURE);

    const std::string passed = "<results status=\"passed\">";
    const struct {
        vorn_utf8_mode_t mode;
        std::string results;
    } cases[] = {
        {V_UTF8_IGNORE_ERRORS,
         passed + compact(kDepth, "", kDepth / 2, std::string("mid") + kBad) + "</results>"},
        {V_UTF8_SUBSTITUTE_ERRORS,
         passed + compact(kDepth, "", kDepth / 2, std::string("mid") + kFffd) + "</results>"},
        {V_UTF8_FAIL_ON_ERRORS,
         "<results status=\"failed\" reason=\"Internal Error\" errno=\"13114\"/>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        log_reset();
        vorn_set_utf8_mode(server, c.mode);
        std::string reply;
        on_stack(kNormalStack, [&] { reply = execute(server, request("<deep/>")); });
        const std::string want = reply_doc(c.results);
        ASSERT_EQ(reply.size(), want.size());
        EXPECT_TRUE(reply == want) << reply.substr(0, 300);
        ASSERT_GE(g_log.lines.size(), 1u);
        EXPECT_EQ(g_log.lines[0].second,
                  "Invalid UTF-8 sequence in deep: 0x6D 0x69 0x64 >0x80< 0x00");
    }
    vorn_server_free(server);
}

}  // namespace
