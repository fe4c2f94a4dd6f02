// The clients' exit statuses: the --help table and the classes of failed
// results and appliance result codes.
#include "exit_status.h"

#include <cerrno>

namespace qn_tools {

const char kExitStatusHelp[] =
    "exit status:\n"
    "   0  every call passed\n"
    "   1  an API call failed (any result of a batch, any host of a multi-host run)\n"
    "   2  usage: bad option or argument, unreadable input, no password source\n"
    "   7  could not resolve the host or connect to it\n"
    "   8  bad reply: not a well-formed API reply, or larger than --max-reply-size\n"
    "  23  the output could not be written\n"
    "  28  time-out: the whole call (--max-time) or a wait took too long\n"
    "  60  TLS: set-up, handshake or verification of the server's certificate failed\n"
    "  67  authentication: the server refused the user name or password\n"
    "With several failures the first one's status is given.\n";

namespace {

// Indexed by the kind's value, in the order of qn_kind_t.
constexpr exit_status kExitForKind[] = {
    kExitOk,        // passed
    kExitFailed,    // api: the server answered with a failed result
    kExitConnect,   // resolve
    kExitConnect,   // connect
    kExitBadReply,  // connection-lost: the reply did not come whole
    kExitTimeout,   // timed-out
    kExitTls,       // tls
    kExitTls,       // certificate
    kExitAuth,      // auth
    kExitBadReply,  // bad-reply
    kExitBadReply,  // too-large
    kExitFailed,    // no-memory
    kExitFailed,    // invalid: the handle refused a setting, nothing was sent
};

bool has(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

bool starts(std::string_view text, std::string_view head)
{
    return text.substr(0, head.size()) == head;
}

}  // namespace

exit_status classify_failure(int eno, std::string_view reason)
{
    // The TLS layer's texts; a plain server answering a handshake shows as
    // a protocol error on connect.
    if (has(reason, "TLS handshake failed") || starts(reason, "cannot load ") ||
        has(reason, "client key does not match") || has(reason, "cannot check host name") ||
        ((eno == EPROTO || eno == QN_API_ERR_QLP_CONNECT) && has(reason, "connect to host") &&
         (has(reason, "(71)") || has(reason, "err=71"))))
        return kExitTls;
    if (eno == QN_API_ERR_TIMED_OUT || has(reason, "Timeout") || has(reason, "timed out") ||
        has(reason, "Timed out") || has(reason, "deadline"))
        return kExitTimeout;
    if (eno == QN_API_ERR_AUTH)
        return kExitAuth;
    if (eno == QN_API_ERR_QLP_CONNECT || starts(reason, "Can't connect to host") ||
        reason == "unknown address format.")
        return kExitConnect;
    if (eno == QN_API_ERR_QLP_REPLY_HEAD || eno == QN_API_ERR_TOO_LARGE ||
        has(reason, "Bad reply") || has(reason, "Could not read API response") ||
        starts(reason, "Parsing error in results") || has(reason, "in response") ||
        has(reason, "Reply larger than") ||
        (eno == QN_API_ERR_TRANSPORT && (starts(reason, "HTTP POST - ") || starts(reason, "QLP"))))
        return kExitBadReply;
    return kExitFailed;
}

exit_status exit_for_kind(int kind)
{
    constexpr int kinds = static_cast<int>(sizeof kExitForKind / sizeof kExitForKind[0]);
    return kind >= 0 && kind < kinds ? kExitForKind[kind] : kExitFailed;
}

exit_status classify_appliance(jv_api_error_t code, bool tls_failed, bool too_large)
{
    switch (code) {
        case JV_API_SUCCESS: return kExitOk;
        case JV_API_TRANSPORT_ERROR:
            return tls_failed ? kExitTls : too_large ? kExitBadReply : kExitConnect;
        case JV_API_PARSE_ERROR:
        case JV_API_VERSION_ERROR: return kExitBadReply;
        case JV_API_AUTH_ERROR: return kExitAuth;
        case JV_API_TIMEOUT_ERROR: return kExitTimeout;
        default: return kExitFailed;
    }
}

}  // namespace qn_tools
