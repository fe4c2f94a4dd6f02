// HTTP requests (single-write and streamed forms), the reply head and
// chunked bodies.
#include <cerrno>
#include <cstring>

#include "http/chunk_read.h"
#include "http/http_internal.h"
#include "http/reply_head.h"
#include "http/request_progress.h"
#include "platform/owned.h"
#include "platform/ssock.h"
#include "platform/ssock_feed.h"
#include "platform/support.h"
#include "platform/text.h"

using quilan::detail::text_has_crlf;

namespace {

bool bracketed(const char *url)
{
    http_type_t t = http_get_scheme(url);
    return t == HTTP_TYPE_PLAIN_IPV6 || t == HTTP_TYPE_SSL_IPV6;
}

// Texts that end up in the request head must not be able to start a new
// header line or a new request.
bool head_texts_safe(const http_url_t &url, strtab_t *headers)
{
    if (text_has_crlf(url.hu_host) || text_has_crlf(url.hu_path))
        return false;
    size_t pos = 0;
    const char *v;
    while (const char *k = strtab_next_pair(headers, &pos, &v))
        if (text_has_crlf(k) || text_has_crlf(v))
            return false;
    return true;
}

// The value of the caller's header name, matched without regard to case
// whatever the table's own key comparison: header names carry no case, and
// an "Expect" or "Transfer-Encoding" entry that went unrecognised would be
// sent while the body went out unframed or the interim reply was taken for
// the final one.
const char *caller_header(strtab_t *headers, const char *name)
{
    size_t pos = 0;
    const char *v;
    while (const char *k = strtab_next_pair(headers, &pos, &v))
        if (quilan::detail::text_equals_nocase(k, name))
            return v;
    return nullptr;
}

constexpr int kSent = -1;  // the request went out: read the reply head

using quilan::detail::io_result;
using quilan::detail::io_status;
using quilan::detail::request_progress;
using quilan::detail::request_stage;

// Drops header lines up to the empty line that ends a head; ok, or why a
// line could not be read.
io_result skip_head_lines(ssock_t *sock)
{
    char line[HTTP_LINE_MAX];
    for (;;) {
        if (io_result r = quilan::detail::http_read_line(sock, line, sizeof line); !r.ok())
            return r;
        if (line[0] == '\0')
            return {};
    }
}

// The answer to a continue expectation: 100 once the continue reply and
// its header lines are read, the final status otherwise (nothing after its
// status line read; 0 for a status line without a number), or
// QN_HTTP_ERR_SEND when a line cannot be read (*why says why). Other
// interim replies (1xx but 101) before it are skipped.
int await_continue(ssock_t *sock, io_result *why)
{
    for (;;) {
        char line[HTTP_LINE_MAX];
        if ((*why = quilan::detail::http_read_line(sock, line, sizeof line)), !why->ok())
            return QN_HTTP_ERR_SEND;
        // A status of -1 could not come from a server that knows HTTP: it
        // reads as no number.
        int status = 0;
        errno = 0;  // as every read of a status line leaves it
        if (!quilan::detail::parse_status_line(line, &status) || status == kSent)
            return 0;
        if (!quilan::detail::is_interim_status(status))
            return status;
        if ((*why = skip_head_lines(sock)), !why->ok())
            return QN_HTTP_ERR_SEND;
        if (status == QN_HTTP_STATUS_CONTINUE)
            return status;
    }
}

// Copies the pieces of a request head into a text of known room.
struct head_cursor {
    char *at;

