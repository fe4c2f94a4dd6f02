// The storage server's API on the server framework: registration records
// with their schemas, the handlers over the storage model and the
// capability checker of the two roles.
#ifndef QN_SERVE_STORAGE_API_H
#define QN_SERVE_STORAGE_API_H

#include <quilan/server.h>

#include "storage_model.h"
#include "users.h"

namespace serve {

// Namespace of the API records; the server instance is made for it.
constexpr const char kApiNameSpace[] = "quilan-serve";
constexpr const char kApiDtdUri[] = "file:/etc/quilan_dorvan.dtd";
constexpr int kApiMajor = 1;
constexpr int kApiMinor = 30;

// Error number of a call that the caller's role does not allow.
constexpr int kErrPrivilege = 13003;

// True for the APIs that only read (allowed to read-only users).
bool api_is_read_only(const char *apiname);

// A server instance with every API registered (model and users must
// outlive it), or null. Output validation is switched on.
vorn_server_t *storage_api_server(storage_model *model, const user_store *users);

}  // namespace serve

#endif
