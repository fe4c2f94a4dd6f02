// The cache appliance's XML admin servlet: reads an admin request
// document, runs each command on the in-memory appliance and writes the
// reply document with one results element per command.
#ifndef QN_SERVE_APPLIANCE_SERVLET_H
#define QN_SERVE_APPLIANCE_SERVLET_H

#include <atomic>
#include <cstdint>
#include <string>

#include "appliance_model.h"
#include "users.h"

namespace serve {

class appliance_servlet {
public:
    // The reply document for one request document. Read-only users may run
    // only the commands that read (show, file_read, list, clone, stats).
    std::string handle(const std::string &user, user_role role, const std::string &document);

private:
    appliance_model model_;
    std::atomic<uint64_t> requests_{0};
};

}  // namespace serve

#endif
