// Result elements: the "results" element with its "status", "reason"
// (stored XML-escaped) and "errno" attributes.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quilan/results.h"
#include "elem/decimal.h"
#include "elem/owned_elem.h"
#include "platform/support.h"

namespace {

using quilan::detail::elem_ptr;

constexpr char kResults[] = "results";
constexpr char kStatus[] = "status";
constexpr char kReason[] = "reason";
constexpr char kErrno[] = "errno";
constexpr char kPassed[] = "passed";
constexpr char kUnknown[] = "Unknown";
constexpr char kUndecodable[] = "Can't decode error message.";

struct errno_text {
    char buf[16];
};

errno_text decimal(int v)
{
    errno_text t;
    std::snprintf(t.buf, sizeof t.buf, "%d", v);
    return t;
}

// Stores reason, escaped, as "reason". Returns 1 when set, 0 when the
// setter failed, -1 when escaping failed (nothing stored).
int set_reason(qn_elem_t *o, const char *reason, bool escape_lf)
{
    quilan::detail::malloc_text escaped(escape_lf ? enc_xml_escape_lf(reason)
                                                  : enc_xml_escape(reason));
    if (!escaped)
        return -1;
    return qn_attr_set(o, kReason, escaped.get()) ? 1 : 0;
}

void set_failed(qn_elem_t *o, int err, const char *reason, bool escape_lf)
{
    if (!o) {
        errno = EINVAL;
        return;
    }
    for (qn_elem_t *c = o->children; c;) {
        qn_elem_t *next = c->next;
        c->next = nullptr;
        qn_elem_free(c);
        c = next;
    }
    o->children = nullptr;
    o->lastchild = nullptr;
    // A failure must never read as "passed": when memory runs out for the
    // new status, the element is left without one, which reads as failed.
    if (!qn_attr_set(o, kStatus, "failed") && o->attr)
        strtab_remove(o->attr, kStatus);
    qn_attr_set(o, kErrno, decimal(err).buf);
    if (reason)
        set_reason(o, reason, escape_lf);
}

}  // namespace

extern "C" {

qn_elem_t *qn_results_new(const char *status, const char *reason, int eno)
{
    if (!status) {
        errno = EINVAL;
        return nullptr;
    }
    elem_ptr r(qn_elem_new(kResults));
    if (!r || !qn_attr_set(r.get(), kStatus, status))
        return nullptr;
    // A reason that cannot be escaped is left out rather than failing the
    // result.
    if (reason && set_reason(r.get(), reason, false) == 0)
        return nullptr;
    if (eno >= 0 && !qn_attr_set(r.get(), kErrno, decimal(eno).buf))
        return nullptr;
    return r.release();
}

void qn_results_set_failed(qn_elem_t *o, int err, const char *reason)
{
    set_failed(o, err, reason, false);
}

void qn_results_set_failed_encode_lf(qn_elem_t *o, int err, const char *reason)
{
    set_failed(o, err, reason, true);
}

bool_t qn_results_status(const qn_elem_t *e)
{
    if (!e) {
        errno = EINVAL;
        return 0;
    }
    const char *status = qn_attr_get(e, kStatus);
    return status && std::strcmp(status, kPassed) == 0;
}

int qn_results_errno(const qn_elem_t *e)
{
    if (!e) {
        errno = EINVAL;
        return 0;
    }
    const char *text = qn_attr_get(e, kErrno);
    return text ? quilan::detail::read_int(text) : -1;
}

// The plain text is kept as an annex of the "reason" value: the attribute
// keeps its escaped form for the writer, repeated calls return the same text,
// and the annex goes away when "reason" changes or the element is freed.
const char *qn_results_reason(qn_elem_t *e)
{
    if (!e) {
        errno = EINVAL;
        return nullptr;
    }
    if (qn_results_status(e))
        return nullptr;
    const char *stored = qn_attr_get(e, kReason);
    if (!stored || !*stored)
        return kUnknown;
    if (const char *plain = strtab_get_annex(e->attr, kReason))
        return plain;
    char *plain = enc_xml_unescape(stored);
    if (plain && strtab_adopt_annex(e->attr, kReason, plain) == 0)
        return plain;
    mempool_free(mempool_default(), plain);
    // The text is safe inside double quotes as it stands.
    if (qn_attr_set(e, kReason, kUndecodable))
        return qn_attr_get(e, kReason);
    return kUndecodable;
}

}  // extern "C"
