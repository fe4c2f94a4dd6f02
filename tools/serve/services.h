// What the protocol front ends hand requests to: the API server of the
// storage model and the appliance servlet.
#ifndef QN_SERVE_SERVICES_H
#define QN_SERVE_SERVICES_H

#include <quilan/server.h>

#include <string>

#include "appliance_servlet.h"
#include "memory_trim.h"
#include "users.h"

namespace serve {

class services {
public:
    virtual ~services() = default;
    // Runs an API request document for an authenticated user; false when no
    // reply could be made at all (the front end answers with a server error).
    virtual bool api(const std::string &user, const std::string &document, const std::string &peer,
                     std::string *reply) = 0;
    // Runs an appliance admin request document for an authenticated user.
    virtual std::string appliance(const std::string &user, user_role role,
                                  const std::string &document) = 0;
};

// The services of quilan-serve: a server-framework instance (borrowed) and
// the appliance servlet. API replies of at least trim_after bytes (0:
// none) make the freed memory go back to the system.
class local_services : public services {
public:
    explicit local_services(vorn_server_t *server, size_t trim_after = 0)
        : server_(server), trimmer_(trim_after)
    {}
    bool api(const std::string &user, const std::string &document, const std::string &peer,
             std::string *reply) override;
    std::string appliance(const std::string &user, user_role role,
                          const std::string &document) override;
    // The request bodies of a flood have been freed (request_budget).
    void after_flood() { trimmer_.after_flood(); }

private:
    vorn_server_t *server_;
    appliance_servlet servlet_;
    memory_trimmer trimmer_;
};

// True when the document's root start tag names the appliance namespace:
// such documents go to the appliance servlet, whose path the API of one
// server type shares.
bool is_appliance_document(const std::string &document);

}  // namespace serve

#endif
