// HTTP/1 heads, parsed in one place for the client, the appliance client
// and quilan-serve: status lines, request lines, header lines, comma lists
// of tokens, Transfer-Encoding and Content-Length. Pure functions and small
// accumulators over texts already framed into lines (platform/line_framer.h):
// no I/O, no allocation, no locale (platform/text.h).
#ifndef QUILAN_HTTP_HTTP1_FIELDS_H
#define QUILAN_HTTP_HTTP1_FIELDS_H

#include <cstdint>
#include <string_view>

#include "platform/text.h"

namespace quilan::detail {

// ---- Status lines and header lines read by the client ----

// The status number of a status line, the word after the first (a decimal
// number as strtol reads it). False for a line without one.
bool parse_status_line(const char *line, int *status);
// Whether status is that of an interim reply, which a final one follows:
// every 1xx but 101 (which switches the protocol and ends HTTP on the
// connection).
bool is_interim_status(int status);
// Splits a reply's header line at its first colon, which becomes a NUL: the
// value, past the white space after the colon (trailing white space stays),
// or null without a colon.
char *split_header_line(char *line);

// ---- Request lines and header lines read by the server ----

enum class request_line_status {
    ok,
    bad,      // not method SP target SP version, or a bad method or target
    version,  // HTTP/x.y other than 1.0 and 1.1
};

struct request_line {
    std::string_view method;
    std::string_view target;
    // The target's path: origin form up to the query, or the path of the
    // absolute form ("/" when it names none).
    std::string_view path;
    int minor = 1;  // HTTP/1.minor
};

// Parses "method SP target SP HTTP/1.minor" into *out (its views point into
// line, or at a constant "/"; the method is set once the line splits in
// three, the rest only with ok).
request_line_status parse_request_line(std::string_view line, request_line *out);

enum class field_line_status {
    ok,
    folded,  // begins with a blank: obsolete line folding
    bad,     // no colon, a name that is no token, a CR or NUL in the line
};

// A request's header line "name: value": the name and the value without the
// blanks around it.
field_line_status parse_field_line(std::string_view line, std::string_view *name,
                                   std::string_view *value);

// ---- Comma lists of tokens (Connection, Transfer-Encoding) ----

// Calls f(element) for each element of a comma list, blanks around it cut
// off, empty elements skipped; f returns false to stop early.
template <class F> void each_list_element(std::string_view list, F f)
{
    for (;;) {
        const size_t comma = list.find(',');
        const std::string_view element = text_trim_blanks(text_prefix(list, comma));
        if (!element.empty() && !f(element))
            return;
        if (comma == std::string_view::npos)
            return;
        list.remove_prefix(comma + 1);
    }
}

// Whether the comma list names token (ASCII case ignored).
bool list_has_token(std::string_view list, std::string_view token);

// The transfer codings of a request's Transfer-Encoding lines, taken one
// line after another.
class transfer_codings {
public:
    enum class verdict {
        chunked,      // chunked alone
        unframable,   // chunked missing, twice, or not the last
        unsupported,  // another coding before chunked
    };
    void add(std::string_view value);
    verdict result() const;

private:
    int chunked_ = 0;
    bool other_ = false;
    bool last_chunked_ = false;
};

// ---- Content-Length ----

enum class length_syntax {
    single,      // digits alone (a request's)
    equal_list,  // or a comma list of equal values (a reply's)
};

enum class length_status {
    absent,    // no value taken yet
    ok,        // value() holds the length
    invalid,   // not digits (blanks around them allowed)
    conflict,  // values that differ, in one line or in several
    overflow,  // beyond 64 bits
};

// The Content-Length of a head, taken line by line: all its values must be
// valid and equal.
class content_length {
public:
    explicit content_length(length_syntax syntax) : syntax_(syntax) {}
    // One header line's value; false once the head's length has failed
    // (later values change nothing then).
    bool add(std::string_view value);
    length_status status() const { return status_; }
    bool failed() const { return status_ != length_status::absent && status_ != length_status::ok; }
    uint64_t value() const { return value_; }

private:
    length_syntax syntax_;
    length_status status_ = length_status::absent;
    uint64_t value_ = 0;
};

}  // namespace quilan::detail

#endif
