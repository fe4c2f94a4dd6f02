// Reservations of reply memory for the call running on a thread.
#include "reply_memory.h"

#include <algorithm>

namespace serve {
namespace {

// Ties the call running on a thread to the shared reply budget: reply_call sets t_call, through
// which begin_reply_call and reserve_reply_memory find it without a parameter. A nested reply_call
// restores the outer one, so they must end in reverse order.
thread_local reply_call *t_call = nullptr;

}  // namespace

reply_call::reply_call(request_budget *budget) : budget_(budget), outer_(t_call) { t_call = this; }

reply_call::~reply_call()
{
    if (budget_ != nullptr)
        budget_->release(reserved_);
    t_call = outer_;
}

request_budget *reply_call::hold(size_t bytes)
{
    if (budget_ == nullptr || (reserved_ == 0 && bytes <= kSmallReply))
        return nullptr;
    // With 100 KiB reserved and a reply of 40 KiB, 60 KiB go back; zeroing reserved_ then leaves
    // the destructor nothing to release.
    if (bytes > reserved_)
        budget_->charge_anyway(bytes - reserved_);
    else
        budget_->release(reserved_ - bytes);
    reserved_ = 0;
    return budget_;
}

bool reserve_reply_memory(size_t bytes)
{
    reply_call *call = t_call;
    if (call == nullptr || call->budget_ == nullptr)
        return true;
    if (!call->budget_->charge(bytes)) {
        call->refused_ = true;
        // The refused call was itself counted as begun, hence the minus one.
        call->ran_before_refusal_ = call->started_ > 0 ? call->started_ - 1 : 0;
        return false;
    }
    call->reserved_ += bytes;
    return true;
}

bool begin_reply_call()
{
    reply_call *call = t_call;
    if (call == nullptr)
        return true;
    if (call->refused_)
        return false;
    ++call->started_;
    return true;
}

size_t default_reply_memory()
{
    return std::max(size_t(64) << 20, std::min(size_t(768) << 20, default_request_memory()));
}

}  // namespace serve
