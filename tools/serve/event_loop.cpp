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

#include "call_costs.h"
#include "clock.h"
#include "http_session.h"
#include "loop_group.h"
#include "qlp_session.h"

namespace serve {
namespace {

// How long requests in progress may take to finish once a stop is asked for.
constexpr int64_t kShutdownGraceMs = 1000;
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

bool reading(const Connection &c)
{
    return c.phase == Phase::Idle || c.phase == Phase::Head || c.phase == Phase::Body ||
           c.phase == Phase::Draining;
}

}  // namespace

EventLoop::EventLoop(LoopGroup &group, const SessionEnv &env) : group_(group), env_(env) {}

EventLoop::~EventLoop()
{
    while (conns_ != nullptr)
        close(*conns_);
    for (Connection *c : closed_)
        delete c;
    if (wake_ >= 0)
        ::close(wake_);
    if (epoll_ >= 0)
        ::close(epoll_);
}

bool EventLoop::open(std::vector<Listener> &listeners)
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
        listeners_[i].listener = &listeners[i];
        register_listener(listeners_[i]);
        if (!listeners_[i].registered)
            return false;
    }
    return true;
}

void EventLoop::register_listener(ListenerEntry &l)
{
    if (l.registered)
        return;
    epoll_event ev{};
    // Each connection wakes one of the loops waiting on the listener.
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.ptr = &l;
    l.registered = epoll_ctl(epoll_, EPOLL_CTL_ADD, l.listener->fd, &ev) == 0;
    if (!l.registered)
        std::fprintf(stderr, "quilan-serve: cannot watch a listener: %s\n", std::strerror(errno));
}

void EventLoop::unregister_listener(ListenerEntry &l)
{
    if (!l.registered)
        return;
    epoll_ctl(epoll_, EPOLL_CTL_DEL, l.listener->fd, nullptr);
    l.registered = false;
}

void EventLoop::post(Mail mail)
{
    bool wake;
    {
        std::lock_guard<std::mutex> lock(mail_mu_);
        wake = mail_.empty();
        mail_.push_back(std::move(mail));
    }
    if (wake) {
        uint64_t one = 1;
        ssize_t rc = ::write(wake_, &one, sizeof one);
        (void)rc;
    }
}

void EventLoop::run()
{
    epoll_event events[kMaxEvents];
    now_ = now_ms();
    while (!((stopping_ || until_empty_) && live_ == 0)) {
        int timeout = -1;
        if (Timed *t = timers_.top())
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
            Pollable *p = static_cast<Pollable *>(events[i].data.ptr);
            switch (p->kind) {
                case Pollable::Kind::Wake: on_mail(); break;
                case Pollable::Kind::Listener: on_listener(*static_cast<ListenerEntry *>(p)); break;
                case Pollable::Kind::Connection:
                    on_connection(*static_cast<Connection *>(p), events[i].events);
                    break;
            }
        }
        run_timers();
        if (listeners_paused_ && now_ >= listeners_resume_at_ && !stopping_) {
            listeners_paused_ = false;
            for (ListenerEntry &l : listeners_)
                register_listener(l);
        }
        for (Connection *c : closed_)
            delete c;
        closed_.clear();
    }
}

void EventLoop::on_mail()
{
    uint64_t count;
    ssize_t rc = ::read(wake_, &count, sizeof count);
    (void)rc;
    {
        std::lock_guard<std::mutex> lock(mail_mu_);
        mail_work_.swap(mail_);
    }
    for (Mail &m : mail_work_) {
        if (m.what == Message::Stop) {
            begin_stop();
            continue;
        }
        if (m.what == Message::Adopt) {
            if (stopping_) {
                ::close(m.fd);
                group_.release();
            } else {
                add(m.fd, m.listener->ctx, m.listener->qlp, std::move(m.peer));
            }
            continue;
        }
        Connection &c = *m.c;
        // The worker is done with the connection: the loop owns it again.
        c.owner.store(Connection::kLoop, std::memory_order_release);
        switch (m.what) {
            case Message::Resume:
                if (stopping_)
                    close(c);
                else
                    read_input(c);
                break;
            case Message::Write:
                enter(c, Phase::Writing, now_ + env_.cfg.read_timeout_ms);
                continue_write(c);
                break;
            case Message::Close: close(c); break;
            case Message::Drain:
                after_answer(c);
                if (reading(c))
                    read_input(c);
                break;
            case Message::Stop:
            case Message::Adopt: break;
        }
    }
    mail_work_.clear();
}

void EventLoop::refuse(const Listener &l, int fd)
{
    if (l.ctx != nullptr)
        ::close(fd);
    else if (l.qlp)
        qlp_refuse_busy(fd);
    else
        http_refuse_busy(fd);
}

