// One event-loop thread: an epoll set holding the listeners (shared with
// the other loops) and the connections this loop accepted, a timer heap
// of their deadlines, and a mailbox through which workers hand
// connections back. Accepting, TLS handshakes, reading request heads and
// bodies and waiting on idle connections happen here; a complete request
// goes to the worker pool.
#ifndef QN_SERVE_EVENT_LOOP_H
#define QN_SERVE_EVENT_LOOP_H

#include <sys/epoll.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "connection.h"
#include "listener.h"
#include "session_env.h"
#include "timer_heap.h"

namespace serve {

class LoopGroup;

class EventLoop {
public:
    EventLoop(LoopGroup &group, const SessionEnv &env);
    ~EventLoop();
    EventLoop(const EventLoop &) = delete;
    EventLoop &operator=(const EventLoop &) = delete;

    // Creates the epoll set and the mailbox and adds the listeners; false
    // with a message on standard error when that fails.
    bool open(std::vector<Listener> &listeners);
    // Runs until asked to stop and every connection has ended.
    void run();
    // Any thread: ends accepting, closes idle connections and gives the
    // others until the grace deadline (see LoopGroup::stop).
    void request_stop() { post(nullptr, Message::Stop); }
    // Any thread: takes on a socket accepted (and counted) elsewhere.
    void adopt(int fd, const Listener *l, std::string peer);

    // Serves one connected socket on the calling thread until it ends,
    // without listeners (the fuzz target's way in).
    void serve_one(int fd, bool qlp, std::string peer);

    const SessionEnv &env() const { return env_; }

    // Loop thread, for the sessions.
    int64_t now() const { return now_; }
    // Moves the connection to a phase that ends at deadline (earlier when
    // the server is stopping).
    void enter(Connection &c, Phase phase, int64_t deadline);
    // Sends c.out, then does what `after` says; what cannot be sent now
    // goes out as the socket takes it.
    void answer(Connection &c, After after);
    // Marks the request complete (Phase::Busy): once the session has
    // returned from taking bytes, the loop runs it itself when requests of
    // its kind are quick and it is small, else hands the connection to a
    // worker; when the queue is full the session refuses it instead.
    void dispatch(Connection &c, uint64_t kind, bool small);
    void close(Connection &c);

    // Worker thread (or the loop, for a request it runs itself): sends
    // c.out and gives the connection back.
    void finish(Connection &c, After after);

private:
    enum class Message {
        Resume,
        Write,
        Close,
        Drain,
        Stop,
        Adopt
    };
    struct Mail {
        Mail(Connection *conn, Message m) : c(conn), what(m) {}
        Connection *c;
        Message what;
        // Adopt: a socket another loop accepted, and its listener.
        int fd = -1;
        const Listener *listener = nullptr;
        std::string peer;
    };
    struct ListenerEntry : Pollable {
        ListenerEntry() : Pollable(Kind::Listener) {}
        Listener *listener = nullptr;
        bool registered = false;
    };

    void post(Mail mail);
    void post(Connection *c, Message what) { post(Mail{c, what}); }
    void on_mail();
    void on_listener(ListenerEntry &l);
    void on_connection(Connection &c, uint32_t events);
    void progress(Connection &c);
    void read_input(Connection &c);
    // Runs a dispatched request here (true: the connection is still the
    // loop's), or passes the connection to the worker pool (false: the
    // loop does not touch it again until it comes back).
    bool hand_over(Connection &c);
    size_t take(Connection &c, const char *data, size_t n);
    void input_end(Connection &c, bool timed_out);
    void continue_write(Connection &c);
    void after_answer(Connection &c);
    void run_timers();
    void begin_stop();
    void register_listener(ListenerEntry &l);
    void unregister_listener(ListenerEntry &l);
    void link(Connection *c);
    void unlink(Connection *c);
    void refuse(const Listener &l, int fd);
    // Takes an accepted socket on as a connection (TLS when ctx is set).
    void add(int fd, SSL_CTX *ctx, bool qlp, std::string peer);

    LoopGroup &group_;
    const SessionEnv &env_;
    int epoll_ = -1;
    int wake_ = -1;  // eventfd of the mailbox
    Pollable wake_entry_{Pollable::Kind::Wake};
    std::vector<ListenerEntry> listeners_;
    int64_t listeners_resume_at_ = 0;  // after running out of descriptors
    bool listeners_paused_ = false;

    std::mutex mail_mu_;
    std::vector<Mail> mail_, mail_work_;

    TimerHeap timers_;
    Connection *conns_ = nullptr;  // every open connection
    size_t live_ = 0;
    std::vector<Connection *> closed_;  // freed once the events in hand are done
    int64_t now_ = 0;
    bool stopping_ = false;
    bool until_empty_ = false;  // serve_one: return once no connection is left
    int64_t grace_end_ = INT64_MAX;
    char scratch_[64 * 1024];
};

}  // namespace serve

#endif
