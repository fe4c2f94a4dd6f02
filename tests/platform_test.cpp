// Support library: pool, string table, hash table, pointer array, growable
// texts, logging, threads, utilities and encoders.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/fd_room.h"
#include "platform/support.h"
#include "platform/text.h"
#include "support/child.h"

namespace {

// Exercises the C support library through its public calls, comparing results with fixed tables or
// with a standard container that receives the same changes. Texts and items mostly come from the
// default pool and go back to it, so the tests also show who owns a block after success and after
// failure. The pool's failure seam, mempool_fail_at, is shared state: a count n makes the nth
// following allocation fail once, and 0 disarms it. Tests that arm it must disarm it before other
// code allocates, unless the failure has already happened.
mempool_t *pool() { return mempool_default(); }

// Collects the keys in walk order. It uses the table's own cursor, so calling it during a
// first/next walk of the same table would disturb that walk.
std::vector<std::string> keys_of(strtab_t *t)
{
    std::vector<std::string> keys;
    for (const char *k = strtab_first(t); k; k = strtab_next(t))
        keys.emplace_back(k);
    return keys;
}

using strings = std::vector<std::string>;

}  // namespace

TEST(Pool, FailSeamAndThreads)
{
    // With a count of 2 the allocation of a succeeds, the one of b fails, and the one of c
    // succeeds again because the seam has fired.
    mempool_fail_at(2);
    void *a = mempool_alloc(pool(), 8);
    // Cleared first, so that ENOMEM can only come from the failed call.
    errno = 0;
    void *b = mempool_zalloc(pool(), 8);
    EXPECT_EQ(errno, ENOMEM);
    void *c = mempool_alloc(pool(), 8);  // one shot only
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_NE(c, nullptr);

    // A failed resize keeps the block.
    char *s = mempool_strdup(pool(), "keep");
    mempool_fail_at(1);
    EXPECT_EQ(mempool_realloc(pool(), s, 4096), nullptr);
    EXPECT_STREQ(s, "keep");
    mempool_free(pool(), s);
    mempool_free(pool(), a);
    mempool_default_free(c);

    // Many threads allocating and freeing at once.
    std::vector<thread_t *> threads;
    // Eight threads with 2000 rounds each make 16000 pairs of allocation and release on the same
    // pool.
    for (int i = 0; i < 8; ++i) {
        threads.push_back(thread_create(
            [](void *) -> void * {
                for (int k = 0; k < 2000; ++k) {
                    char *p = mempool_strdup(mempool_default(), "x");
                    // The thread reports a failed allocation through its result: any value but
                    // null fails the check after the join.
                    if (!p)
                        return reinterpret_cast<void *>(1);
                    mempool_free(mempool_default(), p);
                }
                return nullptr;
            },
            nullptr));
    }
    for (thread_t *t : threads) {
        // The starting value 9 shows that the join really stores the thread's null result.
        void *r = reinterpret_cast<void *>(9);
        // A time-out of 0 means waiting without a limit here, as the thread may still be running.
        ASSERT_EQ(thread_join(t, 0, &r), THREAD_SUCCESS);
        EXPECT_EQ(r, nullptr);
    }
}

