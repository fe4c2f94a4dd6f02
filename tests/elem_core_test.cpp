// Element tree core and typed child accessors: ownership, child lists,
// attributes, content, iteration, and the text forms of typed children.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "quilan/elem.h"
#include "elem_alloc_sweep.h"

namespace {

// Names of e's children in list order, checking the list invariants.
std::vector<std::string> child_names(const qn_elem_t *e)
{
    // The names are copied into strings, so the result stays usable after the elements are freed.
    std::vector<std::string> names;
    const qn_elem_t *last = nullptr;
    for (const qn_elem_t *c = e->children; c; c = c->next) {
        names.push_back(c->name);
        last = c;
    }
    // The walk leaves last on the final node, or null for an empty list, so this one check covers
    // the tail pointer in both cases.
    EXPECT_EQ(e->lastchild, last);
    // Both ends are null together or set together.
    EXPECT_EQ(e->children == nullptr, e->lastchild == nullptr);
    return names;
}

using names = std::vector<std::string>;

}  // namespace

TEST(ElemCore, NewAndNullArguments)
{
    qn_elem_t *e = qn_elem_new("a");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(qn_elem_get_name(e), "a");
    // Attributes and content start as null pointers, not as empty objects. Later tests use this to
    // tell an unset value from an empty one.
    EXPECT_EQ(e->attr, nullptr);
    EXPECT_EQ(e->contents, nullptr);
    EXPECT_FALSE(e->name_is_const);

    // errno is cleared before each refused call. Otherwise the EINVAL left by one call would
    // satisfy the check after the next.
    errno = 0;
    EXPECT_EQ(qn_elem_new(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(qn_elem_new_const_name(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(qn_child_add(e, nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(qn_elem_has_children(nullptr), 0);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(qn_attr_set(e, "x", nullptr), 0);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(qn_elem_set_content(e, nullptr), 0);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    // Detaching and moving children give no result to check here, so errno alone shows that the
    // null argument was refused.
    qn_child_detach(nullptr, e);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    qn_child_reattach_all(e, nullptr);
    EXPECT_EQ(errno, EINVAL);

    // Getters on a null element do not touch errno.
    errno = 0;
    EXPECT_EQ(qn_elem_get_name(nullptr), nullptr);
    EXPECT_EQ(qn_elem_get_content(nullptr), nullptr);
    EXPECT_EQ(errno, 0);
    // Freeing null must be harmless; the allocation sweeps depend on it when they free the result
    // of a refused run.
    qn_elem_free(nullptr);
    qn_elem_free(e);
}

TEST(ElemCore, OutOfMemoryReleasesHalfBuiltNode)
{
    // Each run refuses one allocation of the constructor, starting with the first, so every step
    // at which a half-built node could be left behind is tried once. The run that meets no refusal
    // ends the sweep.
    alloc_failure_sweep([] { return qn_elem_new("name"); },
                        [](qn_elem_t *e, bool failed, long n) {
                            if (failed) {
                                EXPECT_EQ(e, nullptr) << n;
                                EXPECT_EQ(errno, ENOMEM) << n;
                            } else {
                                // ASSERT_ returns from the enclosing function, which must
                                // therefore return void. Here it leaves this check alone, not the
                                // test.
                                ASSERT_NE(e, nullptr);
                            }
                            // This runs on both branches, with null after a refused run and with
                            // the finished element after the clean one.
                            qn_elem_free(e);
                        });
}

TEST(ElemCore, ConstNameIsBorrowed)
{
    // The name is a local array and not heap memory, so any attempt to release it would be an
    // invalid free.
    char name[] = "borrowed";
    qn_elem_t *root = qn_elem_new_const_name(name);
    ASSERT_NE(root, nullptr);
    // This compares addresses, not text: the element must hold the caller's own pointer. The
    // buffer must therefore outlive each element that borrows it.
    EXPECT_EQ(root->name, name);
    EXPECT_TRUE(root->name_is_const);
    // The child borrows the same buffer, so freeing the root must leave the name alone on both
    // levels.
    qn_child_add(root, qn_elem_new_const_name(name));
    qn_elem_free(root);  // under ASan a free of `name` would be reported
    EXPECT_STREQ(name, "borrowed");
}

TEST(ElemCore, ChildListOperations)
{
    qn_elem_t *p = qn_elem_new("p");
    // qn_child_add hands back the child it linked, which lets the test keep pointers to nodes that
    // it detaches later.
    qn_elem_t *a = qn_child_add(p, qn_elem_new("a"));
    qn_child_add(p, qn_elem_new("b"));
    qn_elem_t *c = qn_child_add(p, qn_elem_new("c"));
    EXPECT_EQ(child_names(p), (names{"a", "b", "c"}));
    EXPECT_TRUE(qn_elem_has_children(p));

    // Detaching the last child makes the previous one last; adding follows it.
    qn_child_detach(p, c);
    EXPECT_EQ(c->next, nullptr);
    EXPECT_EQ(child_names(p), (names{"a", "b"}));
    qn_elem_t *d = qn_child_add(p, qn_elem_new("d"));
    EXPECT_EQ(child_names(p), (names{"a", "b", "d"}));

    // A node that is not a child: nothing changes, nothing reported.
    errno = 0;
    // c was detached above, so it now stands for a node that p does not own.
    qn_child_detach(p, c);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(child_names(p), (names{"a", "b", "d"}));

    // Detaching the first and a middle child.
    qn_child_detach(p, a);
    EXPECT_EQ(child_names(p), (names{"b", "d"}));
    qn_elem_t *e = qn_child_add(p, qn_elem_new("e"));
    qn_child_detach(p, d);  // the middle of b, d, e
    EXPECT_EQ(child_names(p), (names{"b", "e"}));
    // Removing a middle child must leave the tail where it was.
    EXPECT_EQ(p->lastchild, e);
    // A node that comes back is appended at the end and does not return to its old place, so b, e
    // becomes b, e, d.
    qn_child_add(p, d);
    EXPECT_EQ(child_names(p), (names{"b", "e", "d"}));
    qn_child_add(c, a);  // a detached node goes elsewhere at once
    // When a was detached it stood before b. If its old next link had survived, this walk would
    // run on into the children of p.
    EXPECT_EQ(child_names(c), (names{"a"}));

    // Moving onto an element with children appends in order.
    qn_elem_t *q = qn_elem_new("q");
    qn_child_add(q, qn_elem_new("x"));
    qn_child_reattach_all(p, q);
    EXPECT_EQ(child_names(q), (names{"x", "b", "e", "d"}));
    // Moving children must clear both ends of the source list; child_names checks the tail as well
    // as the head.
    EXPECT_EQ(child_names(p), names{});
    EXPECT_FALSE(qn_elem_has_children(p));

    // Moving onto an empty element takes first and last over.
    qn_child_reattach_all(q, p);
    EXPECT_EQ(child_names(p), (names{"x", "b", "e", "d"}));
    EXPECT_EQ(child_names(q), names{});

    // Detaching the only child empties the list.
    qn_child_detach(c, a);
    EXPECT_EQ(c->children, nullptr);
    EXPECT_EQ(c->lastchild, nullptr);
    // A detached node belongs to the caller again, so a and c are freed on their own. q is empty
    // by now, and freeing p releases x, b, e and d with it.
    qn_elem_free(a);
    qn_elem_free(c);
    qn_elem_free(q);
    qn_elem_free(p);
}

TEST(ElemCore, FindChildAndIterate)
{
    qn_elem_t *p = qn_elem_new("p");
    // Two children share the name k, so the lookup below has to return the earlier one in list
    // order.
    qn_elem_t *first = qn_child_add_string(p, "k", "1");
    qn_child_add_string(p, "k", "2");
    qn_child_add_string(p, "m", "3");
    EXPECT_EQ(qn_elem_child(p, "k"), first);
    errno = 0;
    // Names are matched by exact case, and a miss is an ordinary answer that leaves errno alone.
    EXPECT_EQ(qn_elem_child(p, "K"), nullptr);
    EXPECT_EQ(errno, 0);

    // Detaching the child just returned does not disturb the walk.
    qn_elem_iter_t it = qn_child_iterator(p);
    std::string seen;
    // Each child is detached and freed before the next step. To reach 2 and 3, the iterator must
    // have moved past a child before returning it, since the node can no longer be read
    // afterwards.
    while (qn_elem_t *c = qn_iterator_next(&it)) {
        seen += qn_elem_get_content(c);
        qn_child_detach(p, c);
        qn_elem_free(c);
    }
    EXPECT_EQ(seen, "123");
    EXPECT_EQ(p->children, nullptr);
    // An iterator over an empty element, like one over null below, is valid to use and ends at its
    // first step.
    qn_elem_iter_t none = qn_child_iterator(p);
    EXPECT_EQ(qn_iterator_next(&none), nullptr);
    qn_elem_iter_t null_it = qn_child_iterator(nullptr);
    EXPECT_EQ(qn_iterator_next(&null_it), nullptr);
    qn_elem_free(p);
}

TEST(ElemCore, AttributesAndContent)
{
    qn_elem_t *e = qn_elem_new("e");
    EXPECT_EQ(qn_attr_get(e, "x"), nullptr);
    char value[] = "v1";
    ASSERT_TRUE(qn_attr_set(e, "x", value));
    value[0] = 'z';  // the table holds a copy
    EXPECT_STREQ(qn_attr_get(e, "x"), "v1");
    // Setting a key again replaces its value; the table size of 1 below shows that no second entry
    // was made.
    ASSERT_TRUE(qn_attr_set(e, "x", "v2"));
    EXPECT_STREQ(qn_attr_get(e, "x"), "v2");
    EXPECT_EQ(strtab_size(e->attr), 1u);

    // No content and empty content both read as "", but stay distinct.
    EXPECT_STREQ(qn_elem_get_content(e), "");
    // Reading missing content must not create it: the getter returns an empty string while the
    // field stays null.
    EXPECT_EQ(e->contents, nullptr);
    ASSERT_TRUE(qn_elem_set_content(e, ""));
    EXPECT_NE(e->contents, nullptr);
    ASSERT_TRUE(qn_elem_set_content(e, "text"));
    // The element's own content passed back to it.
    ASSERT_TRUE(qn_elem_set_content(e, qn_elem_get_content(e)));
    // The argument pointed at the text being replaced, so it had to stay readable until its copy
    // was made.
    EXPECT_STREQ(qn_elem_get_content(e), "text");

    // The first pool allocation from here on is refused. The seam is switched off straight after
    // the call, before errno is read, so mempool_fail_at itself must leave errno unchanged.
    mempool_fail_at(1);
    errno = 0;
    EXPECT_EQ(qn_elem_set_content(e, "other"), 0);
    mempool_fail_at(0);
    EXPECT_EQ(errno, ENOMEM);
    // A refused change keeps the old content in full.
    EXPECT_STREQ(qn_elem_get_content(e), "text");

    qn_elem_t *f = qn_elem_new("f");
    mempool_fail_at(1);
    errno = 0;
    EXPECT_EQ(qn_attr_set(f, "x", "1"), 0);
    mempool_fail_at(0);
    EXPECT_EQ(errno, ENOMEM);
    // This was the first attribute of f, so the refusal must not leave an empty table attached to
    // the element.
    EXPECT_EQ(f->attr, nullptr);
    qn_elem_free(f);
    qn_elem_free(e);
}

TEST(ElemAccessor, AddersWriteTextForms)
{
    qn_elem_t *p = qn_elem_new("p");
    // Each row calls an adder as the table is built and keeps the child next to its expected text.
    // The rows take the extreme values of each integer type, and the boolean rows show that any
    // non-zero value, 2 or -1, is written as true.
    struct {
        qn_elem_t *child;
        const char *text;
    } cases[] = {
        {qn_child_add_int(p, "i", -5), "-5"},
        {qn_child_add_int(p, "i", INT32_MIN), "-2147483648"},
        {qn_child_add_uint32(p, "u", UINT32_MAX), "4294967295"},
        {qn_child_add_int64(p, "l", INT64_MIN), "-9223372036854775808"},
        {qn_child_add_uint64(p, "q", UINT64_MAX), "18446744073709551615"},
        {qn_child_add_bool(p, "b", 2), "true"},
        {qn_child_add_bool(p, "b", 0), "false"},
        {qn_child_const_add_int(p, "ci", 0), "0"},
        {qn_child_const_add_uint32(p, "cu", 7), "7"},
        {qn_child_const_add_int64(p, "cl", -1), "-1"},
        {qn_child_const_add_uint64(p, "cq", 10), "10"},
        {qn_child_const_add_bool(p, "cb", -1), "true"},
        {qn_child_const_add_string(p, "cs", "s"), "s"},
    };
    for (const auto &c : cases) {
        ASSERT_NE(c.child, nullptr) << c.text;
        EXPECT_STREQ(qn_elem_get_content(c.child), c.text);
    }
    // The const adders borrow the name and the others copy it. The literals used here live as long
    // as the program, so borrowing them is fine.
    EXPECT_TRUE(qn_elem_child(p, "ci")->name_is_const);
    EXPECT_FALSE(qn_elem_child(p, "i")->name_is_const);
    // Braced initialisers are evaluated in order, so the children were appended in table order and
    // the row with index 12, the last one, is the tail.
    EXPECT_EQ(p->lastchild, cases[12].child);

    // The refused calls below must add nothing, so the child count is compared before and after
    // them.
    const size_t before = child_names(p).size();
    errno = 0;
    EXPECT_EQ(qn_child_add_string(p, "s", nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(qn_child_add_int(p, nullptr, 1), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(qn_child_add_bool(nullptr, "b", 1), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(child_names(p).size(), before);
    qn_elem_free(p);
}

TEST(ElemAccessor, AdderOutOfMemoryLeavesParentUnchanged)
{
    // Short texts share the node's block; long ones take blocks of their
    // own, whose failures must free what was made before them.
    const std::string long_text(300, 'x');
    const struct {
        const char *what;
        std::string name, value;
    } cases[] = {
        {"short", "n", "42"},
        {"long name", long_text, "42"},
        {"long value", "n", long_text},
        {"both long", long_text, long_text},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        qn_elem_t *p = qn_elem_new("p");
        // All runs of one sweep share p. This works because a refused run leaves it without
        // children, so each run starts from the same state and the clean run adds the one child.
        alloc_failure_sweep([&] { return qn_child_add_string(p, c.name.c_str(), c.value.c_str()); },
                            [&](qn_elem_t *child, bool failed, long n) {
                                if (failed) {
                                    EXPECT_EQ(child, nullptr) << n;
                                    EXPECT_EQ(errno, ENOMEM) << n;
                                    EXPECT_EQ(p->children, nullptr) << n;
                                } else {
                                    ASSERT_NE(child, nullptr);
                                    EXPECT_EQ(p->lastchild, child);
                                    // With a std::string on the right this compares text, not
                                    // pointers.
                                    EXPECT_EQ(child->name, c.name);
                                    EXPECT_EQ(child->contents, c.value);
                                }
                            });
        qn_elem_free(p);
    }
    qn_elem_t *p = qn_elem_new("p");
    // The number adder formats its own text, so it gets a sweep of its own with the same rules:
    // null, ENOMEM and an untouched parent.
    alloc_failure_sweep([p] { return qn_child_add_uint64(p, "n", 42); },
                        [p](qn_elem_t *c, bool failed, long n) {
                            if (failed) {
                                EXPECT_EQ(c, nullptr) << n;
                                EXPECT_EQ(errno, ENOMEM) << n;
                                EXPECT_EQ(p->children, nullptr) << n;
                            } else {
                                ASSERT_NE(c, nullptr);
                                EXPECT_EQ(p->lastchild, c);
                            }
                        });
    qn_elem_free(p);
}

TEST(ElemAccessor, NumberGetters)
{
    // The rows fit a 64-bit parse that skips leading space, stops at the first other character and
    // clamps on overflow. The 32-bit getters then keep the low 32 bits without clamping again:
    // 4294967296 is 2^32, so both of them read 0.
    struct {
        const char *text;
        // Taken from the signed parse: 9223372036854775808 clamps to INT64_MAX, whose low 32 bits
        // are all ones, which gives -1.
        int i;
        // Taken from the unsigned parse: the same text fits there as 2^63, whose low 32 bits are
        // 0.
        uint32_t u32;
        int64_t i64;
        // A minus sign wraps modulo 2^64 here, so -1 reads as UINT64_MAX and -9223372036854775809
        // as 9223372036854775807.
        uint64_t u64;
    } cases[] = {
        {"", 0, 0, 0, 0},
        {"abc", 0, 0, 0, 0},
        {" 42abc", 42, 42, 42, 42},
        {"+7", 7, 7, 7, 7},
        {"-1", -1, 4294967295u, -1, UINT64_MAX},
        {"2147483648", INT32_MIN, 2147483648u, 2147483648, 2147483648u},
        {"4294967296", 0, 0, 4294967296, 4294967296u},
        {"9223372036854775808", -1, 0, INT64_MAX, 9223372036854775808u},
        {"-9223372036854775809", 0, 4294967295u, INT64_MIN, 9223372036854775807u},
        {"99999999999999999999", -1, 4294967295u, INT64_MAX, UINT64_MAX},
    };
    for (const auto &c : cases) {
        qn_elem_t *p = qn_elem_new("p");
        qn_child_add_string(p, "n", c.text);
        qn_child_add_string(p, "n", "5");  // the first child wins
        // No row expects 99, so a getter that fell back to its default would be noticed. A child
        // whose text is no number reads as 0, not as the default.
        EXPECT_EQ(qn_child_get_int(p, "n", 99), c.i) << c.text;
        EXPECT_EQ(qn_child_get_uint32(p, "n", 99), c.u32) << c.text;
        EXPECT_EQ(qn_child_get_int64(p, "n", 99), c.i64) << c.text;
        EXPECT_EQ(qn_child_get_uint64(p, "n", 99), c.u64) << c.text;
        qn_elem_free(p);
    }
}

TEST(ElemAccessor, MissingChildGivesDefaultAndNullArgumentsEinval)
{
    qn_elem_t *p = qn_elem_new("p");
    qn_child_add(p, qn_elem_new("empty"));  // exists without content
    // Cleared once for the whole group: a missing child is no error, so none of these lookups may
    // set errno.
    errno = 0;
    EXPECT_EQ(qn_child_get_string(p, "none"), nullptr);
    EXPECT_EQ(qn_child_get_int(p, "none", 7), 7);
    EXPECT_EQ(qn_child_get_uint32(p, "none", 7), 7u);
    EXPECT_EQ(qn_child_get_int64(p, "none", 7), 7);
    EXPECT_EQ(qn_child_get_uint64(p, "none", 7), 7u);
    EXPECT_EQ(qn_child_get_bool(p, "none", 0), 0);
    EXPECT_EQ(errno, 0);

    // An existing child without content reads as empty text, and the default is not used. The
    // number is then 0 although 7 was offered, and the boolean is true although 0 was offered.
    EXPECT_STREQ(qn_child_get_string(p, "empty"), "");
    EXPECT_EQ(qn_child_get_int(p, "empty", 7), 0);
    EXPECT_EQ(qn_child_get_bool(p, "empty", 0), 1);

    errno = 0;
    // A null argument also gives the default, so errno is the one thing that tells it from a
    // missing child.
    EXPECT_EQ(qn_child_get_int(p, nullptr, 7), 7);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(qn_child_get_string(nullptr, "x"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(qn_child_get_bool(nullptr, "x", 1), 1);
    EXPECT_EQ(errno, EINVAL);
    qn_elem_free(p);
}

TEST(ElemAccessor, BooleanVocabularies)
{
    // The two functions know different words. qn_child_get_bool treats a few words as false and
    // the rest as true, even empty text. qn_validate_bool returns -1 for a word it does not know.
    // On "f" they disagree: the first gives 1, the second 0.
    struct {
        const char *text;
        int child_bool;
        int validated;
    } cases[] = {
        {"true", 1, 1},  {"T", 1, 1}, {"t", 1, 1},      {"1", 1, 1},   {"false", 0, 0},
        {"FALSE", 0, 0}, {"f", 1, 0}, {"0", 0, 0},      {"No", 0, -1}, {"OFF", 0, -1},
        {"yes", 1, -1},  {"", 1, -1}, {"truex", 1, -1},
    };
    for (const auto &c : cases) {
        qn_elem_t *p = qn_elem_new("p");
        qn_child_add_string(p, "b", c.text);
        // The default 7 is neither 0 nor 1, so a result taken from it would show.
        EXPECT_EQ(qn_child_get_bool(p, "b", 7), c.child_bool) << c.text;
        errno = 0;
        EXPECT_EQ(qn_validate_bool(c.text), c.validated) << c.text;
        EXPECT_EQ(errno, 0);
        qn_elem_free(p);
    }
    errno = 0;
    // Null and an unknown word both give -1; errno is EINVAL for null and stays 0 for the word.
    EXPECT_EQ(qn_validate_bool(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

// Attribute insertion without memory, on a fresh element and on one whose
// table is about to switch to a hashed index: refused, table unchanged.
TEST(ElemCore, AttrSetOutOfMemoryKeepsTable)
{
    // Each count gets a fresh element, which then serves all runs of its sweep, so a refused
    // insertion must leave it fit for the next try.
    for (int existing : {0, 3, 16, 31}) {
        qn_elem_t *e = qn_elem_new("e");
        for (int i = 0; i < existing; ++i)
            qn_attr_set(e, ("a" + std::to_string(i)).c_str(), "v");
        alloc_failure_sweep([e] { return qn_attr_set(e, "new", "value"); },
                            [e, existing](bool_t ok, bool failed, long n) {
                                EXPECT_EQ(ok, failed ? 0 : 1) << existing << "/" << n;
                                // With no attributes the table pointer may still be null, which
                                // counts as size 0.
                                const size_t size = e->attr ? strtab_size(e->attr) : 0;
                                // !failed adds 1 on the clean run: starting from 3 attributes, the
                                // size stays 3 after each refusal and ends at 4.
                                EXPECT_EQ(size, static_cast<size_t>(existing + !failed));
                                // a0 exists only when the loop above stored something; it must
                                // stay readable even if an insertion was refused partway.
                                if (existing) {
                                    EXPECT_STREQ(qn_attr_get(e, "a0"), "v");
                                }
                            });
        EXPECT_STREQ(qn_attr_get(e, "new"), "value");
        qn_elem_free(e);
    }
}

namespace {

// A tree freed by a thread-local destructor, at its thread's exit.
qn_elem_t *g_freed_at_thread_exit = nullptr;
// Each thread has its own armed flag, and only a thread that sets it frees the global tree on its
// way out. Other threads can hold this object without touching the tree.
struct free_at_thread_exit {
    bool armed = false;
    ~free_at_thread_exit()
    {
        if (armed)
            qn_elem_free(g_freed_at_thread_exit);
    }
};
// Thread-local objects are destroyed in the reverse order of their construction, which decides
// what is already gone when the destructor above runs.
thread_local free_at_thread_exit t_free_at_exit;

// The root and its children make children + 1 nodes in a single level, so 5000 gives 5001 nodes to
// free.
qn_elem_t *flat_tree(int children)
{
    qn_elem_t *root = qn_elem_new("root");
    for (int i = 0; i < children; ++i)
        qn_child_add(root, qn_elem_new("n"));
    return root;
}

}  // namespace

// Trees built on one thread are freed on another, the second one by a
// destructor that runs while that thread exits.
TEST(ElemCore, FreeOnAnotherThreadAndDuringThreadExit)
{
    // The statement runs in a process of its own that must end with exit code 0, so a crash while
    // a thread exits fails this test and does not bring down the whole run.
    EXPECT_EXIT(
        {
            qn_elem_t *early = nullptr;
            std::thread([&early] {
                // Both trees are built here, and join ends this thread before the next one starts,
                // so they outlive the thread that allocated them.
                early = flat_tree(5000);
                g_freed_at_thread_exit = flat_tree(5000);
            }).join();
            std::thread([early] {
                t_free_at_exit.armed = true;  // used first, so destroyed after the node lists
                qn_elem_free(early);
            }).join();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
