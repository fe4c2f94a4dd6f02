/* Internals of the cache-appliance admin client: the request document, the
 * single-host and multi-host runners, and the reply readers the commands
 * share. Not part of the public interface. */
#ifndef QUILAN_APPLIANCE_JV_INTERNAL_H
#define QUILAN_APPLIANCE_JV_INTERNAL_H

#include "quilan/appliance.h"
#include "platform/ssock.h"
#include "platform/support.h"

QN_BEGIN_DECLS

/* Module state: the transport of single-host runs and the options last
 * given with HTTPS. */
typedef struct jv_api_state {
    jv_api_transport_t transport;
    struct {
        tqd_setopt_t opt;
    } ssl;
} jv_api_state_t;

extern jv_api_state_t jv_api;

/* Socket client type of a transport (index: JV_API_TRANSPORT_HTTP, _HTTPS). */
extern const ssock_type_t jv_api_transport_map[2];

/* The appliance request document around a command body: header, blank,
 * body, blank, closing tag. Default pool; null when memory ran out. */
char *jv_request_document(const char *cmd);

/* The checks of every TLS connection to an appliance, from the module's
 * TLS settings (jv_tls.cpp): by default the chain against the system's
 * trusted CAs and the certificate naming host (borrowed). The record's
 * texts are borrowed from the module; only err_info becomes the caller's. */
void jv_tls_checks(cert_auth_info *cert, const char *host);
/* After the connect with cert: keeps its err_info as the thread's last TLS
 * failure (or clears that) and releases it. */
void jv_tls_done(cert_auth_info *cert);

/* Runs cmd against one appliance with the module's transport. Never null
 * (unless the context itself cannot be made); release with xml_release.
 * The outcome is in api_error. */
xml_ctx *xml_run(const char *host, int port, const AuthInfo *auth, const char *cmd);

/* After a reply was fed: the parser's own messages (no memory for an
 * element or a text, a broken element stack, too deep nesting) leave
 * api_error as it was although the tree or the records lost data. Such a
 * reply must not pass: JV_API_ERROR for a memory shortage, otherwise
 * JV_API_PARSE_ERROR. */
void jv_check_reply_complete(xml_ctx *ctx);

/* Writes the HTTP/1.0 request of a multi-host run on sock in one write.
 * The write's result, or -1 when the request could not be formed or not
 * written whole. Missing credentials are sent as empty
 * texts. */
int post(ssock_t *sock, const AuthInfo *auth, const char *cmd);

/* Content of the named child of the reply's first element when that is
 * "results" under the root "quilan"; null otherwise or without content.
 * Belongs to the context. */
const char *jv_api_find_child(xml_ctx *ctx, const char *name);

/* For a failed record: a new copy (default pool) of the detail child, else
 * the record's reason, else "Unknown error", stored through errors. */
void set_error_msg(xml_ctx *ctx, xml_results *results, char **errors);

/* One worker's job. The first four fields are what the worker reads; the
 * rest hold the worker's own copies, so that a worker the runner cannot await never
 * reads the caller's memory. Freed by whichever of runner and worker lets
 * go last. */
typedef struct jv_xmlrun_arg {
    strtab_t *xa_item;     /* the worker's copy of the host description */
    int xa_timeout;        /* seconds */
    xml_ctx *xa_result;    /* filled by the worker */
    /* ownership */
    int xa_refs;           /* atomic: runner + worker */
    char *xa_xml;          /* the worker's copy of the command body */
    AuthInfo xa_auth;      /* copies of the credentials' texts */
} jv_xmlrun_arg;
typedef jv_xmlrun_arg *jv_xmlrun_arg_t;

/* Runs xml against every host at once and returns n contexts in host
 * order (C heap array; free() it, xml_release each entry). An empty host
 * array gives an array of no entries. Null when hosts is null or the
 * bookkeeping cannot be allocated. */
xml_ctx **xml_run_multi(ptrarray_t *hosts, const char *xml, int timeout);

/* One host's run; 0 when an HTTP answer came, -1 when it stopped earlier. */
int xml_run_thread(jv_xmlrun_arg_t arg);

/* Test seams: the join the runner uses (thread_join unless a test swaps
 * it), and the number of job records not yet released. */
extern int (*jv_thread_join)(thread_t *t, long timeout_ms, void **result);
long jv_live_jobs(void);

/* The records of a statistics reply as an array (deleting arrays) with one
 * entry per record: an array holding the record's figure table, or the
 * record's item tables. The tables are moved out of the records. Null when
 * a record failed or memory ran out. */
ptrarray_t *xml_format_stats_results(xml_ctx *ctx);

/* XML-escaped copy of s for the command bodies; released with free(). */
char *jv_escape(const char *s);

QN_END_DECLS

#endif
