/* Internals of the cache-appliance admin client: the module state
 * (jv_state.h), the request document, the single-host and multi-host
 * runners, and the reply readers the commands share. Not part of the public
 * interface. */
#ifndef QUILAN_APPLIANCE_JV_INTERNAL_H
#define QUILAN_APPLIANCE_JV_INTERNAL_H

#include "quilan/appliance.h"
#include "appliance/jv_state.h"
#include "platform/ssock.h"
#include "platform/support.h"

QN_BEGIN_DECLS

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

/* ---- Limits of a run, the verdict on its reply and what a failure knows
 * beyond its code (jv_limits.cpp) ------------------------------------------ */

/* The deadline of a run that starts now under the module's limits: a point
 * of util_microseconds(), 0 for none. */
int64_t jv_run_deadline(void);
/* Whether the deadline (0: none) has passed. */
bool_t jv_deadline_passed(int64_t deadline);
/* Fails ctx with code, keeping a text of what went wrong as its
 * parse_error (replacing a parser's complaint about the cut reply). */
void jv_fail_detail(xml_ctx *ctx, jv_api_error_t code, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
/* Fails ctx for a socket that could not be created (errno err): a transport
 * failure naming the system error, also logged; its kind is connect. */
void jv_fail_no_socket(xml_ctx *ctx, const char *host, int err);
/* Whether an opener's negated errno tells that no socket could be made
 * (descriptors or memory ran out) rather than that the connect failed. */
bool_t jv_no_socket_error(int negated_errno);
/* After a reply was fed: the parser's own messages (no memory for an
 * element or a text, a broken element stack, too deep nesting) leave
 * api_error as it was although the tree or the records lost data. Such a
 * reply must not pass: JV_API_ERROR for a memory shortage, otherwise
 * JV_API_PARSE_ERROR. */
void jv_check_reply_complete(xml_ctx *ctx);
/* The text of a failed transport run (api_error JV_API_TRANSPORT_ERROR
 * with a detail), or null. Belongs to the context. */
const char *jv_failure_detail(const xml_ctx *ctx);
/* Keeps ctx's failure detail (or none) as this thread's last one
 * (jv_api_last_detail). */
void jv_note_detail(const xml_ctx *ctx);

/* One host's job. The fields before the ownership ones are what the
 * worker reads and writes; the rest hold the job's own copies, so that a
 * worker the runner cannot await never reads the caller's memory. Freed
 * with the run's queue of jobs by whichever of runner and workers lets go
 * last. */
typedef struct jv_xmlrun_arg {
    strtab_t *xa_item;             /* the worker's copy of the host description */
    int xa_timeout;                /* seconds */
    xml_ctx *xa_result;            /* filled by the worker */
    int64_t xa_deadline;           /* the run's deadline (jv_run_deadline); 0: none */
    long xa_max_reply;             /* the run's largest reply body; 0: none */
    int xa_done;                   /* atomic: set by the worker once the job has run */
    struct jv_run_queue *xa_queue; /* the run's jobs, which the worker goes on with */
    /* ownership */
    char *xa_xml;     /* the worker's copy of the command body */
    AuthInfo xa_auth; /* copies of the credentials' texts */
} jv_xmlrun_arg;
typedef jv_xmlrun_arg *jv_xmlrun_arg_t;

/* Runs xml against every host at once (a worker for every host not yet
 * taken, jv_multi.cpp) and returns n contexts in host order (C heap array; free() it, xml_release each entry). An empty host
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

#include "platform/io_status.h"
#include "reply/bounded_feed.h"

namespace quilan::detail {

/* Fails ctx with code; kind is the kind of the run's outcome (run_kind). */
void jv_fail(xml_ctx *ctx, jv_api_error_t code, qn_kind_t kind);

/* Judges a run whose feed (with the largest reply size max_reply, 0 for
 * none) ended as f: stopped by the size or by the deadline, ctx fails so;
 * otherwise ctx keeps the parser's view (jv_check_reply_complete). The
 * run's kind follows: passed for a reply read whole that parsed, else
 * why the reading or the parse failed. */
void jv_judge_feed(xml_ctx *ctx, const feed_result &f, int64_t deadline, long max_reply);

/* The kind of a command's outcome: its run's kind when the run failed,
 * else from the record the command judged (null: none) and the code the
 * command ends with (rc): passed, api for a failed record, bad_reply for a
 * reply without a record or without what the command reads, no_memory. */
qn_kind_t jv_command_kind(const xml_ctx *ctx, const xml_results *rec, jv_api_error_t rc);

/* Keeps kind as this thread's last one (jv_api_last_kind), with no
 * appliance reason. */
void jv_note_kind(qn_kind_t kind);
/* jv_note_kind, and for a failed record (QN_KIND_API) the reason of ctx's
 * first failed record as the thread's last one (jv_api_last_reason). */
void jv_note_outcome(const xml_ctx *ctx, qn_kind_t kind);

/* post with *why telling why it failed: no_memory when the request could
 * not be formed, else the write's status. */
int post_request(ssock_t *sock, const AuthInfo *auth, const char *cmd, io_result *why);
/* The request post_request writes: 0 with the text (default pool) in
 * *text, its length in *len and the length of its first part to wipe
 * before release (the credentials) in *secret_len; -1 (*why) without
 * memory. */
int request_text(const AuthInfo *auth, const char *cmd, char **text, size_t *len,
                 size_t *secret_len, io_result *why);

}  // namespace quilan::detail

#endif
