/* API error numbers: the values that the library itself writes into the
 * "errno" attribute of a failed "results" element, on the client and on the
 * server side. Numbers set by a server's handlers or its capability checker
 * pass through unchanged. The values are part of the interface and never
 * change. The transport codes that the client turns into these numbers are
 * qn_qlp_err_t (quilan/client.h) and the HTTP client's results
 * (quilan/http.h).
 *
 * Beside its error number and reason, every outcome of a call has a kind
 * (qn_kind_t): what happened, told apart also where the numbers coincide
 * (a host that does not resolve and a read that timed out both give 13011
 * over HTTP). qn_server_get_last_kind (quilan/client.h) gives the kind of
 * a handle's last call, jv_api_last_kind (quilan/appliance.h) that of the
 * thread's last appliance command, and the appliance's multi-host results
 * carry one per host.
 *
 * What comes with each kind: the error number and reason of the failed
 * result over HTTP and HTTPS, over QLP and QLP-S (which share their texts),
 * and the appliance client's code. N stands for a number, ... for a text.
 *
 *   passed           the passed result; also the debug styles: HTTP 13001
 *                    "debugging bypassed xml parsing", QLP 13057 "QLP - Call
 *                    succeeded, but reply was consumed by debugging code";
 *                    appliance JV_API_SUCCESS
 *   api              the server's own errno and reason; appliance -1 (the
 *                    record's reason through errors)
 *   resolve          HTTP 13011 "unknown address format."; QLP 13055
 *                    "QLP - Can't connect to host (2)"; appliance
 *                    JV_API_TRANSPORT_ERROR
 *   connect          HTTP the errno, "Can't connect to host (err=N)." (111
 *                    refused, 113 unreachable, 24 no socket, ...), or 1 "No
 *                    permission to use 'hostsequiv' authentication, must be
 *                    root."; QLP 13055 "QLP - Can't connect to host (N)";
 *                    appliance JV_API_TRANSPORT_ERROR (detail "no socket:
 *                    ..." when none could be made)
 *   connection-lost  HTTP 13011 "HTTP POST - Unable to send the API
 *                    request(err=N)." (the request or the reply head), N
 *                    "Could not read API response (err=N)." (the body), 13001
 *                    "Parsing error in results: ..." or 13011 "No ... in
 *                    response" (the body ended early); QLP 13011 "QLP - Can't
 *                    write request headers" or "... payload", 13057 "QLP -
 *                    Can't read reply header (line N)", and 13001 or 13011
 *                    as HTTP for the body; appliance JV_API_TRANSPORT_ERROR,
 *                    JV_API_VERSION_ERROR (runs with a time budget) or
 *                    JV_API_PARSE_ERROR (the body)
 *   timed-out        HTTP 60 "HTTP POST - Call deadline of N ms passed.",
 *                    13011 "HTTP POST - Timed out" (the reply head), 60
 *                    "Timeout. Could not read API response." (the body), 110
 *                    "Can't connect to host (err=110)." or 110 "TLS handshake
 *                    failed: timed out..."; QLP 60 "QLP - Call deadline of N
 *                    ms passed.", 13055 "QLP - Can't connect to host (110)"
 *                    or with the handshake's text, 13057 (the head), 13001
 *                    (the body); appliance JV_API_TIMEOUT_ERROR, or as for
 *                    connection-lost when a time budget's wait ran out
 *   tls              HTTPS the errno (71 for a handshake, 22 for a file that
 *                    does not load) and the TLS text ("TLS handshake failed:
 *                    ...", "cannot load CA certificates from ..."); QLP-S
 *                    13055 and the same text; appliance
 *                    JV_API_TRANSPORT_ERROR (jv_api_last_tls_error: the text)
 *   certificate      as tls, the text ending "; certificate verification:
 *                    ..." (71; QLP-S 13055)
 *   auth             HTTP 13002 "HTTP POST - Authorization failed" or "HTTP
 *                    POST - Proxy authentication required"; QLP 13002 "QLP -
 *                    Authorization failed"; appliance JV_API_AUTH_ERROR (407:
 *                    JV_API_TRANSPORT_ERROR)
 *   bad-reply        HTTP 13011 "HTTP POST - URL not found" and the other
 *                    status texts, "HTTP POST - failed, status code = N",
 *                    "HTTP POST - Unable to send the API request(err=N)." (a
 *                    malformed head, or status 500), "HTTP POST - Bad reply:
 *                    invalid or conflicting Content-Length.", 13001 "Parsing
 *                    error in results: ...", 13011 "No quilan element in
 *                    response" or "No results element in response"; QLP
 *                    13011 "QLP - Can't decode the embedded ...", "QLP -
 *                    Server unexpectedly dropped the connection for this
 *                    request", the status texts, 13057 "QLP - Can't read
 *                    reply header (line N)" (a line too long, a third line
 *                    not empty), and 13001 or 13011 as HTTP; appliance
 *                    JV_API_TRANSPORT_ERROR, JV_API_VERSION_ERROR or
 *                    JV_API_PARSE_ERROR
 *   too-large        HTTP 27 "HTTP POST - Reply larger than N bytes."; QLP 27
 *                    "QLP - Reply larger than N bytes."; appliance
 *                    JV_API_TRANSPORT_ERROR (detail "reply larger than N
 *                    bytes")
 *   no-memory        HTTP 12 "Unable to allocate memory..." or "Could not
 *                    read API response (err=12).", 13001 without a reason
 *                    (the request document); QLP 13922 "QLP - ... can't
 *                    allocate ...", 13011 "QLP - Can't encode request";
 *                    appliance JV_API_ERROR, or JV_API_TRANSPORT_ERROR
 *                    (detail "no worker thread: ...")
 *   invalid          13001 "HTTP POST - User name, password or host holds a
 *                    line break; request not sent." (QLP alike), 13001 "QLP -
 *                    User name and password too long for the session header;
 *                    request not sent.", 13011 "No RPC support on UNIX",
 *                    13002 "Unrecognized server authentication style", QLP
 *                    13055 "QLP - Can't connect to host (2)" for a name while
 *                    host look-ups are off; appliance JV_API_ERROR */
