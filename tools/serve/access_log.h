// One line per answered request on standard error (with --verbose). User
// names are shown with unprintable bytes replaced; passwords never appear.
#ifndef QN_SERVE_ACCESS_LOG_H
#define QN_SERVE_ACCESS_LOG_H

#include <string_view>

namespace serve {

// Callers check --verbose first, so that no line is put together otherwise.
void access_log(std::string_view peer, std::string_view protocol, std::string_view what,
                std::string_view user, int status);

}  // namespace serve

#endif
