// Result elements: building, failing, reading, the written form of the
// reason, and allocation failures.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "quilan/results.h"
#include "elem_alloc_sweep.h"

namespace {

// Gives the written form as a string and frees the buffer that the writer allocated, so callers
// have nothing to release. A null text becomes an empty string.
std::string compact(const qn_elem_t *e)
{
    char *text = nullptr;
    size_t len = 0;
    EXPECT_EQ(qn_elem_sprintf_compact(&text, &len, e), 1);
    std::string s = text ? text : "";
    qn_free(text);
    return s;
}

}  // namespace

TEST(Results, PassedResult)
{
    qn_elem_t *r = qn_results_new("passed", nullptr, -1);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(qn_elem_get_name(r), "results");
    // The -1 passed for the error number leaves the attribute out of the written form.
    EXPECT_EQ(compact(r), "<results status=\"passed\"/>");
    EXPECT_TRUE(qn_results_status(r));
    // -1 is also what reading gives when the attribute is missing.
    EXPECT_EQ(qn_results_errno(r), -1);
    EXPECT_EQ(qn_results_reason(r), nullptr);
    qn_elem_free(r);
}

TEST(Results, FailedResultKeepsReasonEscapedInDocument)
{
    qn_elem_t *r = qn_results_new("failed", "a<b & \"c\"", 13001);
    ASSERT_NE(r, nullptr);
    // The attributes are written in the order status, reason, errno, and the comparison depends on
    // it.
    EXPECT_EQ(compact(r),
              "<results status=\"failed\" reason=\"a&lt;b &amp; &quot;c&quot;\" errno=\"13001\"/>");
    EXPECT_FALSE(qn_results_status(r));
    EXPECT_EQ(qn_results_errno(r), 13001);
    EXPECT_STREQ(qn_results_reason(r), "a<b & \"c\"");
    // Reading the reason does not change what is written.
    EXPECT_EQ(compact(r),
              "<results status=\"failed\" reason=\"a&lt;b &amp; &quot;c&quot;\" errno=\"13001\"/>");
    qn_elem_free(r);
}

// A plain reason that itself looks like an entity: every call gives the
// same text, which stays the element's, and the stored form stays escaped.
TEST(Results, ReasonIsDecodedOnce)
{
    // The argument is plain text, so its ampersand is escaped again: "x &amp; y" is stored as "x
    // &amp;amp; y", and one decoding gives back what was passed in.
    qn_elem_t *r = qn_results_new("failed", "x &amp; y", 1);
    const char *first = qn_results_reason(r);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "x &amp; y");
    const char *second = qn_results_reason(r);
    // The same pointer, not just equal text, shows that the second call reuses the decoded copy.
    // Decoding that copy again would give "x & y".
    EXPECT_EQ(second, first);
    EXPECT_STREQ(second, "x &amp; y");
    EXPECT_STREQ(qn_attr_get(r, "reason"), "x &amp;amp; y");

    // A new reason replaces the decoded text.
    qn_results_set_failed(r, 2, "now <this>");
    EXPECT_STREQ(qn_results_reason(r), "now <this>");
    EXPECT_EQ(compact(r), "<results status=\"failed\" reason=\"now &lt;this&gt;\" errno=\"2\"/>");
    qn_elem_free(r);
}

