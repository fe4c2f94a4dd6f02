// HTTP/1.1 framing of the API and appliance servlets on one connection.
#ifndef QN_SERVE_HTTP_SESSION_H
#define QN_SERVE_HTTP_SESSION_H

#include "config.h"
#include "services.h"
#include "stream.h"
#include "users.h"

namespace serve {

struct SessionEnv {
    const Config &cfg;
    const UserStore &users;
    Services &services;
    // Readable once the server shuts down; set_shutdown_deadline comes
    // first, so that a session between requests may test shutdown_started.
    int wake_fd;
};

// Serves requests on the connection until it closes, times out, asks to
// close, hits an error, or the server shuts down between requests.
void serve_http(Stream &stream, const SessionEnv &env);

// The text of a status code ("OK", "Not Found", ...).
const char *http_status_text(int status);

// Answers an over-full server on a freshly accepted plain socket.
void http_refuse_busy(int fd);

}  // namespace serve

#endif
