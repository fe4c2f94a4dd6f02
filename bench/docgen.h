// Generated input documents of the benchmarks.
#ifndef QUILAN_BENCH_DOCGEN_H
#define QUILAN_BENCH_DOCGEN_H

#include <cstddef>
#include <string>

namespace bench {

// A reply document of about `bytes` bytes: the root "quilan" holding one
// "results" element with N "record" elements (one attribute, five leaf
// children each); every fourth record has content with entities.
std::string make_reply(size_t bytes);

// Number of elements in a document made by make_reply (root included).
size_t reply_elements(const std::string &doc);

}  // namespace bench

#endif
