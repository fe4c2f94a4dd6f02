// HTTP/1.1 on one connection, in the steps the event loop and the workers
// take: the loop feeds request bytes (http_take) until a request is
// complete and dispatches it; a worker, or the loop itself for a request
// of bounded cost, runs it (http_execute) and sends the answer. Logins and
// refusals, which need no worker, are settled on the loop.
#ifndef QN_SERVE_HTTP_SESSION_H
#define QN_SERVE_HTTP_SESSION_H

#include <cstddef>

#include "connection.h"

namespace serve {

// Loop thread: takes request bytes; how many were taken (fewer once a
// request is complete or answered: the rest belongs to what follows).
size_t http_take(connection &c, const char *data, size_t n);
// Loop thread: the input of a request in progress ended (the peer closed,
// or the deadline passed).
void http_input_end(connection &c, bool timed_out);
// Loop thread: a complete request that the worker queue has no room for.
void http_refuse_busy(connection &c);
// Loop thread: the login of a request whose head is complete, in the
// peer's turn (session_login.h); then the body is read.
void http_login(connection &c);

// Worker thread (or the loop, for a bounded request): runs the dispatched
// request and sends its answer.
void http_execute(connection &c);

// The text of a status code ("OK", "Not Found", ...).
const char *http_status_text(int status);

// Answers an over-full server on a freshly accepted plain socket.
void http_refuse_busy(int fd);

// Sends bytes on a fresh connection without waiting (a refusal: whatever
// fits goes out), then ends and closes it.
void send_and_close(int fd, const char *bytes, size_t n);

}  // namespace serve

#endif
