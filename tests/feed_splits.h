// Feeding byte-fed parsers an input cut into pieces in several ways: whole,
// byte by byte and at random points; every way must give the same result.
#ifndef QN_TEST_FEED_SPLITS_H
#define QN_TEST_FEED_SPLITS_H

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace qn_test {

struct SplitPlan {
    std::string name;
    std::vector<size_t> pieces;  // sizes, summing to the input's
};

inline std::vector<SplitPlan> split_plans(size_t n)
{
    std::vector<SplitPlan> plans{{"whole", {n}}, {"bytes", std::vector<size_t>(n, 1)}};
    std::mt19937 rng(12345);
    for (int k = 0; k < 4; ++k) {
        SplitPlan plan{"random" + std::to_string(k), {}};
        for (size_t left = n; left > 0;) {
            size_t piece = std::uniform_int_distribution<size_t>(1, left < 9 ? left : 9)(rng);
            plan.pieces.push_back(piece);
            left -= piece;
        }
        plans.push_back(plan);
    }
    return plans;
}

struct Fed {
    bool finished = false;
    size_t used = 0;
};

// Feeds p (feed(data, n, &used): true once finished) the input piece by
// piece; a piece is fed again from where the parser stopped taking.
template <class Parser> Fed feed_plan(Parser &p, const std::string &input, const SplitPlan &plan)
{
    Fed fed;
    size_t at = 0;
    for (size_t piece : plan.pieces) {
        for (size_t end = at + piece; at < end;) {
            size_t used = 0;
            fed.finished = p.feed(input.data() + at, end - at, &used);
            at += used;
            fed.used = at;
            if (fed.finished || used == 0)
                return fed;
        }
    }
    return fed;
}

// Runs check(case, plan) for every case of the table and every cut of its
// input, with the case's name and the cut in the failure messages.
template <class Cases, class Check> void every_cut(const Cases &cases, Check check)
{
    for (const auto &c : cases)
        for (const SplitPlan &plan : split_plans(c.input.size())) {
            SCOPED_TRACE(std::string(c.name) + " / " + plan.name);
            check(c, plan);
        }
}

}  // namespace qn_test

#endif
