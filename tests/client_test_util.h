// Helpers of the client transport tests: scripted peers that answer at once,
// and a result element held for checks.
#ifndef QN_TESTS_CLIENT_TEST_UTIL_H
#define QN_TESTS_CLIENT_TEST_UTIL_H

#include <string>

#include "quilan/elem.h"
#include "quilan/results.h"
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

}  // namespace qn_test

#endif