TEST(StrTab, CopiesReplacesAndNumbers)
{
    strtab_t *t = strtab_new();
    char key[] = "k", value[] = "v";
    ASSERT_EQ(strtab_add(t, key, value), 0);
    // Changing the caller's buffers after the add shows that the table keeps its own copies of key
    // and value.
    key[0] = 'x';
    value[0] = 'y';
    EXPECT_STREQ(strtab_get(t, "k"), "v");
    EXPECT_EQ(strtab_add(t, "k", "v2"), 0);
    EXPECT_STREQ(strtab_get(t, "k"), "v2");
    // Replacing a value by itself.
    EXPECT_EQ(strtab_add(t, "k", strtab_get(t, "k")), 0);
    EXPECT_STREQ(strtab_get(t, "k"), "v2");
    EXPECT_EQ(strtab_size(t), 1u);

    EXPECT_EQ(strtab_add_num(t, "n", -42), 0);
    EXPECT_STREQ(strtab_get(t, "n"), "-42");
    EXPECT_EQ(strtab_get_num(t, "n"), -42);
    // A missing key reads as 0, which a stored 0 would give too; the variant with a default lets
    // the caller choose another value.
    EXPECT_EQ(strtab_get_num(t, "none"), 0);
    EXPECT_EQ(strtab_get_num_default(t, "none", 5), 5);
    EXPECT_STREQ(strtab_get_default(t, "none", "d"), "d");
    EXPECT_EQ(strtab_get(t, "K"), nullptr);

    int target = 0;
    EXPECT_EQ(strtab_add_ptr(t, "p", &target), 0);
    EXPECT_EQ(strtab_get_ptr(t, "p"), &target);
    // Texts and pointers are kept apart: the text getter gives null for a pointer entry, and the
    // pointer getter gives null for a text.
    EXPECT_EQ(strtab_get(t, "p"), nullptr);
    EXPECT_EQ(strtab_get_ptr(t, "k"), nullptr);
    // A pointer and a text may replace one another.
    EXPECT_EQ(strtab_add(t, "p", "text"), 0);
    EXPECT_STREQ(strtab_get(t, "p"), "text");
    EXPECT_EQ(strtab_add_ptr(t, "k", &target), 0);
    EXPECT_EQ(strtab_get(t, "k"), nullptr);

    EXPECT_EQ(strtab_remove(t, "n"), 0);
    EXPECT_EQ(strtab_remove(t, "n"), -1);
    EXPECT_EQ(strtab_add(t, nullptr, "v"), -1);
    EXPECT_EQ(strtab_add(t, "z", nullptr), -1);
    strtab_delete(t);

    strtab_t *h = strtab_new_nocase();
    strtab_add(h, "Content-Length", "12");
    EXPECT_EQ(strtab_get_num(h, "content-length"), 12);
    // In a table without regard to case this spelling names the same entry, so the value is
    // replaced and the size stays 1.
    strtab_add(h, "CONTENT-LENGTH", "13");
    EXPECT_EQ(strtab_size(h), 1u);
    EXPECT_EQ(strtab_get_num(h, "Content-Length"), 13);
    strtab_delete(h);
}

TEST(StrTab, IterationSurvivesReplacementAndRemoval)
{
    strtab_t *t = strtab_new();
    for (const char *k : {"a", "b", "c", "d", "e", "f"})
        strtab_add(t, k, "0");
    strings seen;
    int target = 0;
    for (const char *k = strtab_first(t); k; k = strtab_next(t)) {
        seen.emplace_back(k);
        // Replace the current value by a text, a number and a pointer.
        strtab_add(t, k, "a much longer value than before");
        strtab_add_num(t, k, 7);
        strtab_add_ptr(t, k, &target);
        // The key pointer from the walk is used again after three replacements, so it has to
        // outlive every change of the entry's value.
        strtab_add(t, k, "1");
        // The comparison uses the copy in seen, and the removal gets a literal instead of k. After
        // it k must not be used; the walk still has to go on to "d".
        if (seen.back() == "c")
            strtab_remove(t, "c");
    }
    // A replaced entry keeps its place: no key is visited twice, and none is skipped after the
    // removal of "c".
    EXPECT_EQ(seen, (strings{"a", "b", "c", "d", "e", "f"}));
    EXPECT_EQ(keys_of(t), (strings{"a", "b", "d", "e", "f"}));
    strtab_delete(t);
}

// Large tables switch to a hashed index; compare against a model through
// adds, replacements and removals.
TEST(StrTab, LargeTableMatchesModel)
{
    strtab_t *t = strtab_new();
    std::map<std::string, std::string> model;
    // The fixed seed gives the same sequence of operations on each run, so a failure can be
    // repeated.
    std::mt19937 rng(7);
    for (int i = 0; i < 5000; ++i) {
        // Only 700 different keys for 5000 steps, so that many adds hit an existing key and many
        // removals find one.
        std::string k = "key" + std::to_string(rng() % 700);
        if (rng() % 4 == 0) {
            // The model's erase returns the number of removed keys, so 1 maps to a result of 0 and
            // a missing key to -1.
            EXPECT_EQ(strtab_remove(t, k.c_str()), model.erase(k) ? 0 : -1);
        } else {
            std::string v = std::to_string(i);
            ASSERT_EQ(strtab_add(t, k.c_str(), v.c_str()), 0);
            model[k] = v;
        }
    }
    EXPECT_EQ(strtab_size(t), model.size());
    for (const auto &kv : model)
        EXPECT_STREQ(strtab_get(t, kv.first.c_str()), kv.second.c_str());
    // Besides the lookups, the walk must give as many keys as the model holds, so removed entries
    // may not show up in it.
    EXPECT_EQ(keys_of(t).size(), model.size());
    strtab_delete(t);
}

