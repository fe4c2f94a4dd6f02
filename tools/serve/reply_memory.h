// The memory that API replies hold across connections, bounded by one
// budget (--max-reply-memory): a reply's text is charged from the moment it
// is made until it has gone out or its connection ends (reply_output), and
// a call that will make a large reply reserves room for its making (the
// element tree and the text) before it builds it. A call that finds no
// room is refused busy before it has cost anything; a reply already made
// is always held, so that no reply is ever cut for memory.
#ifndef QN_SERVE_REPLY_MEMORY_H
#define QN_SERVE_REPLY_MEMORY_H

#include <cstddef>

#include "request_budget.h"

namespace serve {

// The reservations of the call that runs on this thread, from its start to
// the reply's text: made around the call by the session that runs it.
class reply_call {
public:
    explicit reply_call(request_budget *budget);
    ~reply_call();
    reply_call(const reply_call &) = delete;
    reply_call &operator=(const reply_call &) = delete;

    // A reservation found no room.
    bool refused() const { return refused_; }
    // It did so in the document's first call, and so no call of the
    // document ran (those after a refusal are refused unrun): the request
    // is to be answered busy. Else the reply says which calls ran.
    bool none_ran() const { return refused_ && ran_before_refusal_ == 0; }
    // Replies of at most this size that reserved nothing are not charged:
    // each goes out with its head in one write, which the socket's buffer
    // takes, and the answers of the many small calls then cost no shared
    // counter.
    static constexpr size_t kSmallReply = 16 * 1024;

    // Turns what the call reserved into the charge of its reply's text of
    // `bytes` (made already, so charged even past the bound); the charge
    // belongs to the caller from then on. The budget, or null when nothing
    // is charged.
    request_budget *hold(size_t bytes);

private:
    friend bool reserve_reply_memory(size_t bytes);
    friend bool begin_reply_call();
    request_budget *budget_;
    reply_call *outer_;
    size_t reserved_ = 0;
    size_t started_ = 0;             // calls of the document begun
    size_t ran_before_refusal_ = 0;  // of them, before the one refused
    bool refused_ = false;
};

// For the handlers: room for `bytes` more of the running call's making.
// False when the budget has none (the handler then fails its call, which
// is answered busy); true without a budget or outside a reply_call.
bool reserve_reply_memory(size_t bytes);

// For the dispatcher, before each call of the document: false when an
// earlier call found no room (this one is then refused unrun).
bool begin_reply_call();

// The default bound: 768 MiB, at most a quarter of physical memory, at
// least 64 MiB.
size_t default_reply_memory();

}  // namespace serve

#endif