    void put(const char *text, size_t n)
    {
        memcpy(at, text, n);
        at += n;
    }
    void put(const char *text) { put(text, strlen(text)); }
    void put_number(unsigned value)
    {
        char digits[10];
        size_t n = 0;
        do
            digits[n++] = char('0' + value % 10);
        while ((value /= 10) != 0);
        while (n > 0)
            *at++ = digits[--n];
    }
};

// The single-write form's text: the head copied together piece by piece
// (no formatting pass), straight in front of the body. 0 with the text in
// *text (default pool; its head_len first bytes hold the credentials, to
// wipe) and its length in *len, else the code to return (progress->why
// says why).
int single_text(const char *url, const http_url_t &u, const AuthInfo *auth, const char *method,
                const char *body, size_t body_len, char **text, size_t *head_len, size_t *len,
                request_progress *progress)
{
    static constexpr char kAuth[] = "Authorization: Basic ";
    static constexpr char kLength[] = "Content-Length: ";
    char *token = nullptr;
    if (auth != nullptr && auth->username != nullptr) {
        token = http_basic_credentials(auth);
        if (token == nullptr) {
            progress->why = {io_status::no_memory, ENOMEM};
            return QN_HTTP_ERR_SEND;
        }
    }
    const bool brackets = bracketed(url);
    // Fixed texts, the variable ones, and room for two numbers.
    size_t room = strlen(method) + strlen(u.hu_path) + strlen(u.hu_host) + 64 +
                  (token != nullptr ? sizeof kAuth + strlen(token) + 2 : 0);
    char *request = static_cast<char *>(mempool_alloc(mempool_default(), room + body_len + 1));
    if (request == nullptr) {
        http_release_secret(token);
        progress->why = {io_status::no_memory, ENOMEM};
        return QN_HTTP_ERR_NO_MEMORY;
    }
    head_cursor c{request};
    c.put(method);
    c.put(" /", 2);
    c.put(u.hu_path);
    c.put(" HTTP/1.1\r\n", 11);
    if (token != nullptr) {
        c.put(kAuth, sizeof kAuth - 1);
        c.put(token);
        c.put("\r\n", 2);
        http_release_secret(token);
    }
    c.put(brackets ? "Host: [" : "Host: ", brackets ? 7 : 6);
    c.put(u.hu_host);
    c.put(brackets ? "]:" : ":", brackets ? 2 : 1);
    c.put_number(unsigned(u.hu_port));
    c.put("\r\n", 2);
    c.put(kLength, sizeof kLength - 1);
    c.put_number(unsigned(uint32_t(body_len)));
    c.put("\r\n\r\n", 4);
    *head_len = size_t(c.at - request);
    if (body_len > 0)
        c.put(body, body_len);
    *c.at = '\0';
    *text = request;
    *len = *head_len + body_len;
    return 0;
}

// The single-write form: the whole request in one text and one write.
int send_single(ssock_t *sock, const char *url, const http_url_t &u, const AuthInfo *auth,
                const char *method, const char *body, size_t body_len, request_progress *progress)
{
    char *request = nullptr;
    size_t head_len = 0, len = 0;
    if (int rc =
            single_text(url, u, auth, method, body, body_len, &request, &head_len, &len, progress);
        rc != 0)
        return rc;
    progress->stage = request_stage::writing;
    progress->why = quilan::detail::http_send(sock, request, ssize_t(len));
    if (progress->why.ok())
        progress->stage = request_stage::no_reply;
    quilan::detail::wipe_secret(request, head_len);
    mempool_free(mempool_default(), request);
    return progress->why.ok() ? kSent : QN_HTTP_ERR_SEND;
}

// The streamed form: the parts one by one, with the caller's headers, an
// optional continue expectation and an optional chunked body. kSent when
// the body went out, else the result to return (0 included; *why says why
// for QN_HTTP_ERR_SEND).
int send_streamed(ssock_t *sock, const char *url, const http_url_t &u, const AuthInfo *auth,
                  const char *method, const char *body, size_t body_len, strtab_t *headers,
                  io_result *why)
{
    using quilan::detail::http_send;
    using quilan::detail::http_sendf;
    auto sent = [why](io_result r) {
        *why = r;
        return r.ok();
    };
    if (!sent(http_sendf(sock, "%s /%s HTTP/1.1\r\n", method, u.hu_path)))
        return QN_HTTP_ERR_SEND;
    if (!sent(quilan::detail::http_send_auth(sock, auth)))
        return QN_HTTP_ERR_SEND;
    if (!sent(bracketed(url) ? http_sendf(sock, "Host: [%s]:%u\r\n", u.hu_host, unsigned(u.hu_port))
                             : http_sendf(sock, "Host: %s:%u\r\n", u.hu_host, unsigned(u.hu_port))))
        return QN_HTTP_ERR_SEND;
    size_t pos = 0;
    const char *v;
    while (const char *k = strtab_next_pair(headers, &pos, &v))
        if (!sent(http_sendf(sock, "%s: %s\r\n", k, v)))
            return QN_HTTP_ERR_SEND;
    const char *expect = caller_header(headers, "expect");
    const char *encoding = caller_header(headers, "transfer-encoding");
    bool want_continue =
        expect != nullptr && quilan::detail::text_equals_nocase(expect, "100-continue");
    bool chunked = encoding != nullptr && quilan::detail::text_equals_nocase(encoding, "chunked");
    if (!chunked && !sent(http_sendf(sock, "Content-Length: %u\r\n", unsigned(uint32_t(body_len)))))
        return QN_HTTP_ERR_SEND;
    if (!sent(http_send(sock, "\r\n", 2)))
        return QN_HTTP_ERR_SEND;
    if (want_continue) {
        int status = await_continue(sock, why);
        if (status != QN_HTTP_STATUS_CONTINUE)
            return status;
    }
    if (chunked && body_len > 0 && !sent(http_sendf(sock, "%zx\r\n", body_len)))
        return QN_HTTP_ERR_SEND;
    if (!sent(http_send(sock, body, ssize_t(body_len))))
        return QN_HTTP_ERR_SEND;
    if (chunked) {
        const char *tail = body_len > 0 ? "\r\n0\r\n\r\n" : "0\r\n\r\n";
        if (!sent(http_send(sock, tail, ssize_t(strlen(tail)))))
            return QN_HTTP_ERR_SEND;
    }
    return kSent;
}

// The connection as a chunk source: line pieces for the chunk's lines,
// reads for its data.
class socket_chunks final : public quilan::detail::chunk_source {
public:
    explicit socket_chunks(ssock_t *sock) : sock_(sock) {}
    io_result feed(quilan::detail::chunk_head_parser &p) override
    {
        return quilan::detail::ssock_feed(sock_, p);
    }
    io_result read(char *buf, size_t n, size_t *got) override
    {
        return quilan::detail::ssock_recv(sock_, buf, n, got);
    }

private:
    ssock_t *sock_;
};

// A parser fed through another that notes whether any byte reached it.
template <class Parser> struct noting_bytes {
    Parser &inner;
    bool any = false;

    size_t room() const { return inner.room(); }
    bool feed(const char *data, size_t n, size_t *used)
    {
        any = any || n > 0;
        return inner.feed(data, n, used);
    }
};

// Reads the reply head into *headers (may be null), noting in *progress
// whether any byte of it arrived and how it ended.
int strip_headers(ssock_t *sock, strtab_t **headers, request_progress *progress)
{
    quilan::detail::reply_head_parser head(headers != nullptr);
    noting_bytes<quilan::detail::reply_head_parser> noting{head};
    const io_result read = quilan::detail::ssock_feed(sock, noting);
    return quilan::detail::http_head_outcome(head, read, noting.any, headers, progress);
}

// Parses the URL of a request into *u and checks the texts that go into
// its head: 0, or the code to return (*progress says why; *u released).
int checked_url(const char *url, strtab_t *headers, http_url_t *u, request_progress *progress)
{
    int rc = http_parse_url(url, u);
    if (rc != 0) {
        progress->why = {rc == QN_HTTP_ERR_NO_MEMORY ? io_status::no_memory : io_status::invalid,
                         -rc};
        return rc;
    }
    if (!head_texts_safe(*u, headers)) {
        http_free_url(u);
        progress->why = {io_status::invalid, 0};
        return QN_HTTP_ERR_SEND;
    }
    return 0;
}

int method_request(ssock_t *sock, const char *url, const AuthInfo *auth_info, const char *method,
                   const char *post_data, size_t post_data_len, strtab_t *headers,
                   strtab_t **headers2, request_progress *progress)
{
    if (url == nullptr || method == nullptr) {
        progress->why = {io_status::invalid, EINVAL};
        return QN_HTTP_ERR_INVALID;
    }
    if (post_data == nullptr)
        post_data_len = 0;
    http_url_t u;
    if (int rc = checked_url(url, headers, &u, progress); rc != 0)
        return rc;
    if (text_has_crlf(method)) {
        http_free_url(&u);
        progress->why = {io_status::invalid, 0};
        return QN_HTTP_ERR_SEND;
    }
    const int rc = headers == nullptr ? send_single(sock, url, u, auth_info, method, post_data,
                                                    post_data_len, progress)
                                      : send_streamed(sock, url, u, auth_info, method, post_data,
                                                      post_data_len, headers, &progress->why);
    http_free_url(&u);
    if (rc != kSent)
        return rc;
    return strip_headers(sock, headers2, progress);
}

// The errno that the request operations and http_strip_headers leave for
// their caller: EBADMSG for a bad Content-Length, else the error number of
// a failed read or write.
int leave_errno(const request_progress &p, int code)
{
    if (p.bad_length)
        errno = EBADMSG;
    else if (!p.why.ok() && p.why.err != 0)
        errno = p.why.err;
    return code;
}

}  // namespace