TEST(Results, StatusAndReasonReading)
{
    // A passed result has no reason even when the attribute is set. For others, an empty or
    // missing reason reads as "Unknown". "Passed" counts as not passed, as case matters.
    struct {
        const char *status;  // null: no attribute at all
        const char *reason;  // stored as given
        bool_t passed;
        const char *read;
    } cases[] = {
        {"passed", "ignored", 1, nullptr}, {"Passed", nullptr, 0, "Unknown"},
        {"failed", "", 0, "Unknown"},      {"failed", nullptr, 0, "Unknown"},
        {"failed", "a&#10;b", 0, "a\nb"},  {nullptr, "r", 0, "r"},
    };
    for (const auto &c : cases) {
        qn_elem_t *r = qn_elem_new("results");
        if (c.status)
            qn_attr_set(r, "status", c.status);
        // The value is set directly, without the escaping that qn_results_new does, so &#10; is
        // already the stored form and reads as a line feed.
        if (c.reason)
            qn_attr_set(r, "reason", c.reason);
        EXPECT_EQ(qn_results_status(r), c.passed) << c.status;
        const char *read = qn_results_reason(r);
        if (c.read) {
            EXPECT_STREQ(read, c.read) << c.status;
        } else {
            EXPECT_EQ(read, nullptr) << c.status;
        }
        qn_elem_free(r);
    }
    // No attributes at all.
    qn_elem_t *bare = qn_elem_new("results");
    // An element without any attributes is read as failed, not as passed.
    EXPECT_EQ(qn_results_status(bare), 0);
    EXPECT_EQ(qn_results_errno(bare), -1);
    EXPECT_STREQ(qn_results_reason(bare), "Unknown");
    qn_elem_free(bare);
}

TEST(Results, SetFailed)
{
    qn_elem_t *r = qn_results_new("passed", "old", 0);
    qn_elem_set_content(r, "kept");
    qn_attr_set(r, "extra", "kept");
    // Three children make sure that the whole list is dropped and not just its first entry.
    for (int i = 0; i < 3; ++i)
        qn_child_add_int(r, "out", i);
    // A null reason keeps the old one, and -1 is written out as an error number here.
    qn_results_set_failed(r, -1, nullptr);
    EXPECT_EQ(r->children, nullptr);
    // Both ends of the list must be cleared, or a child added later would be linked behind one
    // that is gone.
    EXPECT_EQ(r->lastchild, nullptr);
    EXPECT_STREQ(qn_attr_get(r, "status"), "failed");
    EXPECT_STREQ(qn_attr_get(r, "errno"), "-1");
    EXPECT_EQ(qn_results_errno(r), -1);
    EXPECT_STREQ(qn_results_reason(r), "old");
    // Only the children and the result's own attributes are touched. Other attributes and the
    // content survive.
    EXPECT_STREQ(qn_attr_get(r, "extra"), "kept");
    EXPECT_STREQ(qn_elem_get_content(r), "kept");

    // This form stores the line feed as it is. An XML parser turns a raw line feed in an attribute
    // into a space, so the break would be lost when the document is read back.
    qn_results_set_failed(r, 13055, "one\ntwo");
    EXPECT_STREQ(qn_attr_get(r, "reason"), "one\ntwo");
    // Here the line feed becomes &#10;, which survives a parse. The "<" is escaped as well, and
    // reading gives back the original text.
    qn_results_set_failed_encode_lf(r, 13055, "one\ntwo<");
    EXPECT_STREQ(qn_attr_get(r, "reason"), "one&#10;two&lt;");
    EXPECT_STREQ(qn_results_reason(r), "one\ntwo<");

    // A negative eno leaves "errno" out at construction only.
    qn_elem_t *n = qn_results_new("failed", nullptr, -1);
    EXPECT_EQ(qn_attr_get(n, "errno"), nullptr);
    qn_elem_free(n);
    qn_elem_free(r);
}

