// Trimming the default pool: the memory of wholly free regions goes back to
// the system, a live block keeps its region and its bytes, the regions given
// back serve later blocks, and trims running while other threads allocate
// and free never touch a block in use.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/sanitizer.h"
#include "quilan/platform.h"
#include "support/child.h"
#include "support/clock.h"

namespace {

mempool_t *pool() { return mempool_default(); }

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

// Small blocks of sizes from `least` up, `spread` sizes, about `bytes` in all.
std::vector<live> make_blocks(size_t bytes, unsigned seed, size_t least = 1, size_t spread = 500)
{
    std::vector<live> out;
    size_t total = 0;
    for (unsigned i = 0; total < bytes; ++i) {
        const size_t n = least + (i * 37u + seed) % spread;
        auto *p = static_cast<unsigned char *>(mempool_alloc(pool(), n));
        if (!p)
            break;
        out.push_back({p, n, static_cast<unsigned char>(i % 251 + 1)});
        fill(out.back());
        total += n;
    }
    return out;
}

long rss_kb() { return qn_test::status_kb("VmRSS"); }

}  // namespace

TEST(PoolTrim, FreedRegionsGoBackAndLiveBlocksKeepTheirs)
{
    if (QN_ASAN)
        GTEST_SKIP() << "under the sanitizer every block comes from malloc";
    // The thread sanitizer makes every access slow: a smaller pool there.
    constexpr size_t kBytes = (QN_TSAN ? 16u : 64u) << 20;
    std::vector<live> pinned;
    // Built and freed on a thread of its own: at its end the thread's lists
    // go to the shared stacks and its last region is carved no more.
    std::thread builder([&] {
        std::vector<live> blocks = make_blocks(kBytes, 1);
        ASSERT_GE(blocks.size(), kBytes / 1024);
        for (size_t i = 0; i < blocks.size(); ++i) {
            if (i % 5000 == 17)
                pinned.push_back(blocks[i]);
            else
                mempool_free(pool(), blocks[i].p);
        }
    });
    builder.join();
    ASSERT_FALSE(pinned.empty());
    const long before = rss_kb();
    const size_t given = mempool_trim();
    const long after = rss_kb();
    // One live block in some 20 regions holds those back: most goes.
    EXPECT_GE(given, kBytes / 2);
    EXPECT_LE(given, kBytes * 2);
    EXPECT_GE(before - after, static_cast<long>(kBytes / 2 / 1024))
        << before << " kB -> " << after << " kB";
    for (const live &b : pinned)
        ASSERT_TRUE(intact(b));

    // The regions given back serve new blocks, which do not overlap the
    // live ones; nothing more is free to give back while they live.
    std::vector<live> again = make_blocks(kBytes / 2, 2);
    ASSERT_FALSE(again.empty());
    EXPECT_LT(mempool_trim(), size_t(4) << 20);
    for (const live &b : pinned)
        ASSERT_TRUE(intact(b));
    for (const live &b : again) {
        ASSERT_TRUE(intact(b));
        mempool_free(pool(), b.p);
    }
    for (const live &b : pinned)
        mempool_free(pool(), b.p);
}

TEST(PoolTrim, TrimsWhileOtherThreadsAllocateAndFree)
{
    if (QN_ASAN)
        GTEST_SKIP() << "under the sanitizer every block comes from malloc";
    // Each round a worker makes new blocks while the last round's still
    // live, then checks and frees those: far more than a thread keeps, so
    // its lists reach the shared stacks while it carves on. A few blocks
    // live for many rounds.
    constexpr int kWorkers = 4;
    constexpr int kRounds = QN_TSAN ? 15 : 100;
    // On a loaded machine the trimming thread may get no turn while the
    // rounds run: the workers go on (at most 10 s) until a trim has given
    // something back.
    std::atomic<bool> trimmed{false};
    const int64_t start = qn_test::now_ms();
    std::atomic<int> running{kWorkers};
    std::atomic<bool> damaged{false};
    auto check_free = [&](const live &b) {
        if (!intact(b))
            damaged = true;
        mempool_free(pool(), b.p);
    };
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            std::vector<live> last, held;
            for (int round = 0; round < kRounds || (!trimmed && qn_test::ms_since(start) < 10000);
                 ++round) {
                std::vector<live> fresh =
                    make_blocks(2u << 20, static_cast<unsigned>(w * 1000 + round), 100, 40);
                for (size_t i = 0; i < last.size(); ++i) {
                    if (i % 499 == 0)
                        held.push_back(last[i]);
                    else
                        check_free(last[i]);
                }
                last = std::move(fresh);
                if (held.size() > 200) {
                    for (size_t i = 0; i < 100; ++i)
                        check_free(held[i]);
                    held.erase(held.begin(), held.begin() + 100);
                }
            }
            for (const live &b : last)
                check_free(b);
            for (const live &b : held)
                check_free(b);
            --running;
        });
    }
    size_t given = 0;
    while (running > 0) {
        given += mempool_trim();
        if (given > 0)
            trimmed = true;
    }
    for (std::thread &t : workers)
        t.join();
    EXPECT_FALSE(damaged);
    EXPECT_GT(given, 0u) << "no trim gave anything back while the workers ran";
}
