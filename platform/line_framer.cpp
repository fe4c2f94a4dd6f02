// Byte-fed line framing: see line_framer.h.
#include "platform/line_framer.h"

#include <cstring>

namespace quilan::detail {

size_t line_framer::room() const
{
    const size_t held = ended_ ? 0 : len_;
    return held < bound() ? bound() - held : 0;
}

bool line_framer::reserve(size_t need)
{
    if (need <= cap_)
        return true;
    if (!owned_)
        return false;
    // The rules may have changed since the last line.
    storage_.set_max(bound());
    if (storage_.reserve(need) != grow::ok)
        return false;
    buf_ = storage_.data();
    cap_ = storage_.capacity();
    return true;
}

frame line_framer::fail()
{
    failed_ = true;
    return frame::error;
}

frame line_framer::feed(const char *data, size_t n, size_t *used)
{
    *used = 0;
    if (failed_)
        return frame::error;
    if (ended_) {
        len_ = 0;
        ended_ = false;
    }
    // A line feed may come at most limit bytes into the line; bytes before
    // it that reach the limit make the line too long.
    const size_t limit = bound();
    const size_t window = len_ < limit ? limit - len_ : 0;
    const size_t scan = n < window ? n : window;
    const void *lf = scan > 0 ? memchr(data, '\n', scan) : nullptr;
    if (lf == nullptr) {
        *used = scan;
        if (len_ + scan >= limit || !reserve(len_ + scan + 1))
            return fail();
        memcpy(buf_ + len_, data, scan);
        len_ += scan;
        return frame::more;
    }
    const size_t take = size_t(static_cast<const char *>(lf) - data);
    *used = take + 1;
    if (!reserve(len_ + take + 1))
        return fail();
    memcpy(buf_ + len_, data, take);
    len_ += take;
    const bool cr = len_ > 0 && buf_[len_ - 1] == '\r';
    // The line with its line feed against the limit, the CR free if so ruled.
    if (len_ + 1 > rules_.max + (rules_.cr_free && cr ? 1 : 0))
        return fail();
    if (cr)
        --len_;
    buf_[len_] = '\0';
    ended_ = true;
    if (rules_.refuse != nullptr && rules_.refuse(text()))
        return fail();
    return len_ == 0 && rules_.empty_ends ? frame::done : frame::line;
}

}  // namespace quilan::detail
