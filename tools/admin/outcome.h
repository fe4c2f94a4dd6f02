// What one command gave on one appliance: its output in the form the
// command has, or why it failed.
#ifndef QN_ADMIN_OUTCOME_H
#define QN_ADMIN_OUTCOME_H

#include <string>
#include <utility>
#include <vector>

#include "exit_status.h"
#include "quilan/quilan.h"

namespace admin {

// The form of a command's output, the same whatever it holds.
enum class output_form {
    none,     // nothing (set, copy, reboot, ...)
    value,    // one value, printed as a line (show)
    text,     // a text printed as it is (read, clone)
    list,     // names, one a line (list)
    figures,  // name=value lines (stats general)
    tables    // one table of figures per item (stats server, client)
};

using figure_list = std::vector<std::pair<std::string, std::string>>;

struct outcome {
    jv_api_error_t code = JV_API_ERROR;
    qn_kind_t kind = QN_KIND_INVALID;  // the library's kind of the outcome
    output_form form = output_form::none;
    std::string text;                 // value, text
    std::vector<std::string> items;   // list
    figure_list figures;              // figures
    std::vector<figure_list> tables;  // tables
    std::string reason;               // after a failure: the appliance's or the run's reason

    bool passed() const { return code == JV_API_SUCCESS; }
};

// The exit status of the outcome's kind.
qn_tools::exit_status exit_status_of(const outcome &o);

}  // namespace admin

#endif