namespace quilan::detail {

int http_head_outcome(reply_head_parser &head, const io_result &read, bool any, strtab_t **headers,
                      request_progress *progress)
{
    if (!read.ok())
        head.end_of_input();
    if (any)
        progress->stage = request_stage::replied;
    progress->bad_length = head.bad_length();
    progress->framing = head.framing();
    if (!read.ok())
        progress->why = read;
    else if (head.malformed())
        progress->why = {io_status::bad_reply, head.bad_length() ? EBADMSG : 0};
    else if (head.result() == QN_HTTP_ERR_NO_MEMORY)
        progress->why = {io_status::no_memory, ENOMEM};
    else
        progress->why = {};
    if (head.table_made() && headers != nullptr)
        *headers = head.take_table();
    return head.result();
}

int http_read_reply_head(ssock_t *sock, strtab_t **headers, request_progress *progress)
{
    return strip_headers(sock, headers, progress);
}

int http_post_text(const char *url, const AuthInfo *auth_info, const char *post_data,
                   size_t post_data_len, char **text, size_t *head_len, size_t *len,
                   request_progress *progress)
{
    *text = nullptr;
    if (url == nullptr || post_data == nullptr) {
        progress->why = {io_status::invalid, EINVAL};
        return QN_HTTP_ERR_INVALID;
    }
    http_url_t u;
    if (int rc = checked_url(url, nullptr, &u, progress); rc != 0)
        return rc;
    const int rc = single_text(url, u, auth_info, "POST", post_data, post_data_len, text, head_len,
                               len, progress);
    http_free_url(&u);
    return rc;
}

int http_post_tracked(ssock_t *sock, const char *url, const AuthInfo *auth_info,
                      const char *post_data, size_t post_data_len, strtab_t **headersp,
                      request_progress *progress)
{
    if (url == nullptr || post_data == nullptr) {
        progress->why = {io_status::invalid, EINVAL};
        return QN_HTTP_ERR_INVALID;
    }
    return method_request(sock, url, auth_info, "POST", post_data, post_data_len, nullptr, headersp,
                          progress);
}

}  // namespace quilan::detail

