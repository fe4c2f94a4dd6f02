/* Internal operations of the HTTP client, shared between its files and
 * callable by other layers of the library. */
#ifndef QUILAN_HTTP_INTERNAL_H
#define QUILAN_HTTP_INTERNAL_H

#include <stdarg.h>
#include <sys/types.h>
#include "platform/io_status.h"
#include "quilan/http.h"

QN_BEGIN_DECLS

/* The URL scheme prefixes and their lengths, in the order they are tried. */
extern const char http_scheme_ipv6[];
extern const char https_scheme_ipv6[];
extern const char http_scheme_native[];
extern const char https_scheme_native[];
extern const int http_scheme_ipv6_len;
extern const int https_scheme_ipv6_len;
extern const int http_scheme_native_len;
extern const int https_scheme_native_len;

/* The trace level set by http_set_snoop. */
int http_snoop_level(void);

/* The debug switch set by http_set_debug. */
int http_debug_enabled(void);

/* The scheme of url; HTTP_TYPE_INVALID for a null or empty URL or an
 * unknown prefix. */
http_type_t http_get_scheme(const char *url);

/* Opening by host; see http.h for the codes. */
int http_open_socket_reserved_ex_wt_wcert(const char *host, uint16_t port, ssock_t **socketP,
                                          bool_t reserved, ssock_type_t conn_type, int timeout,
                                          cert_auth_info *cert_info, bool_t use_sslv3);
int http_open_socket_reserved_ex_wt(const char *host, uint16_t port, ssock_t **socketP,
                                    bool_t reserved, ssock_type_t conn_type, int timeout);
int http_open_socket_reserved_ex(const char *host, uint16_t port, ssock_t **socketP,
                                 bool_t reserved, ssock_type_t conn_type);

/* The common body of the request operations. */
int http_method_request(ssock_t *sock, const char *url, const AuthInfo *auth_info,
                        const char *method, const char *post_data, size_t post_data_len,
                        strtab_t *headers, strtab_t **headers2);

/* Low-level writing and reading. */
bool_t http_write(ssock_t *sock, const char *bytes, ssize_t len);
bool_t http_print(ssock_t *sock, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* One line into line (at most len bytes with its line feed); CR LF or LF
 * ends it and is cut off. */
bool_t http_getline(ssock_t *sock, char *line, int len);
/* Writes the Authorization header of auth (nothing without a user name). */
bool_t http_write_auth(ssock_t *sock, const AuthInfo *auth);
/* The same header line as a new text (default pool) through *header, or
 * null without a user name. */
bool_t http_get_auth(const AuthInfo *auth, char **header);
/* The base64 of "user:password" of auth (its user name set) as a new text
 * (default pool; release with http_release_secret), or null (logged). */
char *http_basic_credentials(const AuthInfo *auth);

/* Wipes a text that held credentials and releases it; null is ignored. */
void http_release_secret(char *text);

/* The size of the line buffers of the reply reader. */
enum {
    HTTP_LINE_MAX = 1024
};

QN_END_DECLS

namespace quilan::detail {

struct tls_client;

/* How the openers below connect: as the arguments of the same names of
 * http_open_socket_reserved_ex_wt_wcert; deadline_us, a call's deadline
 * that the connection starts with (connect_plan, platform/ssock_connect.h);
 * and tls, a connection handle's TLS context slot (platform/tls_context.h)
 * or null. */
struct open_options {
    bool_t reserved = 0;
    ssock_type_t conn_type = SSOCK_TYPE_PLAIN;
    int timeout = 0;
    int64_t deadline_us = 0;
    cert_auth_info *cert = nullptr;
    bool_t use_sslv3 = 0;
    tls_client **tls = nullptr;
};

/* The low-level writes and the line read above with their outcome as a
 * status (platform/ssock.h), errno untouched: a text that cannot be
 * formatted or an Authorization header that cannot be built is no_memory,
 * a line too long bad_reply. The C forms answer r.ok(). */
io_result http_send(ssock_t *sock, const char *bytes, ssize_t len);
io_result http_vsendf(ssock_t *sock, const char *fmt, va_list ap);
io_result http_sendf(ssock_t *sock, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
io_result http_read_line(ssock_t *sock, char *line, int len);
io_result http_send_auth(ssock_t *sock, const AuthInfo *auth);

/* Opening by host: the host's addresses (IPv6 and IPv4, "localhost" both
 * loopbacks) in turn, the time-out bounding the whole sequence. Codes as
 * in http.h; *why (when given) says why it failed: invalid, no_memory,
 * resolve, or as connect_any (platform/ssock_connect.h). */
int http_open_host(const char *host, uint16_t port, ssock_t **socketP, const open_options &o,
                   io_result *why = nullptr);
/* Opening by URL, the credentials of the URL into *authInfoP. */
int http_open_url(const char *url, ssock_t **socketP, AuthInfo *authInfoP, const open_options &o,
                  io_result *why = nullptr);

}  // namespace quilan::detail

#endif
