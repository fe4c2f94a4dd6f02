/* Small HTTP/1.1 client: URL parsing, connection opening (plain or TLS,
 * IPv4 or IPv6, optionally from a reserved local port), requests with Basic
 * authentication, reply heads and chunked bodies.
 *
 * Failures come back as negative numbers: a negated errno value (-22
 * EINVAL, -12 ENOMEM, ...), the resolver's own code, or -1 when no reserved
 * port could be bound. The request operations return the HTTP status, or
 * 500 when the request could not be written or the reply head not read. */
#ifndef QUILAN_HTTP_H
#define QUILAN_HTTP_H

#include <stddef.h>
#include <stdint.h>
#include "quilan/platform.h"
#include "quilan/socket.h"
#include "quilan/tls.h"

QN_BEGIN_DECLS

/* Failure codes of the HTTP client (negated errno values are given here by
 * their Linux numbers, which the interface fixes). */
enum {
    QN_HTTP_ERR_NO_RESERVED_PORT = -1, /* no reserved local port could be bound */
    QN_HTTP_ERR_NO_MEMORY = -12,       /* -ENOMEM */
    QN_HTTP_ERR_INVALID = -22,         /* -EINVAL: a null argument or an unknown scheme */
    /* The request operations: the request not written, the Authorization
     * header not built or the reply head not read (a server's own 500
     * comes back the same). */
    QN_HTTP_ERR_SEND = 500
};

/* The reply statuses that the library acts on. */
enum {
    QN_HTTP_STATUS_CONTINUE = 100,     /* interim: an expecting request may send its body */
    QN_HTTP_STATUS_OK = 200,           /* success: header lines read, the body follows */
    QN_HTTP_STATUS_UNAUTHORIZED = 401, /* the credentials were refused */
    QN_HTTP_STATUS_NOT_FOUND = 404,    /* appliance runs with a time budget: a version error */
    QN_HTTP_STATUS_PROXY_AUTH_REQUIRED = 407 /* a proxy refused the credentials */
};

/* URL schemes, recognised by prefix without regard to case. */
typedef enum http_type {
    HTTP_TYPE_INVALID = 0,      /* none of the schemes below */
    HTTP_TYPE_PLAIN_IPV6 = 1,   /* "http://[" */
    HTTP_TYPE_SSL_IPV6 = 2,     /* "https://[" */
    HTTP_TYPE_PLAIN_NATIVE = 3, /* "http://" */
    HTTP_TYPE_SSL_NATIVE = 4,   /* "https://" */
    HTTP_TYPE_MAX = 5           /* one past the last scheme */
} http_type_t;

/* A parsed URL. Every text field points into hu_url_copy (or at a static
 * empty text) and is valid until http_free_url. */
typedef struct http_url {
    char *hu_url_copy;       /* owned copy of the URL, cut in place */
    const char *hu_host;     /* host; an IPv6 literal without brackets */
    uint16_t hu_port;        /* given port, else 80 or 443 */
    const char *hu_path;     /* path without its leading "/", query included; "" if none */
    const char *hu_username; /* user information before ":", or null */
    const char *hu_password; /* user information after ":", or null */
    bool_t hu_is_ssl;        /* an "https" scheme */
} http_url_t;

/* Credentials for HTTP Basic authentication. Texts are owned, from the
 * default pool (release with mempool_free), or null. `domain` is unused. */
typedef struct AuthInfo {
    char *username; /* user name, or null for none */
    char *password; /* password, or null for none */
    char *domain;   /* unused */
} AuthInfo;

/* ---- URLs and trace level --------------------------------------------- */

/* Sets the process-wide trace level and returns the previous one. At 1 and
 * above every byte written to a connection (Authorization values masked),
 * every reply status line and every stored reply header line is echoed to
 * standard output, and so are the session protocol's requests (user and
 * password masked) and reply head lines; at 2 and above each opened host is
 * printed too. */
QN_EXPORT int http_set_snoop(int level);

/* Switches the process-wide debug log of the HTTP layer on (nonzero) or off
 * and returns the previous setting; off at load. When on, failed host
 * look-ups, writes and line reads are also logged at priority 7. */
QN_EXPORT int http_set_debug(int on);

/* Fills *purl from url. 0; -22 for a null argument or an unknown scheme;
 * -12 when the copy cannot be made. Release with http_free_url. */
QN_EXPORT int http_parse_url(const char *url, http_url_t *purl);
/* Releases the URL copy; null is ignored. */
QN_EXPORT void http_free_url(http_url_t *purl);

/* ---- Opening connections -------------------------------------------- */
/* All return 0 with the new connection stored through socketP, or a
 * failure code with nothing stored. A time-out is in seconds and bounds
 * the connect and every later read and write; 0 means none. `reserved`
 * binds a local port below 1024 first (needs the privilege; -1 when no
 * port can be bound). With TLS, cert_info (may be null) gives the client
 * certificate (presented only when need_client_auth is set), the trusted
 * CAs and the checks; after a failed handshake its err_info may hold an
 * allocated text saying why, which the caller releases. use_sslv3 allows
 * the oldest protocol version the TLS library permits (there is no SSLv3
 * any more).
 *
 * The host may be a name or a literal address of either family (in a URL
 * an IPv6 literal stands in brackets). Every address of the host is tried
 * in turn, IPv6 and IPv4 in the resolver's order; "localhost" is ::1, then
 * 127.0.0.1, whatever the resolver says. The time-out bounds the whole
 * sequence: each TCP connect gets an equal share of the time left (the
 * last one all of it), so an address that never answers leaves time for
 * the next, and one that refuses at once passes its share on; the TLS
 * handshake runs in what is left. A TLS failure after a TCP connect ends
 * the sequence. A failed sequence returns the code of its last attempt.
 *
 * TLS connections opened here share process-wide TLS contexts, one per set
 * of TLS settings: the certificate files of a set are read by its first
 * connection only, and no session is resumed. */