TEST(StrTab, AnnexFollowsTheValue)
{
    strtab_t *t = strtab_new();
    strtab_add(t, "r", "a&amp;b");
    char *refused = mempool_strdup(pool(), "x");
    EXPECT_EQ(strtab_adopt_annex(t, "missing", refused), -1);
    mempool_free(pool(), refused);  // a refused annex stays the caller's
    char *annex = mempool_strdup(pool(), "a&b");
    ASSERT_EQ(strtab_adopt_annex(t, "r", annex), 0);
    // The same pointer comes back: the table takes the block over instead of copying it, and the
    // test must not free it any more.
    EXPECT_EQ(strtab_get_annex(t, "r"), annex);
    // The annex hangs on its entry and does not appear as a key of its own.
    EXPECT_EQ(keys_of(t), strings{"r"});
    strtab_add(t, "r", "other");  // a new value drops the annex
    EXPECT_EQ(strtab_get_annex(t, "r"), nullptr);
    strtab_adopt_annex(t, "r", mempool_strdup(pool(), "kept until delete"));
    strtab_delete(t);  // ASan reports a leak if the annex is not freed
}

namespace {

// An element for the hash table tests. Both the item and its key are pool blocks, and whoever
// holds the item releases both through item_free.
struct item {
    char *key;
    int value;
};

// Serves as the table's destructor and is called directly for items the table refused. The key
// goes first, because its pointer is stored in the item.
void item_free(void *p)
{
    auto *it = static_cast<item *>(p);
    mempool_free(mempool_default(), it->key);
    mempool_free(mempool_default(), it);
}

// The allocations are not checked, so the failure seam must be disarmed when this is called.
item *make_item(const std::string &k, int v)
{
    auto *it = static_cast<item *>(mempool_alloc(mempool_default(), sizeof(item)));
    it->key = mempool_strdup(mempool_default(), k.c_str());
    it->value = v;
    return it;
}

}  // namespace

// The cursor-free walk gives keys with their values in insertion order,
// including after a removal, and leaves the table's own cursor alone.
TEST(StrTab, PairWalkIsIndependentOfTheCursor)
{
    strtab_t *t = strtab_new();
    ASSERT_NE(t, nullptr);
    int marker = 0;
    ASSERT_EQ(strtab_add(t, "a", "1"), 0);
    ASSERT_EQ(strtab_add_ptr(t, "p", &marker), 0);
    ASSERT_EQ(strtab_add(t, "b", "2"), 0);
    ASSERT_EQ(strtab_add(t, "c", "3"), 0);
    ASSERT_EQ(strtab_remove(t, "c"), 0);

    EXPECT_STREQ(strtab_first(t), "a");
    std::string walked;
    // The position lives with the caller instead of in the table, which is why this walk cannot
    // disturb the cursor set by strtab_first.
    size_t pos = 0;
    const char *value = nullptr;
    // The value is null for a pointer entry, so "p" is written as "(ptr)" instead of being read as
    // a text.
    while (const char *k = strtab_next_pair(t, &pos, &value))
        walked += std::string(k) + "=" + (value ? value : "(ptr)") + ";";
    EXPECT_EQ(walked, "a=1;p=(ptr);b=2;");
    // The cursor walk that began before goes on where it was.
    EXPECT_STREQ(strtab_next(t), "p");

    size_t end = 0;
    strtab_t *empty = strtab_new();
    // An empty table and a null table both end the walk at once.
    EXPECT_EQ(strtab_next_pair(empty, &end, &value), nullptr);
    EXPECT_EQ(strtab_next_pair(nullptr, &end, &value), nullptr);
    strtab_delete(empty);
    strtab_delete(t);
}

