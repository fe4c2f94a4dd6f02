// quilan-serve's parser of session-protocol request heads.
#include "qlp_request_head.h"

#include <algorithm>

#include "platform/text.h"

namespace serve {

namespace {

using quilan::detail::frame;

// Reads a session-protocol head line by line from bytes that arrive in any pieces. feed gathers a
// line in lines_, matches the first against the protocol line and hands later ones to on_field,
// which fills the caller's qlp_head until the empty line. The protocol line and each header line
// shrink budget_, which in turn caps the next line, so the head as a whole stays within
// max_header_bytes.
constexpr std::string_view kProtocol = "BRELIX-D/1.0";

}  // namespace

qlp_head_parser::qlp_head_parser(const config &cfg, qlp_head *head)
    : cfg_(cfg), head_(head), budget_(cfg.max_header_bytes), lines_(budget_, false)
{}

int qlp_head_parser::status_at_end(bool timed_out) const
{
    // Past the line count every outcome of the next line is refused.
    if (fields_refused())
        return 431;
    return request_parser::status_at_end(timed_out);
}

bool qlp_head_parser::feed(const char *data, size_t n, size_t *used)
{
    *used = 0;
    if (finished())
        return true;
    frame f = lines_.feed(data, n, used);
    if (f == frame::more)
        return false;
    // The count is judged one line late: with a max_header_count of 2, a third header is still
    // taken, and the line after it, even the empty one, gets 431.
    if (f == frame::error || fields_refused())
        return finish(431);
    std::string_view line = lines_.line();
    if (in_fields_) {
        ++count_;
        return on_field(line);
    }
    if (line != kProtocol)
        return finish(line.substr(0, 9) == "BRELIX-D/" ? 505 : 400);
    // Two bytes stand for the line end even when it was a bare line feed; min keeps the unsigned
    // budget from wrapping below zero.
    budget_ -= std::min(budget_, line.size() + 2);
    lines_.set_max(budget_);
    in_fields_ = true;
    return false;
}

bool qlp_head_parser::on_field(std::string_view line)
{
    if (line.empty())
        return finish(head_->have_length ? 0 : 411);
    budget_ -= std::min(budget_, line.size() + 2);
    lines_.set_max(budget_);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return finish(400);
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ')
        value.remove_prefix(1);
    if (quilan::detail::text_equals_nocase(name, "User")) {
        if (head_->have_user)
            return finish(400);
        head_->user.assign(value);
        head_->have_user = true;
    } else if (quilan::detail::text_equals_nocase(name, "Password")) {
        if (head_->have_password)
            return finish(400);
        head_->password.assign(value);
        head_->have_password = true;
    } else if (quilan::detail::text_equals_nocase(name, "Content-length")) {
        // Eighteen digits stay below 10^18, so the sum below cannot overflow a 64-bit size_t. A
        // repeated length is refused, not overwritten.
        if (head_->have_length || value.empty() || value.size() > 18)
            return finish(400);
        size_t v = 0;
        for (char c : value) {
            if (!quilan::detail::text_is_digit(c))
                return finish(400);
            v = v * 10 + static_cast<size_t>(c - '0');
        }
        head_->length = v;
        head_->have_length = true;
    }
    // Other lines are ignored.
    return false;
}

}  // namespace serve
