/* Internals of the API client: the connection handle's fields, the process
 * state, the request document builder and the two invocation paths. */
#ifndef QUILAN_CLIENT_INTERNAL_H
#define QUILAN_CLIENT_INTERNAL_H

#include <stdarg.h>
#include <stdint.h>
#include "quilan/client.h"
#include "quilan/errors.h"

namespace quilan::detail {
struct tls_client;
}

struct qn_server {
    char *host;       /* owned, never null */
    int look_up_host; /* session transport may resolve names */
    int major;
    int minor;
    qn_style_t style;
    qn_debug_style_t debugstyle;
    char *username;        /* owned or null */
    char *password;        /* owned or null */
    const char *urlformat; /* one of the constant URL formats */
    qn_server_transport_t transport;
    tqd_setopt_t *transportarg; /* owned copy or null */
    int port;
    char *ns; /* owned, never null; "" for no prefix */
    qn_server_type_t servertype;
    int timeout;          /* seconds, 0 for none */
    ssock_t *sock;        /* cached connection or null */
    char *kelmar;         /* owned or null; kelmar or pelorin name */
    char *raw_xml_output; /* owned or null */
    char *caller_app_name;
    char *caller_intent;
    char *originator_id;
    char *target_cluster_uuid;
    char *target_pelorin_name;
    bool_t keep_alive;
    uint64_t last_time_used;   /* ms of the client clock; 0 when none */
    uint64_t kept_until;       /* ms of the client clock after which the server
                                * no longer keeps sock (Keep-Alive timeout);
                                * 0 when it named none */
    cert_auth_info *cert_info; /* owned or null */
    bool_t use_sslv3;
    int call_deadline_ms; /* whole call; 0 for none */
    long max_reply_size;  /* reply body bytes; 0 for none */
    int max_attributes;   /* attributes of a reply's start tag; 0: the default */
    /* The TLS context of the handle's TLS connections (a reference, or
     * null): rebuilt when the TLS settings change, with the session of the
     * last connection (platform/tls_context.h). */
    quilan::detail::tls_client *tls;
    qn_kind_t last_kind; /* of the last invocation; QN_KIND_PASSED before one */
    bool_t in_multi;     /* in a running call of a non-blocking engine */
};

QN_BEGIN_DECLS

/* ---- Process-wide state (lifecycle.cpp) -------------------------------- */

/* The platform text while started, else null. */
const char *qn_client_platform(void);

/* ---- Handle helpers (handle.cpp) ---------------------------------------- */

/* A new zero-filled TLS settings record borrowing the handle's host: 1, or
 * 0 with ENOMEM (cert_info stays null). */
int qn_server_init_cert_info(qn_server_t *s);
/* Releases the record and everything it owns; no record: nothing. */
void qn_server_free_cert_info(qn_server_t *s);
/* Closes a cached connection of either kind and forgets it. */
void qn_server_drop_connection(qn_server_t *s);
/* Drops the handle's TLS context and a kept HTTPS connection (keep-alive)
 * so that changed TLS settings apply to the next call, their files read
 * again; a plain HTTP or session connection stays. */
void qn_server_drop_kept_https(qn_server_t *s);

/* URL formats of a server type: bracketed and unbracketed. */
const char *qn_server_urlformat(qn_server_type_t type, bool_t bracketed);

/* ---- Request document (request.cpp) ------------------------------------ */

typedef enum qn_request_column {
    QN_REQUEST_HTTP = 0,
    QN_REQUEST_QLP = 1
} qn_request_column_t;

/* The request being sent: its root (the caller's root or a wrapper) and the
 * document text. */
typedef struct qn_request {
    qn_elem_t *request; /* the caller's element */
    qn_elem_t *wrapper; /* the wrapper made for it, or null */
    char *doc;          /* the document (default pool), or null */
    size_t doc_len;
    size_t doc_cap; /* bytes allocated for doc: the body's length + 256 */
} qn_request_t;

/* Wraps i (unless it is a root named "quilan"), sets the client's attributes
 * of the column's path, escaped, and writes the document. Returns 0, or -1
 * when the wrapper, an attribute or the body could not be made and -2 when
 * the document text could not be allocated (req->doc null in both). Call
 * qn_request_finish afterwards in every case. */
int qn_request_build(qn_server_t *s, qn_elem_t *i, qn_request_column_t column, qn_request_t *req);
/* Gives the caller's element back (detached from a wrapper) and releases the
 * wrapper and the document. */
void qn_request_finish(qn_request_t *req);

/* All three texts of the handle that go into a header line. */
bool_t qn_server_header_texts_safe(const qn_server_t *s);

/* qn_server_invoke with the pairs as a variable argument list. */
qn_elem_t *qn_server_invoke_va(qn_server_t *s, const char *api, va_list ap);
/* The two invocation paths (transport.h). */
qn_elem_t *qn_server_invoke_elem_http(qn_server_t *s, qn_elem_t *i);
qn_elem_t *qn_server_invoke_elem_qlp(qn_server_t *s, qn_elem_t *i);

/* Reason of a call refused because the user name, password or host holds a
 * line break (which would forge header lines); error number 13001. The
 * prefix is that of the path ("HTTP POST" or "QLP"). */
#define QN_REASON_LINE_BREAK_SUFFIX                                                                \
    " - User name, password or host holds a line break; request not sent."

/* ---- Reply interpretation (reply.cpp) ---------------------------------- */

/* qn_vorn_get_result that also gives the kind of its outcome: passed, api
 * when the server's results (or one of several) failed, bad_reply for a
 * reply without its root or results. */
qn_elem_t *qn_take_result(qn_elem_stack_t *stack, qn_kind_t *kind);

/* The reason text of an HTTP status or session code as qn_error_string
 * gives it, with err standing for errno (which it reads for status 500). */
void qn_error_text(ssize_t code, qn_server_transport_t transport_type, int extra_int_value, int err,
                   char *buff, int buffsz);

/* Prefix of the reason texts of a transport. */
typedef struct qn_transport_prefix {
    const char *name;
} qn_transport_prefix_t;

/* Indexed by qn_server_transport_t: "HTTP POST", "HTTP POST", "QLP",
 * "QLP-S". */
extern const qn_transport_prefix_t qn_transport_prefix_map[4];

/* ---- Session transport (transport_qlp.cpp) ----------------------------- */

ssize_t qn_qlp_process_reply_headers(ssock_t *sock, int *reply_content_lenP);
bool_t qn_qlp_get_line(ssock_t *sock, char *line, int len);

/* Sets qn_xml_debug from XMLDEBUG (atomically) and reports it. */
bool_t qn_client_xml_debug_from_env(void);

QN_END_DECLS

namespace quilan::detail {

/* Milliseconds of the client clock (the support library's microsecond clock
 * / 1000), unless a test clock is set. */
uint64_t client_now_ms();
/* Test seam: a function that replaces the clock; null restores it. */
using client_clock_fn = uint64_t (*)();
void client_set_clock(client_clock_fn fn);

}  // namespace quilan::detail

#endif
