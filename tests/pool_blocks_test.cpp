// The blocks behind the default pool: size classes, resizing across them,
// blocks that stay apart under reuse, frees on other threads and at thread
// exit, embedded texts, blocks at page starts, and refusal of foreign
// pointers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "platform/pool_blocks.h"
#include "platform/sanitizer.h"
#include "platform/support.h"
#include "quilan/elem.h"

namespace {

using quilan::detail::block_embed;
using quilan::detail::block_size;
using quilan::detail::kEmbedHeader;

mempool_t *pool() { return mempool_default(); }

bool aligned16(const void *p) { return reinterpret_cast<uintptr_t>(p) % 16 == 0; }

constexpr uintptr_t kPage = 4096;

bool page_start(const void *p) { return reinterpret_cast<uintptr_t>(p) % kPage == 0; }

// A live block with the byte pattern written into it.
struct live {
    unsigned char *p;
    size_t n;
    unsigned char tag;
};

void fill(const live &b) { std::memset(b.p, b.tag, b.n); }

bool intact(const live &b)
{
    for (size_t i = 0; i < b.n; ++i)
        if (b.p[i] != b.tag)
            return false;
    return true;
}

}  // namespace

TEST(PoolBlocks, EverySizeClassAndLargeBlocks)
{
    // Every small size (so both sides of each class edge) and large ones.
    std::vector<size_t> sizes;
    for (size_t n = 0; n <= 520; ++n)
        sizes.push_back(n);
    sizes.insert(sizes.end(), {4096, 1 << 20});
    for (size_t n : sizes) {
        SCOPED_TRACE(n);
        auto *z = static_cast<unsigned char *>(mempool_zalloc(pool(), n));
        ASSERT_NE(z, nullptr);
        EXPECT_TRUE(aligned16(z));
        EXPECT_GE(block_size(z), n);
        for (size_t i = 0; i < n; ++i)
            ASSERT_EQ(z[i], 0) << i;

        // Growing keeps the bytes, whichever classes it crosses.
        std::memset(z, 0x5a, n);
        const size_t grown = n * 3 + 7;
        auto *g = static_cast<unsigned char *>(mempool_realloc(pool(), z, grown));
        ASSERT_NE(g, nullptr);
        EXPECT_TRUE(aligned16(g));
        EXPECT_GE(block_size(g), grown);
        for (size_t i = 0; i < n; ++i)
            ASSERT_EQ(g[i], 0x5a) << i;
        std::memset(g, 0x11, grown);  // the whole of it is usable
        mempool_free(pool(), g);
    }
}

TEST(PoolBlocks, ReusedBlocksNeverOverlap)
{
    std::mt19937 rng(7);
    std::vector<live> blocks;
    unsigned char tag = 1;
    auto add = [&] {
        const size_t n = rng() % 3 == 0 ? rng() % 2000 : rng() % 520;
        auto *p = static_cast<unsigned char *>(mempool_alloc(pool(), n));
        ASSERT_NE(p, nullptr);
        blocks.push_back({p, n, tag});
        tag = static_cast<unsigned char>(tag % 250 + 1);
        fill(blocks.back());
    };
    for (int i = 0; i < 20000; ++i)
        add();
    // Free every other one, resize some, refill: every pattern must survive.
    for (size_t i = 0; i < blocks.size(); i += 2) {
        mempool_free(pool(), blocks[i].p);
        blocks[i].p = nullptr;
    }
    for (size_t i = 1; i < blocks.size(); i += 6) {
        live &b = blocks[i];
        const size_t n = b.n + rng() % 700;
        b.p = static_cast<unsigned char *>(mempool_realloc(pool(), b.p, n));
        ASSERT_NE(b.p, nullptr);
        ASSERT_TRUE(intact(b)) << i;
        b.n = n;
        fill(b);
    }
    for (int i = 0; i < 20000; ++i)
        add();
    for (const live &b : blocks) {
        if (!b.p)
            continue;
        ASSERT_TRUE(intact(b));
        mempool_free(pool(), b.p);
    }
}

