// Parsed trees live in arena regions: every element operation must give
// the same results on them as on a tree built node by node, in whatever
// order their parts are freed, on whatever thread, and every region must
// go back once nothing lives in it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "elem_alloc_sweep.h"
#include "platform/pool_arena.h"
#include "quilan/reply.h"
#include "quilan/xmlreader.h"
#include "reply_test_util.h"

namespace {

using qn_test::elem_dump;
using quilan::detail::arena_regions_live;

constexpr char kDoc[] = "<r><a x=\"1\" y=\"2\">t1</a><b>t2<c/>t3</b><d>tail</d></r>";
constexpr char kDump[] = "r(a[x=1 y=2]{t1},b{t2t3}(c),d{tail})";

// The tree of kDoc, built node by node from the pool.
qn_elem_t *pool_tree()
{
    qn_elem_t *r = qn_elem_new("r");
    qn_elem_t *a = qn_child_add(r, qn_elem_new("a"));
    qn_attr_set(a, "x", "1");
    qn_attr_set(a, "y", "2");
    qn_elem_set_content(a, "t1");
    qn_elem_t *b = qn_child_add(r, qn_elem_new("b"));
    qn_elem_set_content(b, "t2t3");
    qn_child_add(b, qn_elem_new("c"));
    qn_elem_set_content(qn_child_add(r, qn_elem_new("d")), "tail");
    return r;
}

// A document's tree from the reply parser, taken out of its context.
qn_elem_t *reply_tree(const std::string &doc)
{
    xml_ctx *r = xml_create();
    if (!r)
        return nullptr;
    xml_parse_string(doc.c_str(), r);
    qn_elem_t *root = r->parse_error ? nullptr : r->elemStack[0].elem;
    if (root)
        r->elemStack[0].elem = nullptr;
    xml_release(r);
    return root;
}

qn_elem_t *reader_tree(const std::string &doc)
{
    return qn_vorn_get_elem_from_raw_xmlinput(doc.c_str());
}

struct builder {
    const char *name;
    std::function<qn_elem_t *()> make;
};

const builder kBuilders[] = {
    {"pool", pool_tree},
    {"reply parser", [] { return reply_tree(kDoc); }},
    {"XML reader", [] { return reader_tree(kDoc); }},
};

// An operation on the tree of kDoc, with what it must give. It may free
// the tree or put another in its place (root).
struct operation {
    const char *name;
    std::function<std::string(qn_elem_t *&root)> run;
    const char *want;
};

qn_elem_t *child(qn_elem_t *e, const char *name) { return qn_elem_child(e, name); }

const operation kOperations[] = {
    {"content set, also to itself",
     [](qn_elem_t *&r) {
         qn_elem_set_content(child(r, "a"), "new");
         qn_elem_t *b = child(r, "b");
         qn_elem_set_content(b, b->contents);
         qn_elem_set_content(child(r, "d"), "");
         return elem_dump(r);
     },
     "r(a[x=1 y=2]{new},b{t2t3}(c),d{})"},
    {"name replaced by the caller",
     [](qn_elem_t *&r) {
         qn_elem_t *a = child(r, "a");
         mempool_free(mempool_default(), const_cast<char *>(a->name));
         a->name = mempool_strdup(mempool_default(), "renamed");
         qn_elem_t *c = child(child(r, "b"), "c");
         mempool_free(mempool_default(), const_cast<char *>(c->name));
         c->name = "borrowed";
         c->name_is_const = 1;
         return elem_dump(r);
     },
     "r(renamed[x=1 y=2]{t1},b{t2t3}(borrowed),d{tail})"},
    {"attributes replaced, added past the table and removed",
     [](qn_elem_t *&r) {
         qn_elem_t *a = child(r, "a");
         qn_attr_set(a, "x", "9");
         for (const char *k : {"k1", "k2", "k3", "k4", "k5"})
             qn_attr_set(a, k, k);
         strtab_remove(a->attr, "y");
         qn_attr_set(child(r, "d"), "n", "v");
         return elem_dump(r) + " " + qn_attr_get(a, "k5");
     },
     "r(a[k1=k1 k2=k2 k3=k3 k4=k4 k5=k5 x=9]{t1},b{t2t3}(c),d[n=v]{tail}) k5"},
    {"child detached and freed, another added",
     [](qn_elem_t *&r) {
         qn_elem_t *b = child(r, "b");
         qn_child_detach(r, b);
         qn_elem_free(b);
         qn_child_add_string(r, "e", "added");
         return elem_dump(r);
     },
     "r(a[x=1 y=2]{t1},d{tail},e{added})"},
    {"children re-attached elsewhere",
     [](qn_elem_t *&r) {
         qn_elem_t *b = child(r, "b");
         qn_elem_t *d = child(r, "d");
         qn_child_detach(r, b);
         qn_child_add(d, b);
         qn_child_reattach_all(b, child(r, "a"));
         return elem_dump(r);
     },
     "r(a[x=1 y=2]{t1}(c),d{tail}(b{t2t3}))"},
    {"subtree moved into a pool tree, its old tree freed",
     [](qn_elem_t *&r) {
         qn_elem_t *other = qn_elem_new("o");
         qn_elem_t *b = child(r, "b");
         qn_child_detach(r, b);
         qn_child_add(other, b);
         qn_elem_free(r);
         r = other;
         qn_child_add_string(b, "late", "x");
         return elem_dump(r);
     },
     "o(b{t2t3}(c,late{x}))"},
    {"texts grown and freed by the caller",
     [](qn_elem_t *&r) {
         qn_elem_t *a = child(r, "a");
         char *text = static_cast<char *>(mempool_realloc(mempool_default(), a->contents, 64));
         std::strcat(text, "+more");
         a->contents = text;
         qn_elem_t *d = child(r, "d");
         mempool_free(mempool_default(), d->contents);
         d->contents = nullptr;
         qn_free(const_cast<char *>(d->name));
         d->name = mempool_strdup(mempool_default(), "d2");
         return elem_dump(r);
     },
     "r(a[x=1 y=2]{t1+more},b{t2t3}(c),d2)"},
    {"written and read again",
     [](qn_elem_t *&r) {
         char *xml = nullptr;
         size_t len = 0;
         qn_elem_sprintf_compact(&xml, &len, r);
         std::string text = xml ? xml : "";
         mempool_free(mempool_default(), xml);
         qn_elem_t *again = reply_tree(text);
         std::string out = text + " " + elem_dump(again);
         qn_elem_free(again);
         return out;
     },
     "<r><a x=\"1\" y=\"2\">t1</a><b>t2t3<c/></b><d>tail</d></r> r(a[x=1 "
     "y=2]{t1},b{t2t3}(c),d{tail})"},
    {"freed on another thread",
     [](qn_elem_t *&r) {
         std::thread([t = r] { qn_elem_free(t); }).join();
         r = nullptr;
         return std::string("freed");
     },
     "freed"},
};

TEST(ArenaTree, EveryOperationGivesTheSameResultOnPoolAndParsedTrees)
{
    const long regions = arena_regions_live();
    for (const builder &b : kBuilders) {
        SCOPED_TRACE(b.name);
        for (const operation &op : kOperations) {
            SCOPED_TRACE(op.name);
            qn_elem_t *root = b.make();
            ASSERT_NE(root, nullptr);
            ASSERT_EQ(elem_dump(root), kDump);
            EXPECT_EQ(op.run(root), op.want);
            qn_elem_free(root);
            EXPECT_EQ(arena_regions_live(), regions);
        }
    }
}

// A reply whose tree spans several regions: a root with `parts` children,
// each with `each` records.
std::string large_doc(int parts, int each)
{
    std::string d = "<root>";
    for (int p = 0; p < parts; ++p) {
        d += "<part n=\"" + std::to_string(p) + "\">";
        for (int i = 0; i < each; ++i)
            d += "<rec id=\"" + std::to_string(i) + "\"><name>n" + std::to_string(i) +
                 "</name><v>a&amp;b</v></rec>";
        d += "</part>";
    }
    return d + "</root>";
}

TEST(ArenaTree, PartsFreedInEveryOrderGiveTheirRegionsBack)
{
    const std::string doc = large_doc(4, 300);
    const long regions = arena_regions_live();
    std::vector<int> order{0, 1, 2, 3, 4};  // 0: the root, 1-4: its detached parts
    std::vector<std::string> want;
    int orders = 0;
    do {
        qn_elem_t *root = (orders % 2 ? reader_tree : reply_tree)(doc);
        ASSERT_NE(root, nullptr);
        ASSERT_GT(arena_regions_live(), regions + 1) << "the tree must span regions";
        std::vector<qn_elem_t *> parts{root};
        while (root->children) {
            qn_elem_t *p = root->children;
            qn_child_detach(root, p);
            parts.push_back(p);
        }
        ASSERT_EQ(parts.size(), 5u);
        if (want.empty())
            for (qn_elem_t *p : parts)
                want.push_back(elem_dump(p));
        for (size_t i = 0; i < order.size(); ++i) {
            // What is not freed yet is whole.
            for (size_t j = i; j < order.size(); ++j)
                ASSERT_EQ(elem_dump(parts[order[j]]), want[order[j]]);
            qn_elem_free(parts[order[i]]);
        }
        EXPECT_EQ(arena_regions_live(), regions);
        ++orders;
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(orders, 120);
}

TEST(ArenaTree, DetachedSubtreeOutlivesItsParsedTreeAndItsContext)
{
    const long regions = arena_regions_live();
    xml_ctx *r = xml_create();
    ASSERT_EQ(xml_parse_string(large_doc(2, 400).c_str(), r), 1);
    qn_elem_t *root = r->elemStack[0].elem;
    qn_elem_t *last = root->lastchild;
    qn_child_detach(root, last);
    const std::string want = elem_dump(last);
    xml_release(r);  // frees the rest of the tree and closes the arena
    EXPECT_EQ(elem_dump(last), want);
    EXPECT_GT(arena_regions_live(), regions);
    qn_elem_t *rec = last->children;
    qn_elem_set_content(rec, "changed");
    EXPECT_STREQ(qn_elem_get_content(rec), "changed");
    qn_elem_free(last);
    EXPECT_EQ(arena_regions_live(), regions);
}

TEST(ArenaTree, TreesParsedOnOneThreadAreFreedOnOthers)
{
    xml_global_init();  // as a program does before parsing on threads
    const std::string doc = large_doc(3, 200);
    qn_elem_t *good = reply_tree(doc);
    const std::string want = elem_dump(good);
    qn_elem_free(good);
    const long regions = arena_regions_live();
    constexpr int kThreads = 4, kTrees = 20;
    std::vector<std::vector<qn_elem_t *>> trees(kThreads);
    std::vector<std::thread> makers;
    for (int t = 0; t < kThreads; ++t)
        makers.emplace_back([&, t] {
            for (int i = 0; i < kTrees; ++i)
                trees[t].push_back((i % 2 ? reader_tree : reply_tree)(doc));
        });
    for (auto &th : makers)
        th.join();
    // Each thread frees another's trees, parts of each in two threads.
    std::vector<std::thread> freers;
    for (int t = 0; t < kThreads; ++t)
        freers.emplace_back([&, t] {
            for (qn_elem_t *e : trees[(t + 1) % kThreads]) {
                EXPECT_EQ(elem_dump(e), want);
                qn_elem_t *part = e->children;
                qn_child_detach(e, part);
                std::thread([part] { qn_elem_free(part); }).join();
                qn_elem_free(e);
            }
        });
    for (auto &th : freers)
        th.join();
    EXPECT_EQ(arena_regions_live(), regions);
}

TEST(ArenaTree, AllocationFailuresInAMultiRegionParseLoseNoReference)
{
    const std::string doc = large_doc(2, 130);
    const long regions = arena_regions_live();
    qn_elem_t *good = reply_tree(doc);
    const std::string want = elem_dump(good);
    EXPECT_GT(arena_regions_live(), regions + 1) << "the tree must span regions";
    qn_elem_free(good);
    for (auto parse : {reply_tree, reader_tree}) {
        const long made = alloc_failure_sweep([&] { return parse(doc); },
                                              [&](qn_elem_t *root, bool failed, long n) {
                                                  if (!failed || root) {
                                                      EXPECT_EQ(elem_dump(root), want) << n;
                                                  }
                                                  qn_elem_free(root);
                                                  EXPECT_EQ(arena_regions_live(), regions) << n;
                                              },
                                              20000);
        // Each node, text and table is an allocation the seam can refuse.
        EXPECT_GT(made, 1000);
    }
}

TEST(ArenaTree, PoolCallsKnowArenaPieces)
{
    const long regions = arena_regions_live();
    qn_elem_t *root = reply_tree(large_doc(1, 10));
    ASSERT_NE(root, nullptr);
    qn_elem_t *name = root->children->children->children;  // <name>
    // Texts the caller frees, grows or shrinks one by one.
    char *text = name->contents;
    name->contents = static_cast<char *>(mempool_realloc(mempool_default(), text, 2));
    EXPECT_EQ(std::string(name->contents, 1), "n");
    name->contents[1] = '\0';
    EXPECT_EQ(elem_dump(name), "name{n}");
    qn_elem_free(root);
    EXPECT_EQ(arena_regions_live(), regions);
    // A freed tree's regions are kept for the next parse, and a trim gives
    // their pages back.
    qn_elem_t *big = reply_tree(large_doc(4, 400));
    qn_elem_free(big);
    EXPECT_GT(mempool_trim(), size_t(0));
    qn_elem_t *again = reply_tree(large_doc(4, 400));
    EXPECT_NE(again, nullptr);
    qn_elem_free(again);
}

}  // namespace
