// Case-insensitive comparison of protocol words (header names, tokens).
#ifndef QN_SERVE_ASCII_H
#define QN_SERVE_ASCII_H

#include <cctype>
#include <string_view>

namespace serve {

inline bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace serve

#endif