TEST(PoolBlocks, BlocksFreedOnOtherThreadsAndAtThreadExit)
{
    // One thread allocates, another frees: far more than a thread keeps, so
    // the lists move between threads.
    constexpr int kCount = 60000;
    std::vector<char *> made(kCount);
    std::thread producer([&] {
        for (int i = 0; i < kCount; ++i) {
            made[i] = static_cast<char *>(mempool_alloc(pool(), 1 + i % 100));
            if (made[i])
                made[i][0] = 'p';
        }
    });
    producer.join();
    std::thread consumer([&] {
        for (char *p : made)
            mempool_free(pool(), p);
    });
    consumer.join();
    for (char *p : made)
        ASSERT_NE(p, nullptr);

    // Threads that end with blocks on their lists, and that free and
    // allocate from thread-local destructors after the hand-over.
    struct late_user {
        char *held = nullptr;
        ~late_user()
        {
            mempool_free(mempool_default(), held);
            char *again = mempool_strdup(mempool_default(), "after exit");
            if (again && std::strcmp(again, "after exit") == 0)
                mempool_free(mempool_default(), again);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            thread_local late_user user;
            user.held = mempool_strdup(mempool_default(), "held to the end");
            for (int i = 0; i < 20000; ++i)
                mempool_free(mempool_default(), mempool_alloc(mempool_default(), 16 + i % 64));
        });
    }
    for (std::thread &t : threads)
        t.join();

    // What those threads left is handed out again, intact and apart.
    std::vector<live> after;
    for (int i = 0; i < 5000; ++i) {
        auto *p = static_cast<unsigned char *>(mempool_alloc(pool(), 16 + i % 64));
        ASSERT_NE(p, nullptr);
        after.push_back(
            {p, static_cast<size_t>(16 + i % 64), static_cast<unsigned char>(i % 200 + 1)});
        fill(after.back());
    }
    for (const live &b : after) {
        EXPECT_TRUE(intact(b));
        mempool_free(pool(), b.p);
    }
}

TEST(PoolBlocks, EmbeddedTextsLiveAndDieWithTheirHost)
{
    auto *host = static_cast<char *>(mempool_alloc(pool(), 128));
    ASSERT_NE(host, nullptr);
    std::memset(host, 'h', 128);
    char *text = block_embed(host + 32, 24);
    std::strcpy(text, "embedded");
    EXPECT_EQ(block_size(text), 24u);
    mempool_free(pool(), text);  // nothing happens: the host holds it
    EXPECT_STREQ(text, "embedded");
    EXPECT_EQ(host[0], 'h');
    // Within its size it stays put; beyond, it moves to a block of its own.
    EXPECT_EQ(mempool_realloc(pool(), text, 20), text);
    auto *moved = static_cast<char *>(mempool_realloc(pool(), text, 300));
    ASSERT_NE(moved, nullptr);
    EXPECT_TRUE(moved < host || moved >= host + 128);
    EXPECT_STREQ(moved, "embedded");
    mempool_free(pool(), moved);
    mempool_free(pool(), host);
}

TEST(PoolBlocks, NodeTextsReplacedLikeAnyPoolText)
{
    const std::string long_name(300, 'n');  // too long to share the node's block
    for (const std::string &name : {std::string("volume"), long_name}) {
        qn_elem_t *root = qn_elem_new("root");
        ASSERT_NE(root, nullptr);
        qn_elem_t *c = qn_child_add_string(root, name.c_str(), "short");
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->name, name);
        EXPECT_STREQ(c->contents, "short");
        // The way a layer repairs a name: release it, put a new pool text.
        mempool_free(pool(), const_cast<char *>(c->name));
        c->name = mempool_strdup(pool(), "renamed");
        const std::string longer(1000, 'c');
        ASSERT_TRUE(qn_elem_set_content(c, longer.c_str()));
        ASSERT_TRUE(qn_elem_set_content(c, "again"));
        ASSERT_TRUE(qn_elem_set_content(c, c->contents));  // its own text
        EXPECT_STREQ(c->name, "renamed");
        EXPECT_STREQ(c->contents, "again");
        qn_elem_free(root);
    }
}

