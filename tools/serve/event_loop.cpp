// One event loop: accepting, reading requests, deadlines, login waits,
// running a request on the loop or handing it to a worker, sending answers,
// and the mailbox.
#include "event_loop.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "clock.h"

namespace serve {
namespace {

// How long requests still being read, and login waits, may go on once a
// stop is asked for (at most the grace period).
constexpr int64_t kStopReadMs = 1000;
// A refused request's connection drops what still comes for this long, or
// up to this many bytes, so that the answer is not lost to a reset.
constexpr int64_t kDrainMs = 2000;
constexpr size_t kDrainBytes = 64 * 1024 * 1024;
// Connections taken from a listener per wake-up, so that a burst spreads
// over the loops.
constexpr int kAcceptBatch = 16;
// A pause of the listeners after running out of descriptors.
constexpr int64_t kAcceptPauseMs = 50;
// How often the timer looks at a connection that a worker holds.
constexpr int64_t kBusyRecheckMs = 1000;
constexpr int64_t kStopRecheckMs = 20;
constexpr int kMaxEvents = 256;
// Room for unread input that a connection keeps once it is empty.
constexpr size_t kKeptInput = 4096;

bool reading(const connection &c)
{
    return c.phase == conn_phase::idle || c.phase == conn_phase::head ||
           c.phase == conn_phase::body || c.phase == conn_phase::draining;
}

}  // namespace

event_loop::event_loop(loop_host &host, const session_env &env, const std::atomic<bool> &stop)
    : host_(host), env_(env), stop_(stop)
{}

event_loop::~event_loop()
{
    while (conns_ != nullptr)
        close(*conns_);
    for (connection *c : closed_)
        delete c;
    if (wake_ >= 0)
        ::close(wake_);
    if (epoll_ >= 0)
        ::close(epoll_);
}

bool event_loop::open(std::vector<listener> &listeners)
{
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll_ < 0 || wake_ < 0) {
        std::fprintf(stderr, "quilan-serve: cannot create an event loop: %s\n",
                     std::strerror(errno));
        return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &wake_entry_;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0)
        return false;
    listeners_.resize(listeners.size());
    for (size_t i = 0; i < listeners.size(); ++i) {
        listeners_[i].socket = &listeners[i];
        register_listener(listeners_[i]);
        if (!listeners_[i].registered)
            return false;
    }
    return true;
}

void event_loop::register_listener(listener_entry &l)
{
    if (l.registered)
        return;
    epoll_event ev{};
    // Each connection wakes one of the loops waiting on the listener.
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.ptr = &l;
    l.registered = epoll_ctl(epoll_, EPOLL_CTL_ADD, l.socket->fd, &ev) == 0;
    if (!l.registered)
        std::fprintf(stderr, "quilan-serve: cannot watch a listener: %s\n", std::strerror(errno));
}

void event_loop::unregister_listener(listener_entry &l)
{
    if (!l.registered)
        return;
    epoll_ctl(epoll_, EPOLL_CTL_DEL, l.socket->fd, nullptr);
    l.registered = false;
}

void event_loop::post(mail m)
{
    bool wake;
    {
        std::lock_guard<std::mutex> lock(mail_mu_);
        wake = mail_.empty();
        mail_.push_back(std::move(m));
    }
    if (wake) {
        uint64_t one = 1;
        ssize_t rc = ::write(wake_, &one, sizeof one);
        (void)rc;
    }
}

