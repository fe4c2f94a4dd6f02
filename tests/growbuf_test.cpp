// The growable buffer: its growth rule and maximum, the overflow check, a
// failed allocation leaving it as it was, the hand-over, and the lease over
// a caller's fields. Leaks show in the sanitizer build.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "elem_alloc_sweep.h"
#include "platform/growbuf.h"
#include "platform/support.h"

namespace {

using quilan::detail::grow;
using quilan::detail::growbuf;
using quilan::detail::growbuf_lease;

constexpr size_t kUnlimited = growbuf::unlimited;

mempool_t *pool() { return mempool_default(); }

grow append_text(growbuf &b, const std::string &s) { return b.append(s.data(), s.size()); }

grow append_format(growbuf &b, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
grow append_format(growbuf &b, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const grow g = b.append_vprintf(fmt, ap);
    va_end(ap);
    return g;
}

// What a buffer holds, to compare before and after a refused growth.
struct snapshot {
    const char *data;
    size_t size, capacity;
    std::string text;
    explicit snapshot(const growbuf &b)
        : data(b.data()), size(b.size()), capacity(b.capacity()),
          text(b.data() ? std::string(b.data(), b.size()) : std::string())
    {}
    bool operator==(const snapshot &o) const
    {
        return data == o.data && size == o.size && capacity == o.capacity && text == o.text;
    }
};

void expect_terminated(const growbuf &b, const std::string &model)
{
    ASSERT_NE(b.data(), nullptr);
    EXPECT_EQ(std::string(b.data(), b.size()), model);
    EXPECT_EQ(b.data()[b.size()], '\0');
}

}  // namespace

TEST(Growbuf, DoublesFromItsFirstBlockUpToTheMaximum)
{
    struct Case {
        const char *what;
        size_t max, first;
        std::vector<size_t> pieces;  // bytes appended, one piece after another
        std::vector<size_t> caps;    // the capacity after each
    };
    const Case cases[] = {
        {"doubles until the text fits", kUnlimited, 64, {10, 60, 100, 1000}, {64, 128, 256, 2048}},
        {"no first size: exactly the first need", kUnlimited, 0, {10, 5, 100}, {11, 22, 176}},
        {"capped at the maximum", 100, 64, {50, 30, 19}, {64, 100, 100}},
        {"a first block above the maximum", 32, 64, {5, 26}, {32, 32}},
        {"an empty piece still makes a text", kUnlimited, 16, {0, 0}, {16, 16}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        growbuf b(c.max, c.first);
        std::string model;
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            const std::string piece(c.pieces[i], static_cast<char>('a' + i));
            ASSERT_EQ(append_text(b, piece), grow::ok);
            model += piece;
            EXPECT_EQ(b.capacity(), c.caps[i]) << "after piece " << i;
        }
        expect_terminated(b, model);
    }
}

// A request past the maximum, or past what a size_t counts, is refused
// before any allocation and leaves the buffer as it was.
TEST(Growbuf, TooLargeLeavesItUnchanged)
{
    struct Case {
        const char *what;
        size_t max, held, more;
        grow want;
    };
    const Case cases[] = {
        {"the last byte before the terminator", 16, 14, 1, grow::ok},
        {"one byte past the maximum", 16, 15, 1, grow::too_large},
        {"far past the maximum", 16, 3, 1000, grow::too_large},
        {"size plus request wraps to zero", kUnlimited, 10, SIZE_MAX - 10, grow::too_large},
        {"the largest request", kUnlimited, 10, SIZE_MAX, grow::too_large},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        growbuf b(c.max, 8);
        ASSERT_EQ(append_text(b, std::string(c.held, 'h')), grow::ok);
        const snapshot before(b);
        const long allocations = mempool_alloc_count();
        EXPECT_EQ(b.ensure(c.more), c.want);
        if (c.want == grow::too_large) {
            EXPECT_TRUE(snapshot(b) == before);
            EXPECT_EQ(mempool_alloc_count(), allocations);
        }
    }
    growbuf b(16, 8);
    EXPECT_EQ(b.reserve(17), grow::too_large);
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_EQ(b.reserve(16), grow::ok);
    EXPECT_EQ(b.capacity(), 16u);
}

// A lowered maximum stops later growth; the block already held is kept.
TEST(Growbuf, LoweredMaximumKeepsTheBlock)
{
    growbuf b(kUnlimited, 16);
    ASSERT_EQ(append_text(b, std::string(100, 'x')), grow::ok);
    ASSERT_EQ(b.capacity(), 128u);
    b.set_max(50);
    EXPECT_EQ(b.reserve(128), grow::ok);
    EXPECT_EQ(b.reserve(129), grow::too_large);
    EXPECT_EQ(b.ensure(27), grow::ok);
    EXPECT_EQ(b.ensure(28), grow::too_large);
    b.set_max(1000);
    EXPECT_EQ(b.reserve(129), grow::ok);
    EXPECT_EQ(b.capacity(), 256u);
}

TEST(Growbuf, FailedAllocationLeavesItUnchanged)
{
    growbuf fresh;
    mempool_fail_at(1);
    EXPECT_EQ(append_text(fresh, "abc"), grow::no_memory);
    mempool_fail_at(0);
    EXPECT_TRUE(snapshot(fresh) == snapshot(growbuf()));

    growbuf b(kUnlimited, 16);
    ASSERT_EQ(append_text(b, "0123456789"), grow::ok);
    const snapshot before(b);
    mempool_fail_at(1);
    EXPECT_EQ(append_text(b, std::string(40, 'y')), grow::no_memory);
    mempool_fail_at(0);
    EXPECT_TRUE(snapshot(b) == before);
    // Still usable afterwards.
    ASSERT_EQ(append_text(b, std::string(40, 'y')), grow::ok);
    expect_terminated(b, "0123456789" + std::string(40, 'y'));
}

// Every allocation of a text built by many appends failing in turn: the
// append that met it reports no_memory and the text is the terminated
// prefix written before it.
TEST(Growbuf, EveryFailedGrowthKeepsTheTextWritten)
{
    std::string model;
    for (int i = 0; i < 300; ++i)
        model += std::to_string(i) + ",";
    struct outcome {
        grow status = grow::ok;
        std::string text;
        bool terminated = true;
    };
    auto op = [] {
        outcome out;
        growbuf b(kUnlimited, 0);
        for (int i = 0; i < 300 && out.status == grow::ok; ++i)
            out.status = append_format(b, "%d,", i);
        if (b.data()) {
            out.text.assign(b.data(), b.size());
            out.terminated = b.data()[b.size()] == '\0';
        }
        return out;
    };
    const long made = alloc_failure_sweep(op, [&](const outcome &out, bool failed, long n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(out.status, failed ? grow::no_memory : grow::ok);
        EXPECT_TRUE(out.terminated);
        EXPECT_EQ(model.compare(0, out.text.size(), out.text), 0);
        if (!failed) {
            EXPECT_EQ(out.text, model);
        }
    });
    EXPECT_GT(made, 3);
}

TEST(Growbuf, FormatsAndRefusesABadFormat)
{
    growbuf b;
    ASSERT_EQ(append_format(b, "%s-%d", "a", 5), grow::ok);
    ASSERT_EQ(append_format(b, "%s", ""), grow::ok);
    ASSERT_EQ(append_format(b, "[%05.1f]", 2.5), grow::ok);
    expect_terminated(b, "a-5[002.5]");
    const snapshot before(b);
    // A wide character the C locale cannot convert.
    EXPECT_EQ(append_format(b, "%lc", static_cast<wint_t>(0x100)), grow::bad_format);
    EXPECT_TRUE(snapshot(b) == before);
}

TEST(Growbuf, ReleaseHandsOverATerminatedText)
{
    growbuf b(kUnlimited, 4);
    ASSERT_EQ(append_text(b, "hello, "), grow::ok);
    ASSERT_EQ(append_text(b, "world"), grow::ok);
    char *text = b.release();
    EXPECT_STREQ(text, "hello, world");
    EXPECT_TRUE(snapshot(b) == snapshot(growbuf()));
    // The buffer starts afresh; the text is the caller's.
    ASSERT_EQ(append_text(b, "again"), grow::ok);
    EXPECT_NE(b.data(), text);
    expect_terminated(b, "again");
    mempool_free(pool(), text);

    growbuf empty;
    EXPECT_EQ(empty.release(), nullptr);
}

// The lease over a C interface's fields: a new text, a pool text whose
// capacity is not known, and a capacity without a length (bytes past the
// counted ones are kept).
TEST(Growbuf, LeaseHandsTheTextBackToTheFields)
{
    char *text = nullptr;
    size_t len = 99, cap = 99;
    {
        growbuf_lease lease(&text, &len, &cap, 8);
        ASSERT_EQ(lease->append("abc", 3), grow::ok);
    }
    EXPECT_STREQ(text, "abc");
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(cap, 8u);
    {
        growbuf_lease lease(&text, &len, &cap, 8);
        ASSERT_EQ(lease->append("defghij", 7), grow::ok);
    }
    EXPECT_STREQ(text, "abcdefghij");
    EXPECT_EQ(len, 10u);
    EXPECT_EQ(cap, 16u);
    mempool_free(pool(), text);

    char *known = mempool_strdup(pool(), "xyz");
    size_t known_len = 3;
    {
        growbuf_lease lease(&known, &known_len, nullptr);
        ASSERT_EQ(lease->append("!", 1), grow::ok);
    }
    EXPECT_STREQ(known, "xyz!");
    EXPECT_EQ(known_len, 4u);

    size_t room = 5;
    {
        growbuf_lease lease(&known, nullptr, &room);
        ASSERT_EQ(lease->reserve(300), grow::ok);
    }
    EXPECT_STREQ(known, "xyz!");
    EXPECT_GE(room, 300u);

    // A failed growth hands back the same text and fields.
    char *const same = known;
    const size_t same_room = room;
    mempool_fail_at(1);
    {
        growbuf_lease lease(&known, nullptr, &room);
        EXPECT_EQ(lease->reserve(room + 1), grow::no_memory);
    }
    mempool_fail_at(0);
    EXPECT_EQ(known, same);
    EXPECT_EQ(room, same_room);
    EXPECT_STREQ(known, "xyz!");
    mempool_free(pool(), known);
}