void EventLoop::on_listener(ListenerEntry &entry)
{
    const Listener &l = *entry.listener;
    for (int k = 0; k < kAcceptBatch && !stopping_; ++k) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        int fd =
            accept4(l.fd, reinterpret_cast<sockaddr *>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The listeners stay readable: stop watching them for a
                // while instead of spinning until descriptors are released.
                for (ListenerEntry &e : listeners_)
                    unregister_listener(e);
                listeners_paused_ = true;
                listeners_resume_at_ = now_ + kAcceptPauseMs;
            }
            return;
        }
        if (!group_.reserve()) {
            refuse(l, fd);
            continue;
        }
        // Connections are dealt out in turn, so that the loop the kernel
        // wakes first does not end up with most of them.
        EventLoop *to = group_.next_loop();
        if (to == this)
            add(fd, l.ctx, l.qlp, address_text(ss));
        else
            to->adopt(fd, &l, address_text(ss));
    }
}

void EventLoop::add(int fd, SSL_CTX *ctx, bool qlp, std::string peer)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The TLS state is made once the client's hello starts to arrive, so
    // that a silent TLS connection costs no more than a plain one.
    Connection *c = new Connection(this, fd, nullptr, qlp, std::move(peer));
    c->tls_ctx = ctx;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = static_cast<Pollable *>(c);
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        delete c;
        group_.release();
        return;
    }
    link(c);
    if (ctx != nullptr)
        enter(*c, Phase::Handshake, now_ + env_.cfg.read_timeout_ms);
    else
        enter(*c, Phase::Idle, now_ + env_.cfg.idle_timeout_ms);
}

void EventLoop::adopt(int fd, const Listener *l, std::string peer)
{
    Mail m{nullptr, Message::Adopt};
    m.fd = fd;
    m.listener = l;
    m.peer = std::move(peer);
    post(std::move(m));
}

void EventLoop::serve_one(int fd, bool qlp, std::string peer)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    now_ = now_ms();
    if (!group_.reserve()) {
        ::close(fd);
        return;
    }
    add(fd, nullptr, qlp, std::move(peer));
    until_empty_ = true;
    run();
    until_empty_ = false;
}

void EventLoop::on_connection(Connection &c, uint32_t events)
{
    // While a worker holds the connection, only owner is shared.
    int owner = c.owner.load(std::memory_order_acquire);
    if (owner == Connection::kWorker &&
        c.owner.compare_exchange_strong(owner, Connection::kWorkerNotified,
                                        std::memory_order_acq_rel))
        return;  // the worker passes it back through the mailbox
    if (owner != Connection::kLoop || c.phase == Phase::Closed)
        return;
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))
        c.peer_closed = true;
    // A TLS connection waits for its first bytes before it makes its state.
    if (c.phase == Phase::Handshake && c.ssl == nullptr && !(events & EPOLLIN) && !c.peer_closed)
        return;
    progress(c);
}

void EventLoop::progress(Connection &c)
{
    switch (c.phase) {
        case Phase::Handshake: {
            if (c.ssl == nullptr && !c.start_tls()) {
                close(c);
                return;
            }
            ReadResult r = c.handshake();
            if (r == ReadResult::Again)
                return;
            if (r != ReadResult::Ok) {
                close(c);
                return;
            }
            enter(c, Phase::Idle, now_ + env_.cfg.idle_timeout_ms);
            read_input(c);
            return;
        }
        case Phase::Writing: continue_write(c); return;
        case Phase::Busy:
        case Phase::Closed: return;
        default: read_input(c); return;
    }
}

size_t EventLoop::take(Connection &c, const char *data, size_t n)
{
    if (c.phase == Phase::Draining) {
        c.drained += n;
        if (c.drained > kDrainBytes)
            close(c);
        return n;
    }
    return c.qlp ? qlp_take(c, data, n) : http_take(c, data, n);
}

void EventLoop::read_input(Connection &c)
{
    bool more = true;  // the socket may hold bytes
    for (;;) {
        // Bytes read earlier (a pipelined request) come first.
        size_t used = take(c, c.input.data(), c.input.size());
        c.input.erase(0, used);
        if (c.phase == Phase::Busy) {
            if (!hand_over(c))
                return;
            continue;
        }
        if (!reading(c) || !c.input.empty() || !more)
            return;
        size_t got = 0;
        ReadResult r = c.read(scratch_, sizeof scratch_, &got);
        if (r == ReadResult::Again)
            return;
        if (r != ReadResult::Ok) {
            input_end(c, false);
            return;
        }
        used = take(c, scratch_, got);
        if (used < got)
            c.input.append(scratch_ + used, got - used);
        // A plain read that did not fill the buffer emptied the socket:
        // the next bytes bring a new edge. TLS may hold a record already.
        more = c.ssl != nullptr || got == sizeof scratch_ || c.peer_closed;
        if (c.phase == Phase::Busy && !hand_over(c))
            return;
    }
}

void EventLoop::input_end(Connection &c, bool timed_out)
{
    switch (c.phase) {
        case Phase::Head:
        case Phase::Body:
            if (c.qlp)
                qlp_input_end(c, timed_out);
            else
                http_input_end(c, timed_out);
            return;
        default: close(c); return;
    }
}

void EventLoop::enter(Connection &c, Phase phase, int64_t deadline)
{
    c.phase = phase;
    c.deadline = std::min(deadline, grace_end_);
    // The timer may come due early (it is then set again), never late.
    if (c.timer_index == Timed::kNotQueued || c.deadline < c.timer_at)
        timers_.set(&c, c.deadline);
}

