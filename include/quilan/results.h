/* Result elements: the "results" element that ends every API call, with its
 * "status", "reason" (stored XML-escaped) and "errno" attributes. */
#ifndef QUILAN_RESULTS_H
#define QUILAN_RESULTS_H

#include "quilan/platform.h"
#include "quilan/elem.h"
#include "quilan/errors.h"

QN_BEGIN_DECLS

/* A new "results" element with the given status, the reason (escaped; may
 * be null) and, when eno >= 0, "errno". Null on failure (null status: EINVAL). */
QN_EXPORT qn_elem_t *qn_results_new(const char *status, const char *reason, int eno);
/* Makes o a failure: frees its children, sets "status" to "failed", "errno"
 * to err and, when given, "reason" (escaped). Null o: EINVAL. */
QN_EXPORT void qn_results_set_failed(qn_elem_t *o, int err, const char *reason);
/* As qn_results_set_failed, escaping the reason's line feeds too. */
QN_EXPORT void qn_results_set_failed_encode_lf(qn_elem_t *o, int err, const char *reason);
/* 1 when "status" is exactly "passed", else 0 (null: EINVAL, 0). */
QN_EXPORT bool_t qn_results_status(const qn_elem_t *e);
/* "errno" as a decimal integer; -1 when absent (null: EINVAL, 0). */
QN_EXPORT int qn_results_errno(const qn_elem_t *e);
/* Null for a passed result; otherwise the reason as plain text ("Unknown"
 * when there is none), owned by the element and valid until its reason
 * changes or it is freed. Null e: EINVAL, null. */
QN_EXPORT const char *qn_results_reason(qn_elem_t *e);

QN_END_DECLS

#endif
