// Credentials owned by the library: their texts on the default pool, the
// user name and password wiped before they are released.
#ifndef QUILAN_HTTP_OWNED_AUTH_H
#define QUILAN_HTTP_OWNED_AUTH_H

#include "platform/owned.h"
#include "quilan/http.h"

namespace quilan::detail {

// Releases the texts of credentials and leaves them null.
inline void release_auth(AuthInfo *auth)
{
    release_secret(auth->username);
    release_secret(auth->password);
    mempool_default_free(auth->domain);
    auth->username = auth->password = auth->domain = nullptr;
}

// Credentials whose texts are the owner's.
struct owned_auth {
    AuthInfo auth{};
    owned_auth() = default;
    ~owned_auth() { release_auth(&auth); }
    owned_auth(const owned_auth &) = delete;
    owned_auth &operator=(const owned_auth &) = delete;
};

}  // namespace quilan::detail

#endif