void event_loop::run()
{
    epoll_event events[kMaxEvents];
    now_ = now_ms();
    while (!((stop_begun() || until_empty_) && live_ == 0)) {
        int timeout = -1;
        // epoll_wait takes an int: a far deadline is waited for a minute at a time.
        if (timed *t = timers_.top())
            timeout = static_cast<int>(std::clamp<int64_t>(t->timer_at - now_, 0, 60000));
        if (listeners_paused_) {
            int64_t left = std::max<int64_t>(listeners_resume_at_ - now_, 0);
            timeout =
                timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
        }
        int n = epoll_wait(epoll_, events, kMaxEvents, timeout);
        now_ = now_ms();
        if (n < 0 && errno != EINTR) {
            std::fprintf(stderr, "quilan-serve: epoll_wait: %s\n", std::strerror(errno));
            break;
        }
        for (int i = 0; i < n; ++i) {
            pollable *p = static_cast<pollable *>(events[i].data.ptr);
            switch (p->kind) {
                case pollable::entry_kind::wake: on_mail(); break;
                case pollable::entry_kind::listener:
                    on_listener(*static_cast<listener_entry *>(p));
                    break;
                case pollable::entry_kind::connection:
                    on_connection(*static_cast<connection *>(p), events[i].events);
                    break;
            }
        }
        run_timers();
        if (listeners_paused_ && now_ >= listeners_resume_at_ && !stopping()) {
            listeners_paused_ = false;
            for (listener_entry &l : listeners_)
                register_listener(l);
        }
        for (connection *c : closed_)
            delete c;
        closed_.clear();
    }
}

void event_loop::on_mail()
{
    uint64_t count;
    ssize_t rc = ::read(wake_, &count, sizeof count);
    (void)rc;
    {
        std::lock_guard<std::mutex> lock(mail_mu_);
        mail_work_.swap(mail_);
    }
    for (mail &m : mail_work_) {
        if (m.what == message::stop) {
            begin_stop();
            continue;
        }
        if (m.what == message::adopt) {
            if (stopping()) {
                ::close(m.fd);
                host_.release(m.peer);
            } else {
                add(m.fd, m.from->ctx, *m.from->proto, std::move(m.peer));
            }
            continue;
        }
        connection &c = *m.c;
        // The worker is done with the connection: the loop owns it again.
        c.owner.store(connection::kLoop, std::memory_order_release);
        switch (m.what) {
            case message::resume:
                if (stopping())
                    close(c);
                else
                    read_input(c);
                break;
            case message::write:
                enter(c, conn_phase::writing, write_deadline(c));
                continue_write(c);
                break;
            case message::close: close(c); break;
            case message::drain:
                after_answer(c);
                if (reading(c))
                    read_input(c);
                break;
            case message::refuse: c.exchange->refuse_busy(c); break;
            case message::stop:
            case message::adopt: break;
        }
    }
    mail_work_.clear();
}

void event_loop::refuse(const listener &l, int fd)
{
    if (l.ctx != nullptr)
        ::close(fd);
    else
        l.proto->refuse_socket(fd);
}

void event_loop::on_listener(listener_entry &entry)
{
    const listener &l = *entry.socket;
    for (int k = 0; k < kAcceptBatch && !stopping(); ++k) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        int fd =
            accept4(l.fd, reinterpret_cast<sockaddr *>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The listeners stay readable: stop watching them for a
                // while instead of spinning until descriptors are released.
                for (listener_entry &e : listeners_)
                    unregister_listener(e);
                listeners_paused_ = true;
                listeners_resume_at_ = now_ + kAcceptPauseMs;
            }
            return;
        }
        std::string peer = address_text(ss);
        if (!host_.reserve(peer)) {
            refuse(l, fd);
            continue;
        }
        // Connections are dealt out in turn, so that the loop the kernel
        // wakes first does not end up with most of them.
        event_loop *to = host_.next_loop();
        if (to == this)
            add(fd, l.ctx, *l.proto, std::move(peer));
        else
            to->adopt(fd, &l, std::move(peer));
    }
}

void event_loop::add(int fd, SSL_CTX *ctx, const protocol &proto, std::string peer)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The TLS state is made once the client's hello starts to arrive, so
    // that a silent TLS connection costs no more than a plain one.
    connection *c = new connection(this, fd, nullptr, std::move(peer));
    c->tls_ctx = ctx;
    c->exchange = proto.open();
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = static_cast<pollable *>(c);
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        host_.release(c->peer);
        delete c;
        return;
    }
    link(c);
    if (ctx != nullptr)
        enter(*c, conn_phase::handshake, now_ + env_.cfg.read_timeout_ms);
    else
        enter(*c, conn_phase::idle, now_ + env_.cfg.idle_timeout_ms);
}

