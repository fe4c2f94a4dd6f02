// One accepted connection as the event loop holds it: the socket (plain
// or TLS, non-blocking), where the connection is in its exchange, its
// deadline, unread input, the answer going out, and the state of its
// protocol's exchange (a session, made by the listener's protocol table:
// the connection holds only its own protocol's). A connection costs this
// struct, its session, its TLS state and whatever input or answer it holds
// at the time, not a thread.
//
// The loop thread owns a connection except while a worker runs its
// request: dispatching hands it over, and the worker hands it back when
// the answer has gone out (or passes what is left to the loop). Events
// that the loop sees meanwhile are only marked (in owner), so that the
// worker knows to return the connection through the loop's mailbox.
#ifndef QN_SERVE_CONNECTION_H
#define QN_SERVE_CONNECTION_H

#include <openssl/ssl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "reply_output.h"
#include "session.h"
#include "timer_heap.h"

namespace serve {

class loop_port;

// What an epoll entry points at.
struct pollable {
    enum class entry_kind {
        connection,
        listener,
        wake
    };
    explicit pollable(entry_kind k) : kind(k) {}
    entry_kind kind;
};

enum class conn_phase {
    handshake,  // TLS handshake
    idle,       // waiting for the first byte of a request
    head,       // reading a request head
    body,       // reading a request body
    held,       // a login check, or the refusal of a failed one, waits its turn
    busy,       // a worker runs the request
    writing,    // the loop sends the rest of an answer
    draining,   // after a refusal: reading and dropping what still comes
    closed,
};

// What follows an answer once it has gone out.
enum class follow_up {
    keep_alive,  // wait for the next request
    close,
    drain,      // stop sending, drop what the peer still sends, close
    read_body,  // the answer was 100 Continue: read the body
};

enum class read_result {
    ok,
    again,
    eof,
    error
};

struct connection : pollable, timed {
    // Values of owner.
    static constexpr int kLoop = 0, kWorker = 1, kWorkerNotified = 2;

    connection(loop_port *l, int socket, SSL *tls, std::string peer_text)
        : pollable(entry_kind::connection), loop(l), fd(socket), ssl(tls),
          peer(std::move(peer_text))
    {}
    ~connection();
    connection(const connection &) = delete;
    connection &operator=(const connection &) = delete;

    // One read into buf (TLS: until a record's bytes are there): ok with
    // *got bytes, again when nothing can be read now.
    read_result read(char *buf, size_t n, size_t *got);
    // Makes the TLS state of a connection on a TLS listener; false when
    // that fails (the connection must then close: never plain text).
    bool start_tls();
    // One step of the TLS handshake: ok once done, again to wait.
    read_result handshake();
    write_result write() { return out.write(fd, ssl); }
    // Stops sending (TLS close_notify, else a TCP half-close).
    void shut_write();
    // Sends a TLS close_notify when possible and closes the socket.
    void close_socket();
    // Makes the close discard what the kernel still holds to send (a reset):
    // a dropped reader gets no more of its answer.
    void discard_unsent();

    loop_port *const loop;
    int fd;
    SSL *ssl;
    SSL_CTX *tls_ctx = nullptr;  // a TLS listener's, until ssl is made
    const std::string peer;
    std::atomic<int> owner{kLoop};

    conn_phase phase = conn_phase::idle;
    follow_up after = follow_up::keep_alive;
    int64_t deadline = 0;      // of the current phase
    bool peer_closed = false;  // the peer has shut its side (or the socket failed)
    // The dispatched request: whether its cost is bounded so that it may
    // run on the loop (bounded_calls.h), and whether it does.
    bool bounded = false;
    bool on_loop = false;
    // conn_phase::held: an answer waits in out (else the session goes on
    // when the time comes), and the deadline of the phase held up.
    bool held_answer = false;
    int64_t held_deadline = 0;
    // The answer going out: when it started, and when bytes of it last went.
    int64_t write_start = 0, write_progress = 0;
    std::string input;   // bytes read but not yet taken by a parser
    size_t drained = 0;  // bytes dropped while draining
    size_t charged = 0;  // the request body's memory charged to the budget
    reply_output out;
    std::unique_ptr<session> exchange;  // the protocol's state
    // The loop's list of its connections.
    connection *prev = nullptr, *next = nullptr;
};

// Sends bytes on a fresh socket without waiting (a refusal: whatever fits
// goes out), then ends and closes it.
void send_and_close(int fd, const char *bytes, size_t n);

}  // namespace serve

#endif
