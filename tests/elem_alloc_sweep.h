// Allocation-failure sweep: runs an operation with the 1st, 2nd, ... pool
// allocation failing, until a run completes without reaching the failing
// allocation. The seam is switched off before each check runs.
#ifndef QUILAN_TESTS_ELEM_ALLOC_SWEEP_H
#define QUILAN_TESTS_ELEM_ALLOC_SWEEP_H

#include <gtest/gtest.h>

#include "platform/support.h"

// op() performs the operation and returns its result; check(result, failed,
// n) judges it, where failed tells whether the n-th allocation was reached
// (and refused). Returns the number of allocations of the clean run.
template <typename Op, typename Check>
long alloc_failure_sweep(Op op, Check check, long limit = 20000)
{
    for (long n = 1; n <= limit; ++n) {
        const long before = mempool_alloc_count();
        mempool_fail_at(n);
        auto result = op();
        mempool_fail_at(0);
        const long made = mempool_alloc_count() - before;
        const bool failed = made >= n;
        check(result, failed, n);
        if (!failed)
            return made;
    }
    ADD_FAILURE() << "allocation sweep did not finish within " << limit << " steps";
    return -1;
}

#endif