void event_loop::adopt(int fd, const listener *l, std::string peer)
{
    mail m{nullptr, message::adopt};
    m.fd = fd;
    m.from = l;
    m.peer = std::move(peer);
    post(std::move(m));
}

void event_loop::serve_one(int fd, const protocol &proto, std::string peer)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    now_ = now_ms();
    if (!host_.reserve(peer)) {
        ::close(fd);
        return;
    }
    add(fd, nullptr, proto, std::move(peer));
    until_empty_ = true;
    run();
    until_empty_ = false;
}

void event_loop::on_connection(connection &c, uint32_t events)
{
    // While a worker holds the connection, only owner is shared.
    int owner = c.owner.load(std::memory_order_acquire);
    if (owner == connection::kWorker &&
        c.owner.compare_exchange_strong(owner, connection::kWorkerNotified,
                                        std::memory_order_acq_rel))
        return;  // the worker passes it back through the mailbox
    if (owner != connection::kLoop || c.phase == conn_phase::closed)
        return;
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))
        c.peer_closed = true;
    // A TLS connection waits for its first bytes before it makes its state.
    if (c.phase == conn_phase::handshake && c.ssl == nullptr && !(events & EPOLLIN) &&
        !c.peer_closed)
        return;
    progress(c);
}

void event_loop::progress(connection &c)
{
    switch (c.phase) {
        case conn_phase::handshake: {
            if (c.ssl == nullptr && !c.start_tls()) {
                close(c);
                return;
            }
            read_result r = c.handshake();
            if (r == read_result::again)
                return;
            if (r != read_result::ok) {
                close(c);
                return;
            }
            enter(c, conn_phase::idle, now_ + env_.cfg.idle_timeout_ms);
            read_input(c);
            return;
        }
        case conn_phase::writing: continue_write(c); return;
        case conn_phase::busy:
        case conn_phase::closed: return;
        default: read_input(c); return;
    }
}

size_t event_loop::take(connection &c, const char *data, size_t n)
{
    if (c.phase == conn_phase::draining) {
        c.drained += n;
        if (c.drained > kDrainBytes)
            close(c);
        return n;
    }
    return c.exchange->take(c, data, n);
}

void event_loop::read_input(connection &c)
{
    bool more = true;  // the socket may hold bytes
    for (;;) {
        // Bytes read earlier (a pipelined request) come first.
        size_t used = take(c, c.input.data(), c.input.size());
        c.input.erase(0, used);
        // A connection left waiting or draining keeps no read's worth of room.
        if (c.input.empty() && c.input.capacity() > kKeptInput)
            std::string().swap(c.input);
        if (c.phase == conn_phase::busy) {
            if (!hand_over(c))
                return;
            continue;
        }
        if (!reading(c) || !c.input.empty() || !more)
            return;
        size_t got = 0;
        read_result r = c.read(scratch_, sizeof scratch_, &got);
        if (r == read_result::again)
            return;
        if (r != read_result::ok) {
            input_end(c, false);
            return;
        }
        used = take(c, scratch_, got);
        if (used < got)
            c.input.append(scratch_ + used, got - used);
        // A plain read that did not fill the buffer emptied the socket:
        // the next bytes bring a new edge. TLS may hold a record already.
        more = c.ssl != nullptr || got == sizeof scratch_ || c.peer_closed;
        if (c.phase == conn_phase::busy && !hand_over(c))
            return;
    }
}

void event_loop::input_end(connection &c, bool timed_out)
{
    switch (c.phase) {
        case conn_phase::head:
        case conn_phase::body: c.exchange->input_end(c, timed_out); return;
        default: close(c); return;
    }
}

int64_t event_loop::stop_limit(conn_phase phase) const
{
    return phase == conn_phase::busy || phase == conn_phase::writing ? grace_end_ : read_end_;
}

