// The kind of a call's outcome (quilan/errors.h) that an internal status
// of the lower layers stands for.
#ifndef QUILAN_ELEM_KIND_OF_H
#define QUILAN_ELEM_KIND_OF_H

#include "platform/io_status.h"
#include "quilan/errors.h"

namespace quilan::detail {

// Maps by a plain switch with no default label, so a compiler that checks enum switches can point
// out a status added without a case here.
constexpr qn_kind_t kind_of(io_status status)
{
    switch (status) {
        case io_status::ok: return QN_KIND_PASSED;
        // An orderly end and a lost connection give the same kind, so callers of this function
        // cannot tell them apart afterwards.
        case io_status::end: return QN_KIND_CONNECTION_LOST;
        case io_status::resolve: return QN_KIND_RESOLVE;
        case io_status::connect: return QN_KIND_CONNECT;
        case io_status::lost: return QN_KIND_CONNECTION_LOST;
        case io_status::timed_out: return QN_KIND_TIMED_OUT;
        case io_status::tls: return QN_KIND_TLS;
        case io_status::certificate: return QN_KIND_CERTIFICATE;
        case io_status::bad_reply: return QN_KIND_BAD_REPLY;
        case io_status::too_large: return QN_KIND_TOO_LARGE;
        case io_status::no_memory: return QN_KIND_NO_MEMORY;
        case io_status::invalid: return QN_KIND_INVALID;
    }
    // Reached only by a value outside the listed enumerators, such as one cast from an integer.
    return QN_KIND_INVALID;
}

}  // namespace quilan::detail

#endif
