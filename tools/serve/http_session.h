// HTTP/1.1 on one connection, in the steps the event loop and the workers
// take: the loop feeds request bytes (take) until a request is complete
// and dispatches it; a worker, or the loop itself for a request of bounded
// cost, runs it (execute) and sends the answer. Logins and refusals, which
// need no worker, are settled on the loop.
#ifndef QN_SERVE_HTTP_SESSION_H
#define QN_SERVE_HTTP_SESSION_H

#include "session.h"

namespace serve {

// The table of the HTTP and HTTPS listeners.
extern const protocol http_protocol;

// The text of a status code ("OK", "Not Found", ...).
const char *http_status_text(int status);

}  // namespace serve

#endif
