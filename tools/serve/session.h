// What the event loop knows of a protocol: a table of the protocol's
// operations (protocol) that each listener carries, and the state of one
// connection's exchange (session) that the table makes for every
// connection accepted on that listener. The loop drives a connection only
// through these: it never names a protocol.
#ifndef QN_SERVE_SESSION_H
#define QN_SERVE_SESSION_H

#include <cstddef>
#include <memory>

namespace serve {

struct connection;

class session {
public:
    virtual ~session() = default;

    // Loop thread: takes request bytes; how many were taken (fewer once a
    // request is complete or answered: the rest belongs to what follows).
    virtual size_t take(connection &c, const char *data, size_t n) = 0;
    // Loop thread: the input of a request in progress ended (the peer
    // closed, or the deadline passed).
    virtual void input_end(connection &c, bool timed_out) = 0;
    // Loop thread: a complete request that cannot run (the worker queue is
    // full, the server stops, or its login cannot wait its turn) gets the
    // busy answer.
    virtual void refuse_busy(connection &c) = 0;
    // Loop thread: a request held for its login's turn goes on.
    virtual void resume(connection &c) = 0;
    // Worker thread (or the loop, for a request of bounded cost): runs the
    // dispatched request and sends its answer (loop_port::finish).
    virtual void execute(connection &c) = 0;
    // Loop thread: the connection ends; the request memory it holds goes
    // back to the budget.
    virtual void drop(connection &c) = 0;
};

// One protocol's operations, as a listener carries them.
struct protocol {
    const char *name;  // for messages: "HTTP", "session protocol"
    // The state of a new connection's exchange.
    std::unique_ptr<session> (*open)();
    // Answers an over-full server on a freshly accepted plain socket
    // (whatever fits goes out), then closes it.
    void (*refuse_socket)(int fd);
};

}  // namespace serve

#endif