TEST(HashTab, CodesAndRemovalKeepsOthersReachable)
{
    // The table finds the key of an item by its offset in the struct, so the items need no common
    // header.
    hashtab_t *h = hashtab_new(offsetof(item, key), 24, hashtab_string_hash, hashtab_string_compare,
                               item_free);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(hashtab_add(h, make_item("a", 1)), HASHTAB_OK);
    // A second item with the same key is refused, not swapped in. It stays with the caller, who
    // frees it, and "a" keeps the value 1.
    item *dup = make_item("a", 2);
    EXPECT_EQ(hashtab_add(h, dup), HASHTAB_EXISTS);
    item_free(dup);
    EXPECT_EQ(static_cast<item *>(hashtab_get(h, "a"))->value, 1);
    EXPECT_EQ(hashtab_remove(h, "a"), HASHTAB_OK);
    EXPECT_EQ(hashtab_remove(h, "a"), HASHTAB_MISSING);
    EXPECT_EQ(hashtab_get(h, "a"), nullptr);
    EXPECT_EQ(hashtab_add(h, nullptr), HASHTAB_MISSING);

    std::map<std::string, int> model;
    std::mt19937 rng(3);
    for (int i = 0; i < 4000; ++i) {
        std::string k = "n" + std::to_string(rng() % 500);
        if (rng() % 3 == 0) {
            EXPECT_EQ(hashtab_remove(h, k.c_str()), model.erase(k) ? HASHTAB_OK : HASHTAB_MISSING);
        } else if (!model.count(k)) {
            // Items are added only when the model lacks the key, because an existing one would be
            // refused instead of replaced as in the string table.
            ASSERT_EQ(hashtab_add(h, make_item(k, i)), HASHTAB_OK);
            model[k] = i;
        }
    }
    // After the mixed adds and removals each remaining key must still be found, including those
    // that shared a chain or probe path with a removed one.
    for (const auto &kv : model) {
        auto *it = static_cast<item *>(hashtab_get(h, kv.first.c_str()));
        ASSERT_NE(it, nullptr) << kv.first;
        EXPECT_EQ(it->value, kv.second);
    }
    // Growth without memory: HASHTAB_NOMEM, the item stays the caller's and
    // the table keeps working.
    int rc = HASHTAB_OK;
    // An add that needs no memory succeeds even with the seam armed, so the loop goes on until the
    // table has to allocate, and stops at that first failure.
    for (int i = 0; i < 5000 && rc == HASHTAB_OK; ++i) {
        item *it = make_item("fill" + std::to_string(i), i);
        // Armed only after the item is built, so that the failure can hit nothing but an
        // allocation inside hashtab_add.
        mempool_fail_at(1);
        rc = hashtab_add(h, it);
        // If the add did not allocate, the seam is still armed and would make the next make_item
        // fail.
        mempool_fail_at(0);
        if (rc != HASHTAB_OK) {
            EXPECT_EQ(rc, HASHTAB_NOMEM);
            // The refused item must not be left half inserted, since it is freed on the next line.
            EXPECT_EQ(hashtab_get(h, it->key), nullptr);
            item_free(it);
        }
    }
    // Shows that the loop ended through a failed allocation and not by running out of rounds.
    EXPECT_EQ(rc, HASHTAB_NOMEM);
    EXPECT_NE(hashtab_get(h, "fill0"), nullptr);
    hashtab_delete(h);  // destroys the remaining items
}

TEST(PtrArray, OrderAndDestructor)
{
    // Static, because a lambda that captures nothing can still reach it; only such a lambda
    // converts to the plain function pointer the array takes.
    static int destroyed;
    // Reset here because the static keeps its count when the test is repeated in one process.
    destroyed = 0;
    ptrarray_t *a = ptrarray_new([](void *p) {
        ++destroyed;
        mempool_free(mempool_default(), p);
    });
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(ptrarray_append(a, mempool_strdup(pool(), std::to_string(i).c_str())), 0);
    EXPECT_EQ(ptrarray_size(a), 20u);
    EXPECT_STREQ(static_cast<char *>(ptrarray_get(a, 0)), "0");
    EXPECT_STREQ(static_cast<char *>(ptrarray_get(a, 19)), "19");
    // The valid indexes are 0 to 19; one past the end gives null instead of reading beyond the
    // array.
    EXPECT_EQ(ptrarray_get(a, 20), nullptr);
    int n = 0;
    for (void *p = ptrarray_first(a); p; p = ptrarray_next(a))
        EXPECT_EQ(std::to_string(n++), static_cast<char *>(p));
    EXPECT_EQ(n, 20);
    ptrarray_delete(a);
    // Each of the 20 elements is destroyed with the array, so the test frees none of them itself.
    EXPECT_EQ(destroyed, 20);
}

