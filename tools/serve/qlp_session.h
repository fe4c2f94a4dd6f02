// The session protocol on one connection: a text header with the protocol
// line, the user, the password and the payload length, then the request
// document; answered with a status line, a length line, an empty line and
// the reply document. One call per connection (the client opens one per
// call); a refused call gets only the status line. The loop reads the
// call (qlp_take) and checks its login (qlp_login), a worker (or the loop,
// for a call of bounded cost) runs it (qlp_execute).
#ifndef QN_SERVE_QLP_SESSION_H
#define QN_SERVE_QLP_SESSION_H

#include <cstddef>

#include "connection.h"

namespace serve {

// Loop thread: takes call bytes; how many were taken.
size_t qlp_take(connection &c, const char *data, size_t n);
// Loop thread: the input of the call ended early (closed or timed out).
void qlp_input_end(connection &c, bool timed_out);
// Loop thread: a complete call that the worker queue has no room for.
void qlp_refuse_busy(connection &c);
// Loop thread: the login of a call whose head is complete, in the peer's
// turn (session_login.h); then the payload is read, or the call refused
// and its payload dropped unread.
void qlp_login(connection &c);

// Worker thread (or the loop, for a call of bounded cost): runs the
// dispatched call and sends its answer.
void qlp_execute(connection &c);

// Answers an over-full server on a freshly accepted plain socket.
void qlp_refuse_busy(int fd);

}  // namespace serve

#endif