void EventLoop::answer(Connection &c, After after)
{
    c.after = after;
    WriteResult w = c.write();
    if (w == WriteResult::Done)
        after_answer(c);
    else if (w == WriteResult::Again)
        enter(c, Phase::Writing, now_ + env_.cfg.read_timeout_ms);
    else
        close(c);
}

void EventLoop::continue_write(Connection &c)
{
    WriteResult w = c.write();
    if (w == WriteResult::Again)
        return;
    if (w == WriteResult::Error) {
        close(c);
        return;
    }
    after_answer(c);
    if (reading(c))
        read_input(c);
}

void EventLoop::after_answer(Connection &c)
{
    switch (c.after) {
        case After::KeepAlive:
            if (stopping_)
                close(c);
            else
                enter(c, Phase::Idle, now_ + env_.cfg.idle_timeout_ms);
            return;
        case After::Close: close(c); return;
        case After::Drain:
            c.shut_write();
            c.drained = 0;
            enter(c, Phase::Draining, now_ + kDrainMs);
            return;
        case After::ReadBody: c.phase = Phase::Body; return;
    }
}

void EventLoop::dispatch(Connection &c, uint64_t kind, bool small)
{
    c.phase = Phase::Busy;
    c.kind = kind;
    c.small = small;
}

bool EventLoop::hand_over(Connection &c)
{
    if (c.small && !stopping_ && call_costs().quick(c.kind)) {
        c.on_loop = true;
        LoopGroup::execute(c);
        return true;
    }
    c.owner.store(Connection::kWorker, std::memory_order_release);
    if (group_.submit(&c))
        return false;
    c.owner.store(Connection::kLoop, std::memory_order_relaxed);
    if (c.qlp)
        qlp_refuse_busy(c);
    else
        http_refuse_busy(c);
    return true;
}

void EventLoop::finish(Connection &c, After after)
{
    if (c.on_loop) {
        c.on_loop = false;
        answer(c, after);
        return;
    }
    c.after = after;
    WriteResult w = c.write();
    if (w == WriteResult::Again) {
        post(&c, Message::Write);
        return;
    }
    if (w == WriteResult::Error || after == After::Close) {
        post(&c, Message::Close);
        return;
    }
    if (after == After::Drain) {
        post(&c, Message::Drain);
        return;
    }
    // Kept alive: back to waiting without a word to the loop, unless
    // there is something for it to look at.
    c.phase = Phase::Idle;
    c.deadline = now_ms() + env_.cfg.idle_timeout_ms;
    if (!c.input.empty() || c.peer_closed || shutdown_started()) {
        post(&c, Message::Resume);
        return;
    }
    int expected = Connection::kWorker;
    if (!c.owner.compare_exchange_strong(expected, Connection::kLoop, std::memory_order_acq_rel))
        post(&c, Message::Resume);  // an event came meanwhile
}

void EventLoop::close(Connection &c)
{
    if (c.phase == Phase::Closed)
        return;
    c.phase = Phase::Closed;
    timers_.remove(&c);
    unlink(&c);
    c.close_socket();
    c.out.clear();
    group_.release();
    closed_.push_back(&c);
}

void EventLoop::run_timers()
{
    while (Timed *t = timers_.top()) {
        if (t->timer_at > now_)
            return;
        Connection &c = *static_cast<Connection *>(t);
        if (c.owner.load(std::memory_order_acquire) != Connection::kLoop) {
            timers_.set(&c, now_ + (stopping_ ? kStopRecheckMs : kBusyRecheckMs));
            continue;
        }
        if (stopping_ && c.phase == Phase::Idle) {
            close(c);
            continue;
        }
        int64_t due = std::min(c.deadline, grace_end_);
        if (due > now_) {
            timers_.set(&c, due);
            continue;
        }
        timers_.remove(&c);
        if (c.phase == Phase::Head || c.phase == Phase::Body)
            input_end(c, true);
        else
            close(c);
        // An answer to the time-out waits for its own deadline.
        if (c.phase != Phase::Closed && c.timer_index == Timed::kNotQueued)
            timers_.set(&c, c.deadline);
    }
}

void EventLoop::begin_stop()
{
    if (stopping_)
        return;
    stopping_ = true;
    grace_end_ = now_ + kShutdownGraceMs;
    for (ListenerEntry &l : listeners_)
        unregister_listener(l);
    listeners_paused_ = false;
    group_.listeners_released();
    for (Connection *c = conns_; c != nullptr;) {
        Connection *next = c->next;
        if (c->owner.load(std::memory_order_acquire) != Connection::kLoop) {
            timers_.set(c, now_ + kStopRecheckMs);
        } else if (c->phase == Phase::Idle || c->phase == Phase::Handshake) {
            close(*c);
        } else if (c->deadline > grace_end_) {
            c->deadline = grace_end_;
            timers_.set(c, grace_end_);
        }
        c = next;
    }
}

void EventLoop::link(Connection *c)
{
    c->next = conns_;
    if (conns_ != nullptr)
        conns_->prev = c;
    conns_ = c;
    ++live_;
}

void EventLoop::unlink(Connection *c)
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