extern "C" {

int http_method_request(ssock_t *sock, const char *url, const AuthInfo *auth_info,
                        const char *method, const char *post_data, size_t post_data_len,
                        strtab_t *headers, strtab_t **headers2)
{
    request_progress progress;
    return leave_errno(progress, method_request(sock, url, auth_info, method, post_data,
                                                post_data_len, headers, headers2, &progress));
}

int http_post_request_ex(ssock_t *sock, const char *url, const AuthInfo *auth_info,
                         const char *post_data, size_t post_data_len, strtab_t *headers,
                         strtab_t **headersp)
{
    if (url == nullptr || post_data == nullptr)
        return QN_HTTP_ERR_INVALID;
    return http_method_request(sock, url, auth_info, "POST", post_data, post_data_len, headers,
                               headersp);
}

int http_post_request(ssock_t *sock, const char *url, const AuthInfo *auth_info,
                      const char *post_data, size_t post_data_len, strtab_t **headersp)
{
    return http_post_request_ex(sock, url, auth_info, post_data, post_data_len, nullptr, headersp);
}

int http_get_request(ssock_t *sock, const char *url, const AuthInfo *auth_info, strtab_t **headersp)
{
    if (url == nullptr)
        return QN_HTTP_ERR_INVALID;
    return http_method_request(sock, url, auth_info, "GET", nullptr, 0, nullptr, headersp);
}

int http_strip_headers(ssock_t *sock, strtab_t **headers)
{
    request_progress progress;
    return leave_errno(progress, strip_headers(sock, headers, &progress));
}

bool_t http_read_chunk(ssock_t *sock, char **pbuf, size_t *pread)
{
    socket_chunks src{sock};
    return quilan::detail::read_chunk(src, pbuf, pread);
}

bool_t http_close(ssock_t *sock)
{
    ssock_delete(sock);
    return 1;
}

}  // extern "C"
