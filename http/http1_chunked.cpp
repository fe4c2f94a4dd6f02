// Chunk-size lines, the client's chunk lines and the server's chunked body.
#include "http/http1_chunked.h"

#include <algorithm>

#include "platform/hex.h"
#include "platform/text.h"

namespace quilan::detail {

namespace {

constexpr line_rules kClientLineRules{HTTP_LINE_MAX};

// The hexadecimal number at the start of digits, up to the first other
// character; too large above max.
chunk_size_status read_hex(std::string_view digits, uint64_t max, uint64_t *size, size_t *len)
{
    uint64_t value = 0;
    size_t i = 0;
    for (int digit; i < digits.size() && (digit = hex_value(digits[i])) >= 0; ++i) {
        if (uint64_t(digit) > max || value > (max - uint64_t(digit)) / 16)
            return chunk_size_status::too_large;
        value = value * 16 + uint64_t(digit);
    }
    if (i == 0)
        return chunk_size_status::invalid;
    *size = value;
    *len = i;
    return chunk_size_status::ok;
}

}  // namespace

chunk_size_status parse_chunk_size(std::string_view line, chunk_syntax syntax, uint64_t max,
                                   uint64_t *size)
{
    size_t len = 0;
    if (syntax == chunk_syntax::strict) {
        // A size line that is wrong is refused as such, whatever its size.
        const std::string_view digits = text_trim_blanks(text_prefix(line, line.find(';')));
        if (digits.empty())
            return chunk_size_status::invalid;
        for (char c : digits)
            if (hex_value(c) < 0)
                return chunk_size_status::invalid;
        return read_hex(digits, max, size, &len);
    }
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
        line.remove_prefix(1);
    if (line.size() > 2 && line[0] == '0' && (line[1] == 'x' || line[1] == 'X') &&
        hex_value(line[2]) >= 0)
        line.remove_prefix(2);
    return read_hex(line, max, size, &len);
}

chunk_head_parser::chunk_head_parser() : framer_(line_, sizeof line_, kClientLineRules) {}

bool chunk_head_parser::feed(const char *data, size_t n, size_t *used)
{
    *used = 0;
    if (outcome_ != outcome::pending)
        return true;
    frame f = framer_.feed(data, n, used);
    if (f == frame::more)
        return false;
    if (f == frame::error) {
        outcome_ = outcome::bad_line;
        return true;
    }
    if (trailers_) {
        if (line_[0] != '\0')
            return false;
        outcome_ = outcome::last;
        return true;
    }
    // The buffer of a chunk holds its data and CR LF: size + 2 must fit in
    // 32 bits. The line is read as a C text.
    uint64_t size = 0;
    switch (parse_chunk_size(line_, chunk_syntax::lenient, UINT32_MAX - 2, &size)) {
        case chunk_size_status::invalid: outcome_ = outcome::invalid; return true;
        case chunk_size_status::too_large: outcome_ = outcome::too_large; return true;
        case chunk_size_status::ok: break;
    }
    size_ = uint32_t(size);
    if (size_ == 0) {
        trailers_ = true;
        return false;
    }
    outcome_ = outcome::data;
    return true;
}

line_rules chunked_body::rules_for(size_t max)
{
    line_rules rules;
    rules.max = max + 1;  // the line feed
    rules.cr_free = true;
    return rules;
}

chunked_body::chunked_body(const chunked_limits &limits)
    : limits_(limits), framer_(rules_for(limits.line_max))
{}

bool chunked_body::finish(status s)
{
    status_ = s;
    return true;
}

bool chunked_body::feed(const char *bytes, size_t n, size_t *used, std::string_view *data)
{
    *used = 0;
    *data = {};
    if (status_ != status::pending)
        return true;
    if (state_ == state::data) {
        const size_t take = size_t(std::min<uint64_t>(n, left_));
        *data = {bytes, take};
        *used = take;
        got_ += take;
        left_ -= take;
        if (left_ == 0)
            state_ = state::data_end;
        return false;
    }
    frame f = framer_.feed(bytes, n, used);
    if (f == frame::more)
        return false;
    return on_line(f);
}

bool chunked_body::on_line(frame f)
{
    switch (state_) {
        case state::size:
            if (f == frame::error)
                return finish(status::bad_framing);
            return on_size_line(framer_.text());
        case state::data_end:
            if (f == frame::error || !framer_.text().empty())
                return finish(status::bad_framing);
            state_ = state::size;
            return false;
        case state::trailers:
            // Trailer lines, bounded like header lines, up to the empty line.
            if (f == frame::error || over_trailers())
                return finish(status::trailers_large);
            ++trailers_;
            return framer_.text().empty() ? finish(status::done) : false;
        case state::data: break;
    }
    return false;
}

bool chunked_body::on_size_line(std::string_view line)
{
    uint64_t size = 0;
    switch (parse_chunk_size(line, chunk_syntax::strict, limits_.max_body - got_, &size)) {
        case chunk_size_status::invalid: return finish(status::bad_framing);
        case chunk_size_status::too_large: return finish(status::too_large);
        case chunk_size_status::ok: break;
    }
    if (size == 0) {
        state_ = state::trailers;
        framer_.reset();
        framer_.rules() = rules_for(limits_.trailer_max);
        return false;
    }
    left_ = size;
    state_ = state::data;
    return false;
}

}  // namespace quilan::detail
