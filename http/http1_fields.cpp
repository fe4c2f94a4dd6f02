// HTTP/1 status lines, request lines, header lines, token lists and
// Content-Length values.
#include "http/http1_fields.h"

#include <climits>
#include <cstring>

namespace quilan::detail {

namespace {

// The decimal number of digits, which must be one or more.
length_status parse_digits(std::string_view digits, uint64_t *value)
{
    if (digits.empty())
        return length_status::invalid;
    uint64_t v = 0;
    for (char c : digits) {
        if (!text_is_digit(c))
            return length_status::invalid;
        const uint64_t d = uint64_t(c - '0');
        if (v > (UINT64_MAX - d) / 10)
            return length_status::overflow;
        v = v * 10 + d;
    }
    *value = v;
    return length_status::ok;
}

// One Content-Length value: digits with blanks around them or, in a list,
// elements of that form, all equal.
length_status parse_length(std::string_view value, length_syntax syntax, uint64_t *length)
{
    if (syntax == length_syntax::single)
        return parse_digits(text_trim_blanks(value), length);
    bool any = false;
    for (;;) {
        const size_t comma = value.find(',');
        uint64_t v = 0;
        if (length_status s = parse_digits(text_trim_blanks(text_prefix(value, comma)), &v);
            s != length_status::ok)
            return s;
        if (any && v != *length)
            return length_status::conflict;
        *length = v;
        any = true;
        if (comma == std::string_view::npos)
            return length_status::ok;
        value.remove_prefix(comma + 1);
    }
}

}  // namespace

bool is_interim_status(int status) { return status >= 100 && status < 200 && status != 101; }

bool parse_status_line(const char *line, int *status)
{
    const char *p = line + strspn(line, " \t");
    p += strcspn(p, " \t");
    while (text_is_space(*p))
        ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        ++p;
    if (!text_is_digit(*p))
        return false;
    // The magnitude of INT_MIN is the largest taken.
    const int64_t most = int64_t(INT_MAX) + (negative ? 1 : 0);
    int64_t value = 0;
    for (; text_is_digit(*p); ++p) {
        value = value * 10 + (*p - '0');
        if (value > most)
            return false;
    }
    *status = int(negative ? -value : value);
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

request_line_status parse_request_line(std::string_view line, request_line *out)
{
    using status = request_line_status;
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
        return status::bad;
    const std::string_view method = text_prefix(line, sp1);
    const std::string_view target = text_prefix(text_from(line, sp1 + 1), sp2 - sp1 - 1);
    const std::string_view version = text_from(line, sp2 + 1);
    out->method = method;  // for the log, also of a refused line
    if (!text_is_token(method) || target.empty())
        return status::bad;
    for (char c : target)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F)
            return status::bad;
    int minor;
    if (version == "HTTP/1.1")
        minor = 1;
    else if (version == "HTTP/1.0")
        minor = 0;
    else if (version.size() == 8 && text_prefix(version, 5) == "HTTP/" &&
             text_is_digit(version[5]) && version[6] == '.' && text_is_digit(version[7]))
        return status::version;
    else
        return status::bad;

    // Origin form, or absolute form whose path is taken.
    size_t start = 0;
    if (target[0] != '/') {
        const size_t scheme = target.find("://");
        if (scheme == std::string_view::npos)
            return status::bad;
        start = target.find('/', scheme + 3);
    }
    out->target = target;
    out->minor = minor;
    if (start == std::string_view::npos) {
        out->path = "/";
    } else {
        const size_t query = target.find('?', start);
        out->path = text_prefix(text_from(target, start), query - start);
    }
    return status::ok;
}

field_line_status parse_field_line(std::string_view line, std::string_view *name,
                                   std::string_view *value)
{
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t'))
        return field_line_status::folded;
    // A CR not ending the line, or a NUL, would read differently elsewhere.
    if (line.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos)
        return field_line_status::bad;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !text_is_token(text_prefix(line, colon)))
        return field_line_status::bad;
    *name = text_prefix(line, colon);
    *value = text_trim_blanks(text_from(line, colon + 1));
    return field_line_status::ok;
}

bool list_has_token(std::string_view list, std::string_view token)
{
    bool found = false;
    each_list_element(list, [&](std::string_view element) {
        found = text_equals_nocase(element, token);
        return !found;
    });
    return found;
}

void transfer_codings::add(std::string_view value)
{
    each_list_element(value, [this](std::string_view element) {
        // A coding's parameters follow a semicolon.
        const std::string_view coding = text_trim_blanks(text_prefix(element, element.find(';')));
        if (!coding.empty()) {
            last_chunked_ = text_equals_nocase(coding, "chunked");
            chunked_ += last_chunked_;
            other_ |= !last_chunked_;
        }
        return true;
    });
}

transfer_codings::verdict transfer_codings::result() const
{
    if (chunked_ != 1 || !last_chunked_)
        return verdict::unframable;
    return other_ ? verdict::unsupported : verdict::chunked;
}

bool content_length::add(std::string_view value)
{
    if (failed())
        return false;
    uint64_t v = 0;
    length_status s = parse_length(value, syntax_, &v);
    if (s == length_status::ok && status_ == length_status::ok && v != value_)
        s = length_status::conflict;
    status_ = s;
    if (s != length_status::ok)
        return false;
    value_ = v;
    return true;
}

}  // namespace quilan::detail
