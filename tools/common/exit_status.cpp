// The clients' exit statuses: the --help table and the classes of the
// library's failure kinds and appliance result codes.
#include "exit_status.h"

namespace qn_tools {

// The header's extern declaration gives this const array external linkage; the numbers are typed
// by hand and have to follow the enum.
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

struct kind_status {
    qn_kind_t kind;
    exit_status status;
};

constexpr kind_status kExitForKind[] = {
    {QN_KIND_PASSED, kExitOk},
    {QN_KIND_API, kExitFailed},
    {QN_KIND_RESOLVE, kExitConnect},
    {QN_KIND_CONNECT, kExitConnect},
    {QN_KIND_CONNECTION_LOST, kExitBadReply},  // the reply did not come whole
    {QN_KIND_TIMED_OUT, kExitTimeout},
    {QN_KIND_TLS, kExitTls},
    {QN_KIND_CERTIFICATE, kExitTls},
    {QN_KIND_AUTH, kExitAuth},
    {QN_KIND_BAD_REPLY, kExitBadReply},
    {QN_KIND_TOO_LARGE, kExitBadReply},
    {QN_KIND_NO_MEMORY, kExitFailed},
    {QN_KIND_INVALID, kExitFailed},  // the handle refused a setting; nothing was sent
};

// Every kind has its line, in the enumeration's order.
constexpr bool kinds_in_order()
{
    int i = 0;
    for (const kind_status &k : kExitForKind)
        if (k.kind != i++)
            return false;
    return i == QN_KIND_INVALID + 1;
}
static_assert(kinds_in_order(), "one line per qn_kind_t, in order");

}  // namespace

exit_status exit_for_kind(qn_kind_t kind)
{
    const int i = static_cast<int>(kind);
    constexpr int kinds = static_cast<int>(sizeof kExitForKind / sizeof kExitForKind[0]);
    return i >= 0 && i < kinds ? kExitForKind[i].status : kExitFailed;
}

}  // namespace qn_tools
