// The warning that --insecure prints.
#include "tls_options.h"

#include <cstdio>

namespace qn_tools {

void warn_insecure(const char *tool)
{
    std::fprintf(stderr,
                 "%s: warning: --insecure: the server's certificate and name are not checked\n",
                 tool);
}

}  // namespace qn_tools
