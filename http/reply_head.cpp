// Byte-fed reply head and chunk lines of the HTTP client.
#include "http/reply_head.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/hex.h"
#include "platform/text.h"

namespace quilan::detail {

namespace {

constexpr line_rules kLineRules{HTTP_LINE_MAX};

// A chunk size: hexadecimal after optional blanks and "0x"; too large when
// the data and its CR LF would not fit in 32 bits.
chunk_head_parser::outcome parse_chunk_size(const char *line, uint32_t *size)
{
    using outcome = chunk_head_parser::outcome;
    const char *p = line;
    while (*p == ' ' || *p == '\t')
        ++p;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && hex_value(p[2]) >= 0)
        p += 2;
    if (hex_value(*p) < 0)
        return outcome::invalid;
    uint64_t value = 0;
    for (int digit; (digit = hex_value(*p)) >= 0; ++p) {
        value = value * 16 + uint64_t(digit);
        // The buffer holds the data and its CR LF: size + 2 must fit in 32 bits.
        if (value > UINT32_MAX - 2)
            return outcome::too_large;
    }
    *size = uint32_t(value);
    return outcome::data;
}

}  // namespace

bool is_interim_status(int status) { return status >= 100 && status < 200 && status != 101; }

bool parse_content_length(const char *value, uint64_t *length)
{
    // A comma list of equal values counts as one value; white space may
    // surround each.
    bool any = false;
    uint64_t first = 0;
    const char *p = value;
    for (;;) {
        while (*p == ' ' || *p == '\t')
            ++p;
        if (*p < '0' || *p > '9')
            return false;
        uint64_t v = 0;
        for (; *p >= '0' && *p <= '9'; ++p) {
            if (v > (UINT64_MAX - 9) / 10)
                return false;
            v = v * 10 + uint64_t(*p - '0');
        }
        if (any && v != first)
            return false;
        first = v;
        any = true;
        while (*p == ' ' || *p == '\t')
            ++p;
        if (*p == '\0')
            break;
        if (*p++ != ',')
            return false;
    }
    *length = first;
    return true;
}

bool parse_status_line(const char *line, int *status)
{
    const char *p = line + strspn(line, " \t");
    p += strcspn(p, " \t");
    char *end;
    errno = 0;
    long value = strtol(p, &end, 10);
    if (end == p || errno == ERANGE || value < INT_MIN || value > INT_MAX)
        return false;
    *status = int(value);
    return true;
}

char *split_header_line(char *line)
{
    char *colon = strchr(line, ':');
    if (colon == nullptr)
        return nullptr;
    *colon = '\0';
    return text_skip_space(colon + 1);
}

reply_head_parser::reply_head_parser(bool want_table, bool fields_only)
    : framer_(line_, sizeof line_, kLineRules), want_table_(want_table), echo_(!fields_only)
{
    if (fields_only && !start_fields())
        finish(QN_HTTP_ERR_NO_MEMORY);
}

bool reply_head_parser::start_fields()
{
    state_ = state::fields;
    if (!want_table_)
        return true;
    table_.reset(strtab_new_nocase());
    table_made_ = table_ != nullptr;
    return table_made_;
}

strtab_t *reply_head_parser::take_table() { return table_.release(); }

bool reply_head_parser::finish(int result)
{
    result_ = result;
    state_ = state::finished;
    if (result != QN_HTTP_STATUS_OK)
        table_.reset();
    return true;
}

bool reply_head_parser::reject()
{
    malformed_ = true;
    return finish(QN_HTTP_ERR_SEND);
}

bool reply_head_parser::note_length(const char *value)
{
    uint64_t length = 0;
    if (!parse_content_length(value, &length) || (has_length_ && length != length_)) {
        bad_length_ = true;
        return false;
    }
    has_length_ = true;
    length_ = length;
    return true;
}

bool reply_head_parser::feed(const char *data, size_t n, size_t *used)
{
    *used = 0;
    if (state_ == state::finished)
        return true;
    frame f = framer_.feed(data, n, used);
    if (f == frame::more)
        return false;
    if (f == frame::error)
        return reject();
    return on_line();
}

bool reply_head_parser::on_line()
{
    switch (state_) {
        case state::first:
            state_ = state::status;
            if (line_[0] == '\0')
                return false;
            [[fallthrough]];
        case state::status: {
            int status;
            if (!parse_status_line(line_, &status))
                return reject();
            if (echo_ && http_snoop_level() >= 1)
                printf("%s\n", line_);
            if (is_interim_status(status)) {
                state_ = state::interim;
                return false;
            }
            if (status != QN_HTTP_STATUS_OK)
                return finish(status);
            if (!start_fields())
                return finish(QN_HTTP_ERR_NO_MEMORY);
            return false;
        }
        case state::interim:
            // An interim reply's header lines are dropped; its empty line ends
            // it, and the next status line follows.
            if (line_[0] == '\0')
                state_ = state::status;
            return false;
        case state::fields: break;
        case state::finished: return true;
    }
    if (line_[0] == '\0')
        return finish(QN_HTTP_STATUS_OK);
    char *value = split_header_line(line_);
    if (value == nullptr)
        return false;
    if (text_equals_nocase(line_, "Content-Length") && !note_length(value))
        return reject();
    if (table_ == nullptr)
        return false;
    if (echo_ && http_snoop_level() >= 1)
        printf("%s: %s\n", line_, value);
    if (strtab_add(table_.get(), line_, value) != 0)
        return finish(QN_HTTP_ERR_NO_MEMORY);
    return false;
}

chunk_head_parser::chunk_head_parser() : framer_(line_, sizeof line_, kLineRules) {}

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
    outcome_ = parse_chunk_size(line_, &size_);
    if (outcome_ == outcome::data && size_ == 0) {
        outcome_ = outcome::pending;
        trailers_ = true;
        return false;
    }
    return true;
}

}  // namespace quilan::detail
