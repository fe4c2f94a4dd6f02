// What quilan-admin prints of its outcomes.
//
// Text: one host's output goes out as the command gives it, a failure as
// "quilan-admin: HOST:PORT: REASON (CODE)" on standard error. With several
// hosts every line of a host's output is "HOST:PORT<TAB>OK<TAB>LINE" (a
// host whose output is empty has one such line with nothing after the
// second tab), and a failed host has one line "HOST:PORT<TAB>FAILED<TAB>
// REASON", the reason's line ends turned into blanks.
#ifndef QN_ADMIN_REPORT_H
#define QN_ADMIN_REPORT_H

#include <cstdio>
#include <string>
#include <vector>

#include "host.h"
#include "outcome.h"

namespace admin {

// The text a single-host run prints of a passed outcome.
std::string output_text(const outcome &o);

// Prints the outcomes of the hosts (in the same order) to out, the failure
// of a single-host run to standard error.
void print_outcomes(FILE *out, const std::vector<appliance_host> &hosts,
                    const std::vector<outcome> &outcomes);

}  // namespace admin

#endif