TEST(StrBuf, FormatsJoinsAndAppends)
{
    char *s = strbuf_sprintf("%s-%d", "a", 5);
    EXPECT_STREQ(s, "a-5");
    mempool_free(pool(), s);
    // The null pointer ends the argument list, while an empty text in the middle does not. The
    // cast makes sure that a pointer is passed through the variable arguments.
    s = strbuf_cat("x", "", "yz", static_cast<const char *>(nullptr));
    EXPECT_STREQ(s, "xyz");
    mempool_free(pool(), s);

    // A null text with capacity 0 is a valid start; the first append allocates the block.
    char *text = nullptr;
    size_t size = 0;
    std::string model;
    for (int i = 0; i < 500; ++i) {
        ASSERT_EQ(strbuf_append(&text, &size, "%d,", i), 0);
        model += std::to_string(i) + ",";
    }
    EXPECT_EQ(model, text);
    // The capacity must exceed the length, since the terminating null needs room too.
    EXPECT_GT(size, model.size());
    // A failed append leaves the text as it was.
    const std::string before = text;
    mempool_fail_at(1);
    // As many characters as the whole capacity cannot fit behind the existing text, so the append
    // has to grow the block and meets the armed failure.
    const std::string big(size, 'q');
    EXPECT_EQ(strbuf_append(&text, &size, "%s", big.c_str()), -1);
    mempool_fail_at(0);
    EXPECT_EQ(before, text);
    mempool_free(pool(), text);

    char *t2 = nullptr;
    size_t size2 = 0, len2 = 0;
    ASSERT_EQ(strbuf_ensure(&t2, &size2, 100), 0);
    // Room for 100 characters plus the terminating null makes at least 101 bytes.
    EXPECT_GE(size2, 101u);
    EXPECT_STREQ(t2, "");
    // The function under test takes a va_list, which only a variadic function can make, hence this
    // wrapper.
    auto append_len = [&](const char *fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        int rc = strbuf_vappend_len(&t2, &size2, &len2, fmt, ap);
        va_end(ap);
        return rc;
    };
    ASSERT_EQ(append_len("%s", "ab"), 0);
    ASSERT_EQ(append_len("%c", 'c'), 0);
    // The length is carried from call to call: 2 after "ab", 3 after "c".
    EXPECT_EQ(len2, 3u);
    EXPECT_STREQ(t2, "abc");
    mempool_free(pool(), t2);
}

// The C side of the growable texts: each failure returns -1 or null with
// its errno and leaves the caller's text and capacity as they were.
TEST(StrBuf, FailuresSetErrnoAndKeepTheText)
{
    char *text = strbuf_sprintf("%s", "kept");
    // The capacity that belongs to "kept": four characters and the terminating null.
    size_t size = 5;
    const wint_t unconvertible = 0x100;  // no such character in the C locale
    // One failing call: fail_at arms the seam, with 0 for failures that need no lack of memory,
    // and failed runs the call and tells whether it reported the failure.
    struct Case {
        const char *what;
        long fail_at;
        std::function<bool()> failed;
        int eno;
    };
    // Each row must really reach its failure. SIZE_MAX leaves no room for the terminating null,
    // and "%0100d" prints 100 characters, which forces the 5-byte text to grow.
    const Case cases[] = {
        {"ensure beyond size_t", 0, [&] { return strbuf_ensure(&text, &size, SIZE_MAX) == -1; },
         EINVAL},
        {"ensure without memory", 1, [&] { return strbuf_ensure(&text, &size, 4096) == -1; },
         ENOMEM},
        {"append a bad format", 0,
         [&] { return strbuf_append(&text, &size, "%lc", unconvertible) == -1; }, EINVAL},
        {"append without memory", 1, [&] { return strbuf_append(&text, &size, "%0100d", 1) == -1; },
         ENOMEM},
        {"format a bad format", 0, [&] { return strbuf_sprintf("%lc", unconvertible) == nullptr; },
         EINVAL},
        {"format without memory", 1, [] { return strbuf_sprintf("x") == nullptr; }, ENOMEM},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        mempool_fail_at(c.fail_at);
        const bool failed = c.failed();
        // Disarmed before the checks, so that a row whose call did not allocate cannot spoil the
        // next one.
        mempool_fail_at(0);
        EXPECT_TRUE(failed);
        EXPECT_EQ(errno, c.eno);
        EXPECT_STREQ(text, "kept");
        EXPECT_EQ(size, 5u);
    }
    mempool_free(pool(), text);
}

