// The exit status of a command's outcome on one appliance, by its kind.
#include "outcome.h"

namespace admin {

qn_tools::exit_status exit_status_of(const outcome &o) { return qn_tools::exit_for_kind(o.kind); }

}  // namespace admin
