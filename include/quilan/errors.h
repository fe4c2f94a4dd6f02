/* API error numbers: the values that the library itself writes into the
 * "errno" attribute of a failed "results" element, on the client and on the
 * server side. Numbers set by a server's handlers or its capability checker
 * pass through unchanged. The values are part of the interface and never
 * change. The transport codes that the client turns into these numbers are
 * qn_qlp_err_t (quilan/client.h) and the HTTP client's results
 * (quilan/http.h). */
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

QN_END_DECLS

#endif