TEST(Log, OneLinePerMessageOnStandardError)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Keeps the real standard error, which is put back before any check can print a failure
    // message.
    const int saved = dup(STDERR_FILENO);
    dup2(fds[1], STDERR_FILENO);
    // Holds a line break and a control byte inside the message and a line break at its end.
    log_message(LOG_PRIO_ERR, "value %d\nsecond\x01line\n", 3);
    log_syslog(LOG_PRIO_DEBUG, "%s", std::string(3000, 'z').c_str());
    log_no_memory("buffer");
    dup2(saved, STDERR_FILENO);
    close(saved);
    // Together with the dup2 above this closes the last write end. Without it the read loop would
    // never see the end of the pipe and would block.
    close(fds[1]);
    // Reading starts only after all messages are written, so together they must fit into the
    // pipe's buffer; they are a little over 3000 bytes.
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    // Inside the message both bytes became question marks, so it stays one line, and its own final
    // line break is not doubled. The 3000 characters arrive uncut.
    EXPECT_EQ(out, "value 3?second?line\n" + std::string(3000, 'z') + "\nout of memory: buffer\n");
}

TEST(Thread, JoinResultsAndMutex)
{
    // The state the threads share. The counter is guarded by the mutex, while release is atomic
    // because the waiting thread reads it without a lock.
    struct shared {
        mutex_t *m;
        long counter;
        std::atomic<bool> release;
    } s{mutex_new(), 0, {false}};
    ASSERT_NE(s.m, nullptr);
    auto work = [](void *p) -> void * {
        auto *sh = static_cast<shared *>(p);
        for (int i = 0; i < 10000; ++i) {
            mutex_lock(sh->m);
            // Without the lock the two threads could overwrite each other's increments, and the
            // sum would fall short of 2 times 10000.
            ++sh->counter;
            mutex_unlock(sh->m);
        }
        return p;
    };
    thread_t *a = thread_create(work, &s);
    thread_t *b = thread_create(work, &s);
    void *ra = nullptr, *rb = nullptr;
    ASSERT_EQ(thread_join(a, 0, &ra), THREAD_SUCCESS);
    ASSERT_EQ(thread_join(b, 5000, &rb), THREAD_SUCCESS);
    EXPECT_EQ(ra, &s);
    EXPECT_EQ(rb, &s);
    EXPECT_EQ(s.counter, 20000);

    // A thread that has not finished: the join times out and may be retried.
    thread_t *slow = thread_create(
        [](void *p) -> void * {
            auto *sh = static_cast<shared *>(p);
            while (!sh->release.load())
                usleep(1000);
            return nullptr;
        },
        &s);
    // A time-out must leave the handle valid, because the same thread is joined again below.
    EXPECT_EQ(thread_join(slow, 20, nullptr), THREAD_TIMEDOUT);
    // Has to come before the second join, as the thread loops until it sees the flag. The join in
    // turn must finish before the shared state on this stack goes away.
    s.release = true;
    EXPECT_EQ(thread_join(slow, 5000, nullptr), THREAD_SUCCESS);
    EXPECT_EQ(thread_join(nullptr, 0, nullptr), THREAD_FAILED);
    EXPECT_EQ(thread_create(nullptr, nullptr), nullptr);
    mutex_delete(s.m);
    thread_atexit();
}