TEST(PoolBlocks, BlocksAndTextsAtTheStartOfAPage)
{
    // Their headers lie on the page before, which the pool reads only when
    // it is pool memory.
    std::vector<char *> hosts;
    char *slot = nullptr;
    char *text = nullptr;
    for (size_t i = 0; i < 100000 && !((slot || QN_ASAN) && text); ++i) {
        const size_t n = 8 + 16 * (i % 8);
        auto *p = static_cast<char *>(mempool_alloc(pool(), n));
        ASSERT_NE(p, nullptr);
        hosts.push_back(p);
        if (page_start(p))
            slot = p;
        // The first page start in the host with a header's room before it.
        const uintptr_t a = reinterpret_cast<uintptr_t>(p);
        const uintptr_t at = (a + kEmbedHeader + kPage - 1) / kPage * kPage;
        if (!text && at + 16 <= a + n)
            text = block_embed(reinterpret_cast<char *>(at) - kEmbedHeader, 16);
    }
    // Under the sanitizer small blocks are large ones, which never start a page.
    if (!QN_ASAN) {
        ASSERT_NE(slot, nullptr);
        EXPECT_GE(block_size(slot), 8u);
        ASSERT_NE(mempool_realloc(pool(), slot, 8), nullptr);
    }
    ASSERT_NE(text, nullptr);
    ASSERT_TRUE(page_start(text));
    EXPECT_EQ(block_size(text), 16u);
    mempool_free(pool(), text);
    for (char *p : hosts)
        mempool_free(pool(), p);

    // Large blocks keep off page starts, fresh and resized, whatever their size.
    std::vector<char *> large;
    for (size_t i = 0; i < 3000; ++i) {
        const size_t n = 600 + 16 * (i % 37);
        auto *p = static_cast<char *>(i % 2 ? mempool_alloc(pool(), n) : mempool_zalloc(pool(), n));
        ASSERT_NE(p, nullptr);
        EXPECT_FALSE(page_start(p));
        std::memset(p, static_cast<int>(i % 250 + 1), n);
        large.push_back(p);
    }
    for (size_t i = 0; i < large.size(); ++i) {
        const size_t n = 600 + 16 * (i % 37);
        auto *p = static_cast<char *>(mempool_realloc(pool(), large[i], n + 40 + i % 700));
        ASSERT_NE(p, nullptr);
        EXPECT_FALSE(page_start(p));
        ASSERT_EQ(p[0], static_cast<char>(i % 250 + 1));
        ASSERT_EQ(p[n - 1], static_cast<char>(i % 250 + 1));
        large[i] = p;
    }
    for (char *p : large)
        mempool_free(pool(), p);
}

TEST(PoolBlocksDeathTest, ForeignPointersAreRefused)
{
    alignas(16) static char buffer[64] = {};
    alignas(16) char on_stack[64] = {};
    char *from_malloc = static_cast<char *>(std::malloc(64));
    char *small = static_cast<char *>(mempool_alloc(pool(), 64));
    char *large = static_cast<char *>(mempool_alloc(pool(), 4000));
    ASSERT_TRUE(from_malloc && small && large);
    std::memset(small, 0, 64);
    std::memset(large, 0, 4000);
    // A page whose page before is unmapped: its header would lie there.
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    ASSERT_EQ(munmap(map, page), 0);
    char *lone_page = static_cast<char *>(map) + page;

    const struct {
        const char *what;
        void *p;
    } cases[] = {
        {"static buffer", buffer + 16},
        {"misaligned", buffer + 3},
        {"stack", on_stack + 16},
        {"malloc block", from_malloc},
        {"inside a small block", small + 16},
        {"inside a large block", large + 2048},
        {"page after an unmapped one", lone_page},
        {"into that page", lone_page + 16},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DEATH(mempool_free(pool(), c.p), "not from the default pool");
        EXPECT_DEATH(mempool_realloc(pool(), c.p, 8), "not from the default pool");
    }
    munmap(lone_page, page);
    mempool_free(pool(), large);
    mempool_free(pool(), small);
    std::free(from_malloc);
}
