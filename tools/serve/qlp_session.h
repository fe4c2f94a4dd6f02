// The session protocol on one connection: a text header with the protocol
// line, the user, the password and the payload length, then the request
// document; answered with a status line, a length line, an empty line and
// the reply document.
#ifndef QN_SERVE_QLP_SESSION_H
#define QN_SERVE_QLP_SESSION_H

#include "http_session.h"

namespace serve {

// Serves one call on the connection (the client opens one per call), then
// closes it; a refused call gets only the status line.
void serve_qlp(Stream &stream, const SessionEnv &env);

// Answers an over-full server on a freshly accepted plain socket.
void qlp_refuse_busy(int fd);

}  // namespace serve

#endif