void event_loop::enter(connection &c, conn_phase phase, int64_t deadline)
{
    c.phase = phase;
    c.deadline = std::min(deadline, stop_limit(phase));
    // The timer may come due early (it is then set again), never late.
    if (c.timer_index == timed::kNotQueued || c.deadline < c.timer_at)
        timers_.set(&c, c.deadline);
}

void event_loop::answer(connection &c, follow_up after)
{
    c.after = after;
    c.write_start = c.write_progress = now_;
    write_result w = c.write();
    if (w == write_result::done)
        after_answer(c);
    else if (w == write_result::again)
        enter(c, conn_phase::writing, write_deadline(c));
    else
        close(c);
}

int64_t event_loop::write_deadline(const connection &c) const
{
    const int64_t timeout = env_.cfg.read_timeout_ms;
    int64_t end = c.write_progress + timeout;
    if (const size_t rate = env_.cfg.min_send_rate)
        end = std::min<int64_t>(end, c.write_start + timeout +
                                         static_cast<int64_t>(c.out.sent() / rate * 1000 +
                                                              c.out.sent() % rate * 1000 / rate));
    return end;
}

void event_loop::continue_write(connection &c)
{
    const size_t before = c.out.sent();
    write_result w = c.write();
    if (w == write_result::again) {
        if (c.out.sent() != before) {
            c.write_progress = now_;
            c.deadline = std::min(write_deadline(c), stop_limit(conn_phase::writing));
            if (c.deadline < c.timer_at)
                timers_.set(&c, c.deadline);
        }
        return;
    }
    if (w == write_result::error) {
        close(c);
        return;
    }
    after_answer(c);
    if (reading(c))
        read_input(c);
}

void event_loop::after_answer(connection &c)
{
    switch (c.after) {
        case follow_up::keep_alive:
            if (stopping())
                close(c);
            else
                enter(c, conn_phase::idle, now_ + env_.cfg.idle_timeout_ms);
            return;
        case follow_up::close: close(c); return;
        case follow_up::drain:
            c.shut_write();
            c.drained = 0;
            enter(c, conn_phase::draining, now_ + kDrainMs);
            return;
        case follow_up::read_body: c.phase = conn_phase::body; return;
    }
}

void event_loop::dispatch(connection &c, bool bounded)
{
    c.phase = conn_phase::busy;
    c.bounded = bounded;
}

bool event_loop::hold(connection &c, int64_t until)
{
    if (stopping() || until >= c.deadline)
        return false;
    c.held_answer = false;
    c.held_deadline = c.deadline;
    enter(c, conn_phase::held, until);
    return true;
}

void event_loop::answer_at(connection &c, follow_up after, int64_t at)
{
    if (at <= now_)
        return answer(c, after);
    c.after = after;
    c.held_answer = true;
    enter(c, conn_phase::held, at);
}

void event_loop::release(connection &c)
{
    if (c.held_answer) {
        c.held_answer = false;
        answer(c, c.after);
    } else {
        // The request's own deadline again, for the login and the body.
        c.deadline = std::min(c.held_deadline, stop_limit(conn_phase::head));
        timers_.set(&c, c.deadline);
        c.exchange->resume(c);
    }
    // Bytes that came meanwhile, or the request the login let through.
    if (c.phase != conn_phase::closed && c.phase != conn_phase::held)
        read_input(c);
}

bool event_loop::hand_over(connection &c)
{
    // Bounded requests run here, during a stop too; the pool takes no
    // more once the server stops.
    if (c.bounded) {
        c.on_loop = true;
        c.exchange->execute(c);
        return true;
    }
    c.owner.store(connection::kWorker, std::memory_order_release);
    if (host_.submit(&c, this))
        return false;
    c.owner.store(connection::kLoop, std::memory_order_relaxed);
    c.exchange->refuse_busy(c);
    return true;
}

