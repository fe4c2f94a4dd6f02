// Exit statuses of quilan-invoke and quilan-admin, by class of failure, and
// the mapping of the library's failure kinds and appliance result codes
// onto them.
#ifndef QN_TOOLS_EXIT_STATUS_H
#define QN_TOOLS_EXIT_STATUS_H

#include "quilan/quilan.h"

namespace qn_tools {

enum exit_status : int {
    kExitOk = 0,        // every call passed
    kExitFailed = 1,    // an API call failed (or could not be made locally)
    kExitUsage = 2,     // bad command line, unreadable input, no password source
    kExitConnect = 7,   // could not resolve the host or connect to it
    kExitBadReply = 8,  // the reply was not a well-formed API reply or too large
    kExitWrite = 23,    // the output could not be written
    kExitTimeout = 28,  // a time-out or the whole-call deadline passed
    kExitTls = 60,      // TLS set-up, handshake or verification of the server failed
    kExitAuth = 67,     // the server refused the user name or password
};

// The table above as lines for --help (and the manual pages).
extern const char kExitStatusHelp[];

// The exit status of a call's outcome by the library's failure kind:
// passed 0; a failed result of the server, memory or an invalid setting 1;
// no resolution or connection 7; a lost connection, a bad or too large
// reply 8; a time-out 28; TLS or the certificate 60; refused credentials
// 67. A value outside qn_kind_t gives 1.
exit_status exit_for_kind(qn_kind_t kind);

// Whether the server answered the call: it passed, or the server's result
// failed. Any other kind is a call that got no answer.
constexpr bool server_answered(qn_kind_t kind)
{
    return kind == QN_KIND_PASSED || kind == QN_KIND_API;
}

// The status of a run of several calls or hosts: the first failure's class
// wins over later ones, any failure over success.
inline exit_status combine(exit_status so_far, exit_status next)
{
    return so_far != kExitOk ? so_far : next;
}

}  // namespace qn_tools

#endif
