/* The two invocation transports of the API client, as the invoke dispatch
 * calls them: HTTP/HTTPS (transport_http.cpp) and the session protocol
 * QLP / QLP-S (transport_qlp.cpp). Internal to the client.
 *
 * Both entry points build the request document themselves (qn_request_build),
 * give the request back (qn_request_finish) and return a new result tree that
 * the caller owns: the `results` element, or the reply root for a request
 * with several API elements. Every failure after the argument check is a
 * failed `results` element; only a null handle or element gives null with
 * errno EINVAL. */
#ifndef QUILAN_CLIENT_TRANSPORT_H
#define QUILAN_CLIENT_TRANSPORT_H

#include "client/client_internal.h"
#include "platform/io_status.h"
#include "quilan/http.h"

QN_BEGIN_DECLS

/* Posts the request over HTTP or HTTPS (the handle's transport), reusing a
 * connection kept alive in the handle when it is younger than
 * QN_KEEP_ALIVE_WINDOW_MS since its last use and than the server's own
 * Keep-Alive timeout, and when the check of the idle connection finds it
 * open and quiet. A reused connection that died before any reply byte
 * gets the request once more on a new connection. */
qn_elem_t *qn_server_invoke_elem_http(qn_server_t *s, qn_elem_t *i);

/* Sends the request over the session protocol on a new connection, which
 * is closed again before the call returns. */
qn_elem_t *qn_server_invoke_elem_qlp(qn_server_t *s, qn_elem_t *i);

/* qn_qlp_socket_open that applies a TLS settings record (may be null) to
 * a QLP-S connection, on the handle's TLS context slot tls (or null): with
 * server verification on, a server that fails the checks is refused before
 * the session header (and its password) is sent. The connection starts
 * with the call's deadline (deadline_us, 0: none). *why says why it
 * failed: invalid (no out pointer, a name while look-ups are off),
 * resolve, or as connect_any (platform/ssock_connect.h). */
int qn_qlp_socket_open_cert(const char *host, int look_up_host,
                            qn_server_transport_t transport_type, int port, int timeout,
                            int64_t deadline_us, cert_auth_info *cert,
                            quilan::detail::tls_client **tls, ssock_t **new_socketP,
                            quilan::detail::io_result *why);

/* The socket client's connection type of a transport: plain for HTTP and
 * QLP, TLS for HTTPS and QLP-S (an unknown value gives plain). */
ssock_type_t qn_server_transport_conn_type(qn_server_transport_t transport);

/* For the QN_PRINT_DONT_PARSE debug style: prints the request document
 * under "INPUT:" to standard output; otherwise nothing. */
void qn_transport_print_input(const qn_server_t *s, const qn_request_t *req);

/* Length of the session request header for these credentials (null ones go
 * out empty) and payload length, or -1 when it would not fit the header
 * buffer of QN_QLP_HEADER_BUF_SIZE bytes (terminator included). */
int qn_qlp_header_length(const char *usernameP, const char *userpassP, size_t payload_len);

QN_END_DECLS

namespace quilan::detail {

/* qn_qlp_process_reply_headers and qn_qlp_send_request with errno left
 * alone and *why telling how the exchange ended: ok once the reply head
 * was read to its end or to a line that decides it (the result then says
 * whether that line was good), invalid or no_memory for a request that was
 * not sent, else the failed write or read (end: the stream ended). */
ssize_t qlp_read_reply_head(ssock_t *sock, int *reply_content_lenP, io_result *why);
ssize_t qlp_send_request(ssock_t *sock, const char *usernameP, const char *userpassP,
                         const char *payload, size_t payload_len, int *reply_content_lenP,
                         io_result *why);

/* The request that qlp_send_request writes, for a caller that writes it
 * itself: 0 with the text in *text (default pool; its head_len first bytes
 * hold the password: wipe them before releasing it), else the session code
 * (*why says why). Whether sent bytes of it are all of it, and the code of
 * a write that stopped after sent bytes. */
ssize_t qlp_request_text(const char *usernameP, const char *userpassP, const char *payload,
                         size_t payload_len, char **text, size_t *head_len, io_result *why);
bool qlp_sent(size_t head_len, size_t payload_len, size_t sent);
ssize_t qlp_send_failed(size_t head_len, size_t sent);

/* The bounds of one call, from the handle's settings: the call deadline,
 * given at once to the handle's kept connection (a call without a deadline
 * clears it there) and by the call to every connection it opens
 * (deadline_us), and the largest reply size. */
class call_bounds {
public:
    explicit call_bounds(const qn_server_t *s);
    call_bounds(const call_bounds &) = delete;
    call_bounds &operator=(const call_bounds &) = delete;

    /* Whether the call has a deadline and it has passed. */
    bool expired() const;
    /* The deadline as a point of util_microseconds(); 0: none. */
    int64_t deadline_us() const { return deadline_us_; }
    long max_reply() const { return max_reply_; }
    /* "<prefix> - Call deadline of N ms passed." and "<prefix> - Reply
     * larger than N bytes." into buf. */
    void deadline_reason(char *buf, size_t size, const char *prefix) const;
    void size_reason(char *buf, size_t size, const char *prefix) const;

private:
    int deadline_ms_;
    long max_reply_;
    int64_t deadline_us_;
};

}  // namespace quilan::detail

/* A kept HTTP(S) connection older than this since its last use is dropped
 * instead of reused. */
#define QN_KEEP_ALIVE_WINDOW_MS 25000u

/* Size of the session request header buffer: the header holds at most one
 * byte less. */
#define QN_QLP_HEADER_BUF_SIZE 128

#endif
