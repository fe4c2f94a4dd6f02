// Helpers of the engine's tests: a call's outcome in a form to compare,
// the same call made blocking and through an engine.
#ifndef QN_TESTS_MULTI_TEST_UTIL_H
#define QN_TESTS_MULTI_TEST_UTIL_H

#include <string>

#include <gtest/gtest.h>

#include "quilan/client.h"
#include "quilan/elem.h"
#include "quilan/multi.h"
#include "quilan/results.h"

namespace qn_multi_test {

// What a call gave, in a form to compare.
struct Outcome {
    std::string tree;  // the result element written out
    int eno = 0;
    std::string reason;
    qn_kind_t kind = QN_KIND_PASSED;
};

inline Outcome outcome_of(qn_elem_t *e, qn_kind_t kind)
{
    Outcome o;
    char *text = qn_elem_sprintf(e);
    o.tree = text ? text : "";
    qn_free(text);
    o.eno = qn_results_errno(e);
    const char *r = qn_results_reason(e);
    o.reason = r ? r : "";
    o.kind = kind;
    return o;
}

inline void expect_same(const Outcome &a, const Outcome &b)
{
    EXPECT_EQ(a.tree, b.tree);
    EXPECT_EQ(a.eno, b.eno);
    EXPECT_EQ(a.reason, b.reason);
    EXPECT_EQ(a.kind, b.kind);
}

struct Engine {
    qn_multi_t *m = qn_multi_new();
    ~Engine() { qn_multi_free(m); }
    // Runs until no call runs, in steps of at most 100 ms, for at most
    // limit_ms in all.
    void drain(int limit_ms = 8000)
    {
        for (int waited = 0; qn_multi_running(m) > 0 && waited < limit_ms; waited += 100)
            qn_multi_run(m, 100);
        EXPECT_EQ(qn_multi_running(m), 0);
    }
};

// A completion that records the outcome into an Outcome (user data).
inline void record(qn_multi_call_t *, const qn_multi_done_t *d, void *user)
{
    auto *o = static_cast<Outcome *>(user);
    *o = outcome_of(d->result, d->kind);
    EXPECT_EQ(d->eno, qn_results_errno(d->result));
    qn_elem_free(d->result);
}

// The call through an engine. A call that must wait for its peer (waits)
// has no completion due right after it was added: one made as the blocking
// call (a kind the engine does not drive) would.
inline Outcome engine_call(qn_server_t *s, bool waits = true)
{
    Engine e;
    Outcome o;
    o.kind = QN_KIND_INVALID;
    o.tree = "(no completion)";
    qn_elem_t *req = qn_elem_new("example-api");
    EXPECT_NE(qn_multi_add(e.m, s, req, record, &o), nullptr);
    if (waits) {
        EXPECT_NE(qn_multi_timeout(e.m), 0) << "made as the blocking call";
    }
    e.drain();
    qn_elem_free(req);
    return o;
}

inline Outcome blocking_call(qn_server_t *s)
{
    qn_elem_t *req = qn_elem_new("example-api");
    qn_elem_t *r = qn_server_invoke_elem(s, req);
    Outcome o = outcome_of(r, qn_server_get_last_kind(s));
    qn_elem_free(r);
    qn_elem_free(req);
    return o;
}

}  // namespace qn_multi_test

#endif