/* A plain connection to host and port: no time-out, no reserved port. */
QN_EXPORT int http_open_socket(const char *host, uint16_t port, ssock_t **socketP);
/* As http_open_socket, plain or TLS by conn_type (TLS without a settings
 * record: no client certificate, the server not verified). */
QN_EXPORT int http_open_socket_ex(const char *host, uint16_t port, ssock_t **socketP,
                                  ssock_type_t conn_type);
/* As http_open_socket, from a reserved local port when reserved is set. */
QN_EXPORT int http_open_socket_reserved(const char *host, uint16_t port, ssock_t **socketP,
                                        bool_t reserved);

/* Opening by URL: the URL gives host and port (default 80 or 443) and any
 * user information, whose copies go to *authInfoP (cleared first; left
 * cleared on failure). Except in http_open_url_socket_reserved and
 * http_open_url_socket, which choose TLS from the scheme, the connection
 * type is the caller's. */
QN_EXPORT int http_open_url_socket(const char *url, ssock_t **socketP, AuthInfo *authInfoP);
/* As http_open_url_socket, from a reserved local port when reserved is set. */
QN_EXPORT int http_open_url_socket_reserved(const char *url, ssock_t **socketP, AuthInfo *authInfoP,
                                            bool_t reserved);
/* As http_open_url_socket_reserved with the connection type conn_type;
 * no time-out, TLS without a settings record. */
QN_EXPORT int http_open_url_socket_reserved_ex(const char *url, ssock_t **socketP,
                                               AuthInfo *authInfoP, bool_t reserved,
                                               ssock_type_t conn_type);
/* As http_open_url_socket_reserved_ex with a time-out in seconds. */
QN_EXPORT int http_open_url_socket_reserved_ex_wt(const char *url, ssock_t **socketP,
                                                  AuthInfo *authInfoP, bool_t reserved,
                                                  ssock_type_t conn_type, int timeout);
/* As http_open_url_socket_reserved_ex_wt with the TLS settings record
 * cert_info and the use_sslv3 switch; the shorter forms pass no record and
 * allow the oldest protocol version. */
QN_EXPORT int http_open_url_socket_reserved_ex_wt_wcert(const char *url, ssock_t **socketP,
                                                        AuthInfo *authInfoP, bool_t reserved,
                                                        ssock_type_t conn_type, int timeout,
                                                        cert_auth_info *cert_info,
                                                        bool_t use_sslv3);

/* ---- Requests and replies ------------------------------------------- */
/* The request operations write one request on an open connection and read
 * the reply head. They return the HTTP status (200: the header table, if
 * requested through headersp, is filled and the body waits on the
 * connection; another status: nothing after the status line was read and
 * no table is made), 500 when the request could not be written, the
 * Authorization header not built or the reply head not read (errno then
 * holds the error number of the write or read that failed, when one did),
 * -12 when memory ran out, -22 for a null url/post_data or an unknown
 * scheme. The
 * URL serves only for the request line and the Host header. A reply header
 * table belongs to the caller (strtab_delete); its names compare without
 * regard to case. The URL's host and path and the caller's header names
 * and values must not hold CR or LF (refused with 500 before anything is
 * written); credentials travel Base64-encoded. */

/* POST with Content-Length, written in one piece; exactly post_data_len
 * body bytes are sent. */
QN_EXPORT int http_post_request(ssock_t *sock, const char *url, const AuthInfo *auth_info,
                                const char *post_data, size_t post_data_len, strtab_t **headersp);
/* POST with extra request headers (may be null: then as http_post_request).
 * With headers the request is streamed; an "expect: 100-continue" entry
 * waits for the interim status (other interim replies before it are
 * skipped; a final status is returned without sending the body; 0 when it
 * holds no number), and "transfer-encoding: chunked"
 * sends the body as one chunk without Content-Length. Header names are
 * matched without regard to case. */
QN_EXPORT int http_post_request_ex(ssock_t *sock, const char *url, const AuthInfo *auth_info,
                                   const char *post_data, size_t post_data_len, strtab_t *headers,
                                   strtab_t **headersp);
/* GET with Content-Length 0 and no body. */
QN_EXPORT int http_get_request(ssock_t *sock, const char *url, const AuthInfo *auth_info,
                               strtab_t **headersp);

/* Reads a reply head: one empty line before the status line is tolerated,
 * and interim replies (every 1xx status but 101) before the final status
 * line are skipped with their header lines. Returns the final status; for
 * 200 also reads the header lines into a new table stored through headers
 * (may be null: lines are dropped). 500 when a line cannot be read or is
 * too long (1023 bytes at most before its line feed) or the status line
 * holds no number; 500 with errno EBADMSG when a Content-Length value is
 * not a number or two of them differ (a repeated equal value, also as a
 * comma list, is fine); -12 when the table cannot be made. */
QN_EXPORT int http_strip_headers(ssock_t *sock, strtab_t **headers);

/* Reads one chunk of a chunked body. True with *pbuf holding the data plus
 * its CR LF (default pool, zero-filled, released by the caller with
 * mempool_free) and *pread the data length; true with *pbuf null and
 * *pread 0 at the last chunk (its trailer is consumed). False on a read
 * failure, a bad size line, a size too large or a bad terminator. */
QN_EXPORT bool_t http_read_chunk(ssock_t *sock, char **pbuf, size_t *pread);

/* Closes the connection and releases the handle; always true. */
QN_EXPORT bool_t http_close(ssock_t *sock);

QN_END_DECLS

#endif
