// The plain-text copy of a result's reason, kept in the element's attribute
// table under a key that can never be an XML attribute name (it starts with a
// space). The XML writer skips it, so the written "reason" stays the escaped
// form, and it is freed with the table.
#ifndef QUILAN_ELEM_REASON_CACHE_H
#define QUILAN_ELEM_REASON_CACHE_H

#include <cstring>

namespace quilan::detail {

inline constexpr char kReasonCacheKey[] = " reason:plain";

inline bool is_hidden_attr(const char *key)
{
    return std::strcmp(key, kReasonCacheKey) == 0;
}

}  // namespace quilan::detail

#endif
