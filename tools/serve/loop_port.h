// What a session may ask of the event loop that serves its connection:
// the clock, the environment, the phases and deadlines, sending answers,
// holding a login, handing a complete request on and closing. Sessions see
// the loop through this alone, never through event_loop.h.
#ifndef QN_SERVE_LOOP_PORT_H
#define QN_SERVE_LOOP_PORT_H

#include <cstdint>

#include "connection.h"
#include "session_env.h"

namespace serve {

class loop_port {
public:
    virtual const session_env &env() const = 0;
    // Any thread: true once the server has begun to stop; every answer
    // from then on ends its connection.
    virtual bool stopping() const = 0;

    // Loop thread, for the sessions.
    virtual int64_t now() const = 0;
    // Moves the connection to a phase that ends at deadline (earlier when
    // the server is stopping).
    virtual void enter(connection &c, conn_phase phase, int64_t deadline) = 0;
    // Sends c.out, then does what `after` says; what cannot be sent now
    // goes out as the socket takes it.
    virtual void answer(connection &c, follow_up after) = 0;
    // As answer, but the answer goes out at `at` (now when that has passed).
    virtual void answer_at(connection &c, follow_up after, int64_t at) = 0;
    // Marks the request complete (conn_phase::busy): once the session has
    // returned from taking bytes, the loop runs it itself when its cost is
    // bounded, else hands the connection to a worker; when the queue is
    // full or the server stops, the session refuses it instead.
    virtual void dispatch(connection &c, bool bounded) = 0;
    // Holds the connection until `until` (conn_phase::held), then resumes
    // the session with the phase's deadline as it was. False when it
    // cannot wait that long: the server is stopping, or the request's
    // deadline comes first.
    virtual bool hold(connection &c, int64_t until) = 0;
    virtual void close(connection &c) = 0;

    // Worker thread (or the loop, for a request it runs itself): sends
    // c.out and gives the connection back.
    virtual void finish(connection &c, follow_up after) = 0;

protected:
    ~loop_port() = default;
};

}  // namespace serve

#endif
