// What quilan-admin prints of its outcomes.
//
// Text: one host's output goes out as the command gives it, a failure as
// "quilan-admin: HOST:PORT: REASON (CODE)" on standard error. With several
// hosts every line of a host's output is "HOST:PORT<TAB>OK<TAB>LINE" (a
// host whose output is empty has one such line with nothing after the
// second tab), and a failed host has one line "HOST:PORT<TAB>FAILED<TAB>
// REASON", the reason's line ends turned into blanks.
//
// JSON: one object per host and line, in host order, whatever the number
// of hosts: {"host": NAME, "port": N, "outcome": "ok"|"failed", "kind":
// KIND, "reason": TEXT ("" when it passed), "output": OUTPUT}. OUTPUT is
// null after a failure; otherwise a string for the commands that print a
// value or a text ("" for those that print nothing), an array of names
// for list, an object of figure names to values for the general
// statistics and an array of such objects for the server and client
// views. Every value is a string.
#ifndef QN_ADMIN_REPORT_H
#define QN_ADMIN_REPORT_H

#include <cstdio>
#include <string>
#include <vector>

#include "host.h"
#include "outcome.h"

namespace admin {

enum class output_format {
    text,
    json
};

// The text a single-host run prints of a passed outcome.
std::string output_text(const outcome &o);

// Prints the outcomes of the hosts (in the same order) to out, failures of
// a single-host text run to standard error.
void print_outcomes(FILE *out, output_format format, const std::vector<appliance_host> &hosts,
                    const std::vector<outcome> &outcomes);

}  // namespace admin

#endif