TEST(Util, ClockPlatformAndHosts)
{
    const int64_t t0 = util_microseconds();
    usleep(2000);
    const int64_t t1 = util_microseconds();
    // usleep waits at least the time asked for, so 2000 microseconds is a firm lower bound. The
    // upper bound is wide to allow for a busy machine.
    EXPECT_GE(t1 - t0, 2000);
    EXPECT_LT(t1 - t0, 5000000);

    utsname u;
    ASSERT_EQ(uname(&u), 0);
    EXPECT_EQ(std::string(util_platform_info()),
              std::string(u.sysname) + " " + u.release + " " + u.machine);

    in_addr addr{};
    ASSERT_EQ(util_gethostbyname("127.0.0.1", &addr), 0);
    EXPECT_EQ(addr.s_addr, htonl(INADDR_LOOPBACK));
    ASSERT_EQ(util_gethostbyname("localhost", &addr), 0);
    EXPECT_EQ(addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(util_gethostbyname("", &addr), -1);
    EXPECT_EQ(util_socket_error(), EINVAL);
    // The top-level domain "invalid" is reserved and never assigned, so the lookup has to fail.
    EXPECT_EQ(util_gethostbyname("name.invalid", &addr), -1);
    EXPECT_NE(util_socket_error(), 0);
    util_path_init(0);
}

// The room is made in one step, keeps errno and leaves no descriptor open,
// also when asked for more than the open-file limit allows.
TEST(FdRoom, GrowsTheTableOnceAndLeavesNothingOpen)
{
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    // open returns the lowest free descriptor. Once it is closed again, a later open must return
    // the same number, unless something in between stayed open.
    const int low = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(low, 0);
    close(low);
    // FDSize is the number of descriptor slots the kernel has allocated for the process, which
    // grows when a high descriptor is used.
    const long before = qn_test::status_kb("FDSize");
    ASSERT_GT(before, 0);
    // An unlimited setting is replaced by 1048576, so that the arithmetic below works with a real
    // number.
    const rlim_t cap = lim.rlim_cur == RLIM_INFINITY ? rlim_t(1) << 20 : lim.rlim_cur;
    if (cap <= rlim_t(before) + 64)
        GTEST_SKIP() << "the open-file limit leaves no room to grow";
    // Asks for more than the present table but stays below the limit. With 256 slots, low 3 and a
    // limit of 1024, n is 512; with a limit of 400 it is 396, and low + n is 399.
    const size_t n = std::min<size_t>(size_t(before) + 256, size_t(cap) - size_t(low) - 1);
    // An arbitrary value that must still be there after the call.
    errno = 1234;
    quilan::detail::fd_room(n);
    EXPECT_EQ(errno, 1234);
    EXPECT_GT(qn_test::status_kb("FDSize"), long(low + n));
    int next = open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(next, low) << "a descriptor stayed open";
    close(next);
    // Four times the limit cannot be reached; the call must cope with the refusal without changing
    // errno or leaving a descriptor behind.
    quilan::detail::fd_room(size_t(cap) * 4);
    EXPECT_EQ(errno, 1234);
    next = open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(next, low) << "a descriptor stayed open";
    close(next);
}

TEST(Encode, Base64)
{
    // RFC 4648 test vectors.
    const char *cases[][2] = {{"", ""},
                              {"f", "Zg=="},
                              {"fo", "Zm8="},
                              {"foo", "Zm9v"},
                              {"foob", "Zm9vYg=="},
                              {"fooba", "Zm9vYmE="},
                              {"foobar", "Zm9vYmFy"}};
    for (const auto &c : cases) {
        char *e = enc_base64(reinterpret_cast<const unsigned char *>(c[0]), std::strlen(c[0]));
        EXPECT_STREQ(e, c[1]);
        mempool_free(pool(), e);
    }
    // The bytes give both special characters, "+" and "/", and the zero in the middle shows that
    // the length counts and not a terminating null.
    const unsigned char bin[] = {0xfb, 0xff, 0x00, 0x3e};
    char *e = enc_base64(bin, sizeof bin);
    EXPECT_STREQ(e, "+/8APg==");
    mempool_free(pool(), e);
    std::string long_input(200, 'a');
    e = enc_base64(reinterpret_cast<const unsigned char *>(long_input.data()), long_input.size());
    EXPECT_EQ(std::strchr(e, '\n'), nullptr);  // one line
    // 200 bytes make 67 groups of three, the last one padded, and 67 times 4 is 268 characters.
    EXPECT_EQ(std::strlen(e), 268u);
    mempool_free(pool(), e);
}

TEST(Encode, XmlEscapeAndUnescape)
{
    // The two escaped forms differ only in the line feed, which the second turns into a character
    // reference; a tab stays as it is in both.
    struct {
        const char *plain;
        const char *escaped;
        const char *escaped_lf;
    } cases[] = {
        {"", "", ""},
        {"a<b>&\"'", "a&lt;b&gt;&amp;&quot;&apos;", "a&lt;b&gt;&amp;&quot;&apos;"},
        {"x\ny\tz", "x\ny\tz", "x&#10;y\tz"},
        {"\xc3\xa9", "\xc3\xa9", "\xc3\xa9"},
    };
    for (const auto &c : cases) {
        char *e = enc_xml_escape(c.plain);
        char *l = enc_xml_escape_lf(c.plain);
        EXPECT_STREQ(e, c.escaped);
        EXPECT_STREQ(l, c.escaped_lf);
        // Both forms must lead back to the same plain text.
        for (char *s : {e, l}) {
            char *back = enc_xml_unescape(s);
            EXPECT_STREQ(back, c.plain);
            mempool_free(pool(), back);
        }
        std::free(e);  // released with the C runtime
        std::free(l);
    }

    // References that are malformed or name no valid character, such as 0 or the surrogate D800,
    // stay as written. The text is decoded in one pass: "&amp;lt;" becomes "&lt;" and not "<".
    const char *unescape[][2] = {
        {"&#65;&#x42;&#X43;", "ABC"},
        {"&#233;&#x4e2d;", "\xc3\xa9\xe4\xb8\xad"},
        {"& &x; &#; &#0; &#xD800; &lt", "& &x; &#; &#0; &#xD800; &lt"},
        {"&amp;lt;", "&lt;"},
        {"&#x1F600;", "\xf0\x9f\x98\x80"},   // four UTF-8 bytes
        {"&#x10FFFF;", "\xf4\x8f\xbf\xbf"},  // the last code point
        {"&#x110000;", "&#x110000;"},        // beyond it: kept as written
    };
    for (const auto &u : unescape) {
        char *back = enc_xml_unescape(u[0]);
        EXPECT_STREQ(back, u[1]) << u[0];
        mempool_free(pool(), back);
    }
    errno = 0;
    EXPECT_EQ(enc_xml_escape(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    // The escapes are C runtime blocks, still counted and failed like pool ones.
    for (char *(*escape)(const char *) : {enc_xml_unescape, enc_xml_escape, enc_xml_escape_lf}) {
        errno = 0;
        // The next allocation fails, so each of the three functions has to return null with
        // ENOMEM.
        mempool_fail_at(1);
        EXPECT_EQ(escape("x"), nullptr);
        EXPECT_EQ(errno, ENOMEM);
        mempool_fail_at(0);
    }
}

// Folding touches ASCII letters only, whatever the locale would do with
// other bytes; the line-break check and the blank skip see what a request
// head or a number parser would.
TEST(Text, FoldingLineBreaksAndBlanks)
{
    using namespace quilan::detail;
    struct Case {
        const char *a, *b;
        bool equal;
    };
    // The last two pairs differ by 0x20 just as upper and lower case do (0x5B and 0x7B, 0x40 and
    // 0x60), so folding that merely flips that bit would wrongly match them. The bytes C4 and E4
    // are a letter pair in Latin-1 but not in ASCII.
    const Case cases[] = {
        {"Content-Length", "content-LENGTH", true},
        {"", "", true},
        {"abc", "abcd", false},
        {"abcd", "abc", false},
        {"\xC4rger", "\xE4rger", false},
        {"[", "{", false},
        {"@", "`", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(text_equals_nocase(c.a, c.b), c.equal) << c.a << " / " << c.b;
        // The comparison has to agree with the equality check on each pair, also when one text is
        // the start of the other.
        EXPECT_EQ(text_compare_nocase(c.a, c.b) == 0, c.equal) << c.a << " / " << c.b;
    }
    EXPECT_LT(text_compare_nocase("Apple", "banana"), 0);
    EXPECT_GT(text_compare_nocase("b", "A"), 0);

    // A null text counts as one without a line break, so optional values need no check before the
    // call.
    EXPECT_FALSE(text_has_crlf(nullptr));
    EXPECT_FALSE(text_has_crlf("plain value\t"));
    // A carriage return alone is enough; it need not be followed by a line feed.
    EXPECT_TRUE(text_has_crlf("user\rX-Injected: 1"));
    EXPECT_TRUE(text_has_crlf("\n"));

    // Only leading blanks are skipped, all six kinds of them; the one at the end stays.
    EXPECT_STREQ(text_skip_space(" \t\r\n\v\f42 "), "42 ");
    EXPECT_STREQ(text_skip_space("x  "), "x  ");
    // A text of nothing but blanks leads to its terminating null, so the result is an empty text
    // and not a null pointer.
    EXPECT_STREQ(text_skip_space("   "), "");
}
