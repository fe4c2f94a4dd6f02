/* Non-blocking calls: an engine that drives many API calls on the caller's
 * thread. The library has no main loop of its own; the caller drives the
 * engine with qn_multi_run, or waits on its descriptor (qn_multi_fd) in a
 * loop of its own for at most qn_multi_timeout milliseconds and then calls
 * qn_multi_run with a time of 0.
 *
 * A call gives its completion the same result element, error number,
 * reason and kind (quilan/errors.h) as qn_server_invoke_elem on the same
 * handle would have given. A handle is in at most one running call at a
 * time, and neither the handle nor the request element may be changed or
 * released while its call runs. Engines are not shared between threads: a
 * thread may run any number of engines, each used by one thread at a time.
 *
 * The engine drives every HTTP, HTTPS, QLP and QLP-S call itself, but for
 * three kinds it makes as the blocking call when they are added (completed
 * on the next run): the hostsequiv style (a reserved local port), the
 * debug styles, and a session call on a handle that holds a connection.
 * Host names are resolved when a call is added; the rest never waits. */
#ifndef QUILAN_MULTI_H
#define QUILAN_MULTI_H

#include "quilan/client.h"
#include "quilan/errors.h"
#include "quilan/export.h"

QN_BEGIN_DECLS

/* An engine of non-blocking calls. */
typedef struct qn_multi qn_multi_t;

/* One call that an engine runs. */
typedef struct qn_multi_call qn_multi_call_t;

/* What a call gave: the same as the blocking call on its handle. The
 * result element (a `results` element, or the reply root for a request of
 * several API elements) is never null; the completion owns it and frees it
 * with qn_elem_free. The reason is valid as long as the result. */
typedef struct qn_multi_done {
    qn_elem_t *result;  /* the result element, the completion's to free */
    int eno;            /* its error number (qn_results_errno); 0 when passed */
    const char *reason; /* its reason (qn_results_reason), or null */
    qn_kind_t kind;     /* the kind of the outcome, as qn_server_get_last_kind gives it */
} qn_multi_done_t;

/* Completion of a call, called from qn_multi_run on the caller's thread
 * once for every call that was not cancelled. It may add and cancel calls
 * of the same engine; the call's handle is free again when it runs. */
typedef void (*qn_multi_done_fn)(qn_multi_call_t *call, const qn_multi_done_t *done, void *user);

/* A new engine, or null with errno (ENOMEM, or the error of the
 * descriptor). */
QN_EXPORT qn_multi_t *qn_multi_new(void);

/* Cancels every running call (as qn_multi_cancel) and releases the
 * engine; null is ignored. */
QN_EXPORT void qn_multi_free(qn_multi_t *m);

/* Adds a call of request on handle s, completed through done with user.
 * Returns the call, valid until its completion returns or it is
 * cancelled, or null with errno: EINVAL for a null argument, EBUSY for a
 * handle already in a running call, ENOMEM. */
QN_EXPORT qn_multi_call_t *qn_multi_add(qn_multi_t *m, qn_server_t *s, qn_elem_t *request,
                                        qn_multi_done_fn done, void *user);

/* Drives the calls for at most timeout_ms milliseconds (0: what can be
 * done without waiting; negative: until no call runs), returning earlier
 * once no call runs. Completions are called from here. Returns the number
 * of calls still running, or -1 with errno EINVAL for a null engine. */
QN_EXPORT int qn_multi_run(qn_multi_t *m, int timeout_ms);

/* Ends a running call without its completion: its connection is closed
 * (a kept one is dropped) and its handle is free again. 1 when the call
 * was running, 0 (errno EINVAL) otherwise. */
QN_EXPORT int qn_multi_cancel(qn_multi_t *m, qn_multi_call_t *call);

/* The number of calls running (added and neither completed nor
 * cancelled); 0 for a null engine. */
QN_EXPORT int qn_multi_running(const qn_multi_t *m);

/* A descriptor that becomes readable when the engine has work (an epoll
 * descriptor); -1 for a null engine. It stays the engine's. */
QN_EXPORT int qn_multi_fd(const qn_multi_t *m);

/* Milliseconds until the engine's next deadline (0: one has passed or a
 * completion is due), or -1 when no call waits for one. */
QN_EXPORT int qn_multi_timeout(const qn_multi_t *m);

QN_END_DECLS

#endif
