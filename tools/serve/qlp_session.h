// The session protocol on one connection: a text header with the protocol
// line, the user, the password and the payload length, then the request
// document; answered with a status line, a length line, an empty line and
// the reply document. One call per connection (the client opens one per
// call); a refused call gets only the status line. The loop reads the
// call (take) and checks its login, a worker (or the loop, for a call of
// bounded cost) runs it (execute).
#ifndef QN_SERVE_QLP_SESSION_H
#define QN_SERVE_QLP_SESSION_H

#include "session.h"

namespace serve {

// The table of the session-protocol listeners, plain and TLS.
extern const protocol qlp_protocol;

}  // namespace serve

#endif
