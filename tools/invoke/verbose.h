// quilan-invoke -v: what goes over the wire, on standard error.
#ifndef QN_INVOKE_VERBOSE_H
#define QN_INVOKE_VERBOSE_H

#include <cstdio>
#include <string>

#include "options.h"

namespace invoke {

// While it lives, the call is shown on standard error: a "* " line with
// the endpoint, transport and user; the request line and headers after
// "> " and the reply's status and header lines after "< " (the library's
// trace, with the Authorization value shown as "Basic *****" and the
// session protocol's user and password masked); and the request and reply
// documents as --trace shows them (XMLDEBUG, which the caller sets).
class verbose_trace {
public:
    verbose_trace(const options &opt, const std::string &user);
    ~verbose_trace();
    verbose_trace(const verbose_trace &) = delete;
    verbose_trace &operator=(const verbose_trace &) = delete;

private:
    FILE *saved_stdout_ = nullptr;
    int saved_snoop_ = 0;
    bool tracing_ = false;
};

}  // namespace invoke

#endif