void event_loop::finish(connection &c, follow_up after)
{
    if (c.on_loop) {
        c.on_loop = false;
        answer(c, after);
        return;
    }
    c.after = after;
    c.write_start = c.write_progress = now_ms();
    write_result w = c.write();
    if (w == write_result::again) {
        post(&c, message::write);
        return;
    }
    if (w == write_result::error || after == follow_up::close) {
        post(&c, message::close);
        return;
    }
    if (after == follow_up::drain) {
        post(&c, message::drain);
        return;
    }
    // Kept alive: back to waiting without a word to the loop, unless
    // there is something for it to look at.
    c.phase = conn_phase::idle;
    c.deadline = now_ms() + env_.cfg.idle_timeout_ms;
    if (!c.input.empty() || c.peer_closed || stopping()) {
        post(&c, message::resume);
        return;
    }
    int expected = connection::kWorker;
    if (!c.owner.compare_exchange_strong(expected, connection::kLoop, std::memory_order_acq_rel))
        post(&c, message::resume);  // an event came meanwhile
}

void event_loop::close(connection &c)
{
    if (c.phase == conn_phase::closed)
        return;
    c.phase = conn_phase::closed;
    timers_.remove(&c);
    unlink(&c);
    c.close_socket();
    c.out.clear();
    c.exchange->drop(c);
    host_.release(c.peer);
    closed_.push_back(&c);
}

void event_loop::run_timers()
{
    while (timed *t = timers_.top()) {
        if (t->timer_at > now_)
            return;
        connection &c = *static_cast<connection *>(t);
        if (c.owner.load(std::memory_order_acquire) != connection::kLoop) {
            timers_.set(&c, now_ + (stop_begun() ? kStopRecheckMs : kBusyRecheckMs));
            continue;
        }
        if (stopping() && c.phase == conn_phase::idle) {
            close(c);
            continue;
        }
        int64_t due = std::min(c.deadline, stop_limit(c.phase));
        if (due > now_) {
            timers_.set(&c, due);
            continue;
        }
        timers_.remove(&c);
        if (c.phase == conn_phase::held) {
            // The connection may go to a worker: not touched here again.
            release(c);
            continue;
        }
        if (c.phase == conn_phase::head || c.phase == conn_phase::body) {
            input_end(c, true);
        } else {
            // An answer not read in time is dropped, not finished.
            if (c.phase == conn_phase::writing)
                c.discard_unsent();
            close(c);
        }
        // An answer to the time-out waits for its own deadline.
        if (c.phase != conn_phase::closed && c.timer_index == timed::kNotQueued)
            timers_.set(&c, c.deadline);
    }
}

void event_loop::begin_stop()
{
    if (stop_begun())
        return;
    const int64_t grace = int64_t(env_.cfg.grace_period_s) * 1000;
    grace_end_ = now_ + grace;
    read_end_ = now_ + std::min(kStopReadMs, grace);
    for (listener_entry &l : listeners_)
        unregister_listener(l);
    listeners_paused_ = false;
    host_.listeners_released();
    for (connection *c = conns_; c != nullptr;) {
        connection *next = c->next;
        if (c->owner.load(std::memory_order_acquire) != connection::kLoop) {
            timers_.set(c, now_ + kStopRecheckMs);
        } else if (c->phase == conn_phase::idle || c->phase == conn_phase::handshake) {
            close(*c);
        } else if (c->deadline > stop_limit(c->phase)) {
            c->deadline = stop_limit(c->phase);
            timers_.set(c, c->deadline);
        }
        c = next;
    }
}

void event_loop::link(connection *c)
{
    c->next = conns_;
    if (conns_ != nullptr)
        conns_->prev = c;
    conns_ = c;
    ++live_;
}

void event_loop::unlink(connection *c)
{
    if (c->prev != nullptr)
        c->prev->next = c->next;
    else
        conns_ = c->next;
    if (c->next != nullptr)
        c->next->prev = c->prev;
    c->prev = c->next = nullptr;
    --live_;
}

}  // namespace serve
