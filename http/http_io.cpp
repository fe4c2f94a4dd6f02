// Low-level writing and reading of the HTTP client: traced writes with the
// credentials masked, formatted writes, line reads and the Basic
// Authorization header.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "http/http_internal.h"
#include "platform/owned.h"
#include "platform/ssock.h"
#include "platform/ssock_feed.h"
#include "platform/support.h"
#include "platform/text.h"

namespace {

// Sends text over a socket, reads lines back and builds the Basic credentials header. Formatted
// text and the header are first made as whole strings and then go through http_write, which does
// the optional echo, the send and the failure log. Strings that hold credentials are given up
// through http_release_secret as soon as their last use is over, on failure paths too.
constexpr std::string_view kMask = "********";

bool is_credential_header(std::string_view line)
{
    static constexpr std::string_view names[] = {"Authorization:", "Proxy-Authorization:"};
    for (std::string_view name : names)
        if (quilan::detail::text_starts_nocase(line, name))
            return true;
    return false;
}

// Echoes bytes to standard output, line by line, with the value of any
// Authorization header replaced by the mask.
void trace_echo(const char *bytes, size_t len)
{
    std::string_view rest(bytes, len);
    while (!rest.empty()) {
        // Each piece keeps its line feed, and a last piece without one is taken whole: "GET /
        // HTTP/1.1\r\nHost" is handled as 16 bytes and then 4.
        size_t eol = rest.find('\n');
        std::string_view line(rest.data(), eol == std::string_view::npos ? rest.size() : eol + 1);
        rest.remove_prefix(line.size());
        if (is_credential_header(line)) {
            // A colon is sure to be found, since the matched names end in one.
            size_t colon = line.find(':');
            size_t end = line.find_first_of("\r\n");
            if (end == std::string_view::npos)
                end = line.size();
            fwrite(line.data(), 1, colon + 1, stdout);
            fputc(' ', stdout);
            // The mask has a fixed width, so the echo does not show how long the hidden value is;
            // the original line ending follows it.
            fwrite(kMask.data(), 1, kMask.size(), stdout);
            fwrite(line.data() + end, 1, line.size() - end, stdout);
        } else {
            fwrite(line.data(), 1, line.size(), stdout);
        }
    }
    fflush(stdout);
}

}  // namespace

extern "C" {

char *http_basic_credentials(const AuthInfo *auth)
{
    const char *password = auth->password != nullptr ? auth->password : "";
    char *login = strbuf_cat(auth->username, ":", password, static_cast<const char *>(nullptr));
    if (login == nullptr) {
        log_syslog(LOG_PRIO_DEBUG, "failed to format credentials for %s\n", auth->username);
        return nullptr;
    }
    char *encoded = enc_base64(reinterpret_cast<const unsigned char *>(login), strlen(login));
    http_release_secret(login);
    if (encoded == nullptr)
        log_syslog(LOG_PRIO_DEBUG, "failed to encode the credentials of %s\n", auth->username);
    return encoded;
}

void http_release_secret(char *text) { quilan::detail::release_secret(text); }

bool_t http_write(ssock_t *sock, const char *bytes, ssize_t len)
{
    return quilan::detail::http_send(sock, bytes, len).ok();
}

bool_t http_print(ssock_t *sock, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    quilan::detail::io_result r = quilan::detail::http_vsendf(sock, fmt, ap);
    va_end(ap);
    return r.ok();
}

bool_t http_getline(ssock_t *sock, char *line, int len)
{
    return quilan::detail::http_read_line(sock, line, len).ok();
}

// Success with a null *header means there is nothing to send, while false means the text could not
// be made; http_write_auth relies on that difference.
bool_t http_get_auth(const AuthInfo *auth, char **header)
{
    if (header == nullptr)
        return 0;
    *header = nullptr;
    if (auth == nullptr || auth->username == nullptr)
        return 1;
    char *encoded = http_basic_credentials(auth);
    if (encoded == nullptr)
        return 0;
    *header = strbuf_sprintf("Authorization: Basic %s\r\n", encoded);
    http_release_secret(encoded);
    return *header != nullptr;
}

bool_t http_write_auth(ssock_t *sock, const AuthInfo *auth)
{
    return quilan::detail::http_send_auth(sock, auth).ok();
}

}  // extern "C"

namespace quilan::detail {

io_result http_send(ssock_t *sock, const char *bytes, ssize_t len)
{
    if (len <= 0)
        return {};
    if (http_snoop_level() >= 1)
        trace_echo(bytes, size_t(len));
    size_t sent = 0;
    io_result r = ssock_send(sock, bytes, size_t(len), &sent);
    if (r.ok())
        return r;
    if (http_debug_enabled())
        log_syslog(LOG_PRIO_DEBUG, "Failed to write to HTTP socket, error: %d\n", r.err);
    return r;
}

io_result http_vsendf(ssock_t *sock, const char *fmt, va_list ap)
{
    char *text = strbuf_vsprintf(fmt, ap);
    if (text == nullptr)
        return {io_status::no_memory, ENOMEM};
    io_result r = http_send(sock, text, ssize_t(strlen(text)));
    mempool_free(mempool_default(), text);
    return r;
}

io_result http_sendf(ssock_t *sock, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    io_result r = http_vsendf(sock, fmt, ap);
    va_end(ap);
    return r;
}

io_result http_read_line(ssock_t *sock, char *line, int len)
{
    // The socket hands the line out of its read-ahead, up to the line feed.
    io_result r = ssock_get_line(sock, line, len);
    if (r.err != 0 && http_debug_enabled())
        log_syslog(LOG_PRIO_DEBUG, "http_getline failed, error: %d\n", r.err);
    return r;
}

io_result http_send_auth(ssock_t *sock, const AuthInfo *auth)
{
    char *header = nullptr;
    if (!http_get_auth(auth, &header))
        return {io_status::no_memory, ENOMEM};
    if (header == nullptr)
        return {};
    io_result r = http_send(sock, header, ssize_t(strlen(header)));
    http_release_secret(header);
    return r;
}

}  // namespace quilan::detail
