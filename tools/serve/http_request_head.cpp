// quilan-serve's HTTP request heads and chunked request bodies: the lines
// are framed here within the configuration's budgets and parsed by
// http/http1_fields.h and http/http1_chunked.h.
#include "http_request_head.h"

#include <algorithm>

#include "http/http1_fields.h"

namespace serve {

namespace {

using quilan::detail::frame;

constexpr size_t kChunkLineMax = 1024;
// Empty lines taken before the request line.
constexpr int kMaxLeadingEmpty = 4;

}  // namespace

// Members initialise in the order the class declares them, so budget_ must stay declared ahead of
// lines_, which reads it here. cfg and req are kept by reference and pointer and must outlive the
// parser.
http_head_parser::http_head_parser(const config &cfg, request *req)
    : cfg_(cfg), req_(req), budget_(cfg.max_header_bytes), lines_(budget_, false)
{}

// Handles at most one framed line per call, so false can come back with input left over; *used
// tells the caller where to go on.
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
    // Skipped empty lines cost no budget; a fifth one is parsed as the request line.
    if (line.empty() && empties_ < kMaxLeadingEmpty) {
        ++empties_;
        return false;
    }
    // The 2 stands for CR LF: a 30-byte line takes 32 from a budget of 8192, leaving 8160. The min
    // keeps the unsigned budget from wrapping below zero.
    budget_ -= std::min(budget_, line.size() + 2);
    quilan::detail::request_line parsed;
    const auto status = quilan::detail::parse_request_line(line, &parsed);
    // Stored before the status is looked at, since the access log prints the method for 400 and
    // 505 answers too.
    req_->method = std::string(parsed.method);
    switch (status) {
        case quilan::detail::request_line_status::bad: return finish(400);
        case quilan::detail::request_line_status::version: return finish(505);
        case quilan::detail::request_line_status::ok: break;
    }
    req_->minor = parsed.minor;
    req_->path = std::string(parsed.path);
    in_fields_ = true;
    // Header lines get only what the request line left, so both share max_header_bytes.
    lines_.restart(budget_, true);
    return false;
}

bool http_head_parser::on_header_line(std::string_view line)
{
    budget_ -= std::min(budget_, line.size() + 2);
    lines_.set_max(budget_);
    if (req_->headers.size() >= cfg_.max_header_count)
        return finish(431);
    // Obsolete line folding is refused as any other bad line.
    std::string_view name, value;
    if (quilan::detail::parse_field_line(line, &name, &value) !=
        quilan::detail::field_line_status::ok)
        return finish(400);
    // Repeated names stay separate entries, which begin_body relies on to count Host lines.
    req_->headers.push_back({std::string(name), std::string(value)});
    return false;
}

namespace {

quilan::detail::chunked_limits chunk_limits(const config &cfg)
{
    quilan::detail::chunked_limits limits;
    limits.max_body = cfg.max_body;
    limits.line_max = kChunkLineMax;
    limits.trailer_max = cfg.max_header_bytes;
    limits.trailer_lines = cfg.max_header_count;
    return limits;
}

}  // namespace

chunked_body_parser::chunked_body_parser(const config &cfg, std::string *body)
    : body_(body), chunks_(chunk_limits(cfg))
{}

// Refused trailers outrank the timeout or early end that stopped the input.
int chunked_body_parser::status_at_end(bool timed_out) const
{
    if (chunks_.trailers_refused())
        return 431;
    return request_parser::status_at_end(timed_out);
}

bool chunked_body_parser::feed(const char *data, size_t n, size_t *used)
{
    using status = quilan::detail::chunked_body::status;
    *used = 0;
    if (finished())
        return true;
    std::string_view piece;
    if (!chunks_.feed(data, n, used, &piece)) {
        // Without a body the chunks are still decoded, so the request's end is found and the
        // connection can be kept.
        if (body_ != nullptr)
            body_->append(piece.data(), piece.size());
        return false;
    }
    switch (chunks_.result()) {
        case status::done: return finish(0);
        case status::too_large: return finish(413);
        case status::trailers_large: return finish(431);
        case status::bad_framing:
        case status::pending: break;
    }
    return finish(400);
}

}  // namespace serve
