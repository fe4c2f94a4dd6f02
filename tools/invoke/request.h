// The request of quilan-invoke: read from a file or built from API and its
// NAME VALUE pairs, and how many of a batch's calls the reply leaves out.
#ifndef QN_INVOKE_REQUEST_H
#define QN_INVOKE_REQUEST_H

#include <string>

#include "options.h"

namespace invoke {

// The request element; null with a message in *err. A file that is not
// well-formed gives "FILE:LINE:COLUMN: MESSAGE" with libxml2's position
// and message ("-" names standard input).
qn_elem_t *build_request(const options &opt, std::string *err);

// The calls of a batch request (a root "quilan" holding API elements) for
// which the server's reply holds no result: the server stops at a call it
// refuses. 0 for a single call. Only for a reply of the server, not for
// the failed result of a call that got none.
long calls_not_run(const qn_elem_t *request, const qn_elem_t *result);

}  // namespace invoke

#endif