#ifndef QUILAN_ERRORS_H
#define QUILAN_ERRORS_H

#include "quilan/export.h"

QN_BEGIN_DECLS

/* The error numbers, by name. */
typedef enum qn_api_err {
    /* Local numbers of the HTTP path and of the schema check. */
    QN_API_ERR_NO_RESERVED_PORT = 1, /* no reserved local port for host equivalence */
    QN_API_ERR_NO_MEMORY = 12,       /* memory ran out on the HTTP path */
    QN_API_ERR_INVALID = 22,         /* server: the schema check found an extra element */
    QN_API_ERR_TOO_LARGE = 27,       /* reply over the handle's largest reply size; 27
                                      * whatever EFBIG is */
    QN_API_ERR_TIMED_OUT = 60,       /* no reply within the time-out; 60 whatever ETIMEDOUT is */

    QN_API_ERR_GENERAL = 13001,        /* request not built, reply not parsed or bypassed;
                                      * server: no usable request */
    QN_API_ERR_AUTH = 13002,           /* HTTP 401 or 407, or an unknown authentication style */
    QN_API_ERR_SCHEMA = 13006,         /* server: inputs or outputs do not match the schema */
    QN_API_ERR_VERSION = 13010,        /* server: the requested version cannot be served */
    QN_API_ERR_TRANSPORT = 13011,      /* unresolved host, reply without its root or results,
                                      * the RPC style, other transport codes */
    QN_API_ERR_QLP_CONNECT = 13055,    /* the session transport could not connect */
    QN_API_ERR_QLP_REPLY_HEAD = 13057, /* session reply head unread, or consumed by debugging */
    QN_API_ERR_INTERNAL = 13114,       /* server: internal error of the framework */
    QN_API_ERR_QLP_NO_MEMORY = 13922   /* the session transport could not allocate a buffer */
} qn_api_err_t;

/* The kind of a call's outcome, beside its errno and reason (which stay
 * as they are). */
typedef enum qn_kind {
    QN_KIND_PASSED = 0,          /* the call passed */
    QN_KIND_API = 1,             /* the server answered with a failed result */
    QN_KIND_RESOLVE = 2,         /* the host name could not be resolved */
    QN_KIND_CONNECT = 3,         /* no address took the connection (refused, unreachable,
                                  * no reserved local port, no socket) */
    QN_KIND_CONNECTION_LOST = 4, /* the connection failed while sending or receiving
                                  * (reset, closed before the reply was whole) */
    QN_KIND_TIMED_OUT = 5,       /* the time-out of a wait or the call deadline passed */
    QN_KIND_TLS = 6,             /* TLS set-up or handshake failed (not the certificate check) */
    QN_KIND_CERTIFICATE = 7,     /* the server's certificate did not verify or name the host */
    QN_KIND_AUTH = 8,            /* the server refused the credentials (HTTP 401 or 407) */
    QN_KIND_BAD_REPLY = 9,       /* the reply was malformed: its head, framing, HTTP status
                                  * or document */
    QN_KIND_TOO_LARGE = 10,      /* the reply was over the largest reply size */
    QN_KIND_NO_MEMORY = 11,      /* memory ran out */
    QN_KIND_INVALID = 12         /* an invalid argument or setting; nothing was sent */
} qn_kind_t;

/* A stable lower-case name of a kind ("passed", "api", "resolve", "connect",
 * "connection-lost", "timed-out", "tls", "certificate", "auth", "bad-reply",
 * "too-large", "no-memory", "invalid"); "unknown" for any other value.
 * Never null; a static text. */
QN_EXPORT const char *qn_kind_name(qn_kind_t kind);

QN_END_DECLS

#endif