TEST(Results, NullArguments)
{
    // errno is cleared before each call, so a value left by an earlier one cannot satisfy the
    // check.
    errno = 0;
    EXPECT_EQ(qn_results_new(nullptr, "r", 1), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(qn_results_status(nullptr), 0);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    // A null element gives 0, unlike the -1 of an element without the attribute, so only errno
    // tells this 0 from a stored one.
    EXPECT_EQ(qn_results_errno(nullptr), 0);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(qn_results_reason(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    qn_results_set_failed(nullptr, 1, "r");
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    qn_results_set_failed_encode_lf(nullptr, 1, "r");
    EXPECT_EQ(errno, EINVAL);
}

TEST(Results, OutOfMemory)
{
    // Each failing step gives null, except the reason's escape, whose failure
    // leaves the reason out.
    alloc_failure_sweep([] { return qn_results_new("failed", "why <", 13010); },
                        [](qn_elem_t *r, bool failed, long n) {
                            // A run without a failed allocation must be complete. After a failure,
                            // r may be null or may lack the reason.
                            if (!failed) {
                                ASSERT_NE(r, nullptr);
                                EXPECT_STREQ(qn_results_reason(r), "why <");
                                EXPECT_EQ(qn_results_errno(r), 13010);
                            } else if (r) {
                                // If the element survived a failure, the reason is the only part
                                // it may lack, and the error number below must still be there.
                                EXPECT_EQ(qn_attr_get(r, "reason"), nullptr) << n;
                                EXPECT_EQ(qn_results_errno(r), 13010) << n;
                            }
                            qn_elem_free(r);
                        });

    // Decoding without memory: the element holds and returns the fixed text,
    // and still writes well-formed attribute text.
    qn_elem_t *d = qn_results_new("failed", "a&b", 1);
    // The first allocation after this point fails. The element is already built, so the failure
    // falls on reading the reason.
    mempool_fail_at(1);
    const char *read = qn_results_reason(d);
    mempool_fail_at(0);
    EXPECT_STREQ(read, "Can't decode error message.");
    EXPECT_EQ(compact(d),
              "<results status=\"failed\" reason=\"Can't decode error message.\" errno=\"1\"/>");
    // Memory is available again, yet the fixed text stays: it has taken the place of the stored
    // reason, which is not decoded anew.
    EXPECT_STREQ(qn_results_reason(d), "Can't decode error message.");
    qn_elem_free(d);

    // A result with an output child under failure: a clean run is complete.
    alloc_failure_sweep(
        [] {
            qn_elem_t *r = qn_results_new("passed", nullptr, -1);
            // The child can be added only if the element was built. A child lost to a failure is
            // not checked, as only clean runs are compared.
            if (r)
                qn_child_add_int(r, "out", 1);
            return r;
        },
        [](qn_elem_t *r, bool failed, long n) {
            if (!failed) {
                ASSERT_NE(r, nullptr) << n;
                EXPECT_TRUE(qn_results_status(r));
                EXPECT_EQ(qn_child_get_int(r, "out", 0), 1);
            }
            qn_elem_free(r);
        });
    // This element is made before the sweep and shared by its runs, so each one sets the failure
    // again on what the last one left.
    qn_elem_t *r = qn_results_new("passed", nullptr, -1);
    alloc_failure_sweep(
        [r] {
            // The call under test returns nothing, so a dummy value is handed to the check, which
            // looks at r instead.
            qn_results_set_failed(r, 5, "late");
            return 0;
        },
        [r](int, bool failed, long) {
            if (!failed) {
                EXPECT_STREQ(qn_results_reason(r), "late");
                EXPECT_EQ(qn_results_errno(r), 5);
            }
        });
    qn_elem_free(r);
}

// Making a passed result fail never leaves it reading as passed, whichever
// allocation runs out.
TEST(Results, SetFailedNeverLeavesPassedUnderAllocationFailure)
{
    qn_elem_t *r = nullptr;
    alloc_failure_sweep(
        [&] {
            // Each run needs a fresh passed result, because one already marked as failed would
            // hide the case under test. The element of the run before is freed first, and r starts
            // out null.
            qn_elem_free(r);
            r = qn_results_new("passed", nullptr, -1);
            if (r)
                qn_results_set_failed(r, 13001, "out of <luck>");
            return r;
        },
        [](qn_elem_t *res, bool, long n) {
            // A null means that the result itself could not be built, so there is no status to
            // read.
            if (res) {
                // The failed flag is ignored on purpose: the reason or the number may be missing
                // after a failure, but the status must not read as passed in any run.
                EXPECT_FALSE(qn_results_status(res)) << n;
            }
        });
    // Frees the element of the last run, which no later run replaces.
    qn_elem_free(r);
}
