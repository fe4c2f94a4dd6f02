// quilan-serve's parsers of HTTP request heads and chunked request bodies.
#include "http_request_head.h"

#include <algorithm>
#include <cctype>

#include "ascii.h"
#include "platform/hex.h"

namespace serve {

namespace {

using quilan::detail::frame;

constexpr size_t kChunkLineMax = 1024;
// Empty lines taken before the request line.
constexpr int kMaxLeadingEmpty = 4;

}  // namespace

http_head_parser::http_head_parser(const config &cfg, request *req)
    : cfg_(cfg), req_(req), budget_(cfg.max_header_bytes), lines_(budget_, false)
{}

bool http_head_parser::feed(const char *data, size_t n, size_t *used)
{
    *used = 0;
    if (finished())
        return true;
    frame f = lines_.feed(data, n, used);
    if (f == frame::more)
        return false;
    if (f == frame::error)
        return finish(431);
    if (!in_fields_)
        return on_request_line(lines_.line());
    if (f == frame::done)
        return finish(0);
    return on_header_line(lines_.line());
}

bool http_head_parser::on_request_line(std::string_view line)
{
    if (line.empty() && empties_ < kMaxLeadingEmpty) {
        ++empties_;
        return false;
    }
    budget_ -= std::min(budget_, line.size() + 2);
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
        return finish(400);
    req_->method = std::string(line.substr(0, sp1));
    std::string target(line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::string_view version = line.substr(sp2 + 1);
    if (!is_token(req_->method) || target.empty())
        return finish(400);
    for (char c : target)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F)
            return finish(400);
    if (version == "HTTP/1.1")
        req_->minor = 1;
    else if (version == "HTTP/1.0")
        req_->minor = 0;
    else if (version.size() == 8 && version.compare(0, 5, "HTTP/") == 0 &&
             std::isdigit(static_cast<unsigned char>(version[5])) && version[6] == '.' &&
             std::isdigit(static_cast<unsigned char>(version[7])))
        return finish(505);
    else
        return finish(400);

    // Origin form, or absolute form whose path is taken.
    size_t start = 0;
    if (target[0] != '/') {
        size_t scheme = target.find("://");
        if (scheme == std::string::npos)
            return finish(400);
        start = target.find('/', scheme + 3);
        if (start == std::string::npos)
            target += '/', start = target.size() - 1;
    }
    size_t query = target.find('?', start);
    req_->path =
        target.substr(start, query == std::string::npos ? std::string::npos : query - start);
    in_fields_ = true;
    lines_.restart(budget_, true);
    return false;
}

bool http_head_parser::on_header_line(std::string_view line)
{
    budget_ -= std::min(budget_, line.size() + 2);
    lines_.set_max(budget_);
    if (req_->headers.size() >= cfg_.max_header_count)
        return finish(431);
    if (line[0] == ' ' || line[0] == '\t')
        return finish(400);  // obsolete line folding
    // A CR not ending the line, or a NUL, would read differently elsewhere.
    if (line.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos)
        return finish(400);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon)))
        return finish(400);
    req_->headers.push_back(
        {std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
    return false;
}

chunked_body_parser::chunked_body_parser(const config &cfg, std::string *body)
    : cfg_(cfg), body_(body), lines_(kChunkLineMax, false)
{}

int chunked_body_parser::status_at_end(bool timed_out) const
{
    if (state_ == state::trailers && trailers_refused())
        return 431;
    return request_parser::status_at_end(timed_out);
}

bool chunked_body_parser::feed(const char *data, size_t n, size_t *used)
{
    *used = 0;
    if (finished())
        return true;
    if (state_ == state::data) {
        size_t take = std::min(n, left_);
        if (body_ != nullptr)
            body_->append(data, take);
        got_ += take;
        *used = take;
        left_ -= take;
        if (left_ == 0)
            state_ = state::data_end;
        return false;
    }
    frame f = lines_.feed(data, n, used);
    if (f == frame::more)
        return false;
    return on_line(f);
}

bool chunked_body_parser::on_line(frame f)
{
    switch (state_) {
        case state::size:
            if (f == frame::error)
                return finish(400);
            return on_size_line(lines_.line());
        case state::data_end:
            if (f == frame::error || !lines_.line().empty())
                return finish(400);
            state_ = state::size;
            return false;
        case state::trailers:
            // Trailer lines, bounded like header lines, up to the empty line.
            if (f == frame::error || trailers_refused())
                return finish(431);
            ++trailers_;
            return lines_.line().empty() ? finish(0) : false;
        case state::data: break;
    }
    return false;
}

bool chunked_body_parser::on_size_line(std::string_view line)
{
    std::string_view size_text = trim(line.substr(0, line.find(';')));
    if (size_text.empty())
        return finish(400);
    size_t size = 0;
    for (char c : size_text) {
        int digit = quilan::detail::hex_value(c);
        if (digit < 0)
            return finish(400);
        // Past any body limit already, and long before the size overflows.
        if (size > (cfg_.max_body + 1) / 16 + 1)
            return finish(413);
        size = size * 16 + static_cast<size_t>(digit);
    }
    if (size > cfg_.max_body || got_ + size > cfg_.max_body)
        return finish(413);
    if (size == 0) {
        state_ = state::trailers;
        lines_.restart(cfg_.max_header_bytes, false);
        return false;
    }
    left_ = size;
    state_ = state::data;
    return false;
}

}  // namespace serve
