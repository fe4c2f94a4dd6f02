// Documents around one start tag with many attributes (tags.h).
#include "support/tags.h"

#include <cstdio>

namespace qn_test {

std::string reply_with_tag(int n)
{
    std::string doc = "<?xml version='1.0'?><quilan><results status='passed'><r";
    for (int i = 0; i < n; ++i)
        doc += " a" + std::to_string(i) + "='v'";
    return doc + "/></results></quilan>";
}

std::string worst_tag_request(size_t max_bytes, int n, size_t *name_length)
{
    const std::string head = "<?xml version='1.0'?><quilan version='1.21'><server-version";
    const std::string tail = "/></quilan>";
    // " <prefix><8 digits>=''" per attribute.
    const size_t per = (max_bytes - head.size() - tail.size()) / static_cast<size_t>(n);
    const std::string prefix(per > 12 ? per - 12 : 0, 'x');
    if (name_length)
        *name_length = prefix.size() + 8;
    std::string doc = head;
    doc.reserve(max_bytes);
    char digits[16];
    for (int i = 0; i < n; ++i) {
        std::snprintf(digits, sizeof digits, "%08d", i);
        doc += " " + prefix + digits + "=''";
    }
    return doc + tail;
}

}  // namespace qn_test
