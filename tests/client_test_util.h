// Helpers of the client transport tests: scripted peers that answer at once,
// and a result element held for checks.
#ifndef QN_TESTS_CLIENT_TEST_UTIL_H
#define QN_TESTS_CLIENT_TEST_UTIL_H

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "quilan/client.h"
#include "quilan/elem.h"
#include "quilan/results.h"
#include "support/clock.h"
#include "support/peer.h"

namespace qn_test {

// Peer options for scripted peers serving up to max_connections connections,
// every blocking step bounded by 2 s.
inline PeerOptions quick(int max_connections = 1)
{
    PeerOptions o;
    o.max_connections = max_connections;
    o.timeout_ms = 2000;
    return o;
}

// Starts the client library once for the test process.
inline void start_library()
{
    static const bool started = [] {
        char err[256];
        return qn_startup(err, sizeof err) != 0 || qn_is_started();
    }();
    ASSERT_TRUE(started);
}

// Tests whose suite needs the library started.
class Library : public ::testing::Test {
protected:
    static void SetUpTestSuite() { start_library(); }
};

// An example-api call on the handle: its result, which the caller frees.
inline qn_elem_t *call_example(qn_server_t *s)
{
    qn_elem_t *req = qn_elem_new("example-api");
    qn_elem_t *r = qn_server_invoke_elem(s, req);
    qn_elem_free(req);
    return r;
}

// Owners of a connection handle and of an element tree.
struct HandleClose {
    void operator()(qn_server_t *s) const { qn_server_close(s); }
};
struct ElemFree {
    void operator()(qn_elem_t *e) const { qn_elem_free(e); }
};
using Handle = std::unique_ptr<qn_server_t, HandleClose>;
using ElemPtr = std::unique_ptr<qn_elem_t, ElemFree>;

// A call's result element, freed at the end of the scope.
struct Result {
    qn_elem_t *e;
    explicit Result(qn_elem_t *r) : e(r) {}
    ~Result() { qn_elem_free(e); }
    Result(const Result &) = delete;
    Result &operator=(const Result &) = delete;
    bool passed() const { return e && qn_results_status(e); }
    int eno() const { return qn_results_errno(e); }
    std::string reason() const
    {
        const char *r = qn_results_reason(e);
        return r ? r : "";
    }
};

// A server-version call on a handle: its result and how long it took.
struct CallOutcome {
    bool got_result = false;  // a results element came back
    bool passed = false;
    int err = 0;
    std::string reason;
    long elapsed_ms = 0;
};

inline CallOutcome timed_call(qn_server_t *s)
{
    CallOutcome o;
    qn_elem_t *req = qn_elem_new("server-version");
    const int64_t t0 = now_ms();
    qn_elem_t *r = qn_server_invoke_elem(s, req);
    o.elapsed_ms = ms_since(t0);
    qn_elem_free(req);
    if (r) {
        o.got_result = true;
        o.passed = qn_results_status(r);
        o.err = qn_results_errno(r);
        const char *reason = qn_results_reason(r);
        o.reason = reason ? reason : "";
        qn_elem_free(r);
    }
    return o;
}

}  // namespace qn_test

#endif
