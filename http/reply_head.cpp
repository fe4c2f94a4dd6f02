// Byte-fed reply head of the HTTP client.
#include "http/reply_head.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/text.h"

namespace quilan::detail {

namespace {

// Both parsers build their framers with these rules, so head lines and chunk lines share one
// limit, which is also the size of their line buffers.
constexpr line_rules kLineRules{HTTP_LINE_MAX};

}  // namespace

reply_head_parser::reply_head_parser(bool want_table, bool fields_only)
    : framer_(line_, sizeof line_, kLineRules), want_table_(want_table), echo_(!fields_only)
{
    // A failed table allocation finishes the parser in the constructor; the first feed then
    // returns true at once, and result() holds the error.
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
    // Dropping the table here makes take_table return null after a failure, while table_made_
    // still tells that one existed.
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
    if (!length_.add(value)) {
        bad_length_ = true;
        return false;
    }
    framing_.length = length_.value() > uint64_t(LONG_MAX) ? LONG_MAX : long(length_.value());
    return true;
}

void reply_head_parser::note_coding(const char *value)
{
    framing_.coded = true;
    framing_.chunked = strcmp(value, "chunked") == 0;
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
            // Reading a status line has always left errno 0: the reasons of
            // bad heads name errno as it stands.
            errno = 0;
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
    if (text_equals_nocase(line_, "Transfer-Encoding"))
        note_coding(value);
    if (table_ == nullptr)
        return false;
    if (echo_ && http_snoop_level() >= 1)
        printf("%s: %s\n", line_, value);
    if (strtab_add(table_.get(), line_, value) != 0)
        return finish(QN_HTTP_ERR_NO_MEMORY);
    return false;
}

}  // namespace quilan::detail
