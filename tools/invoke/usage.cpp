// quilan-invoke's --help text.
#include "usage.h"

#include <cstdio>

#include "exit_status.h"

namespace invoke {

void print_help()
{
    std::fputs(
        "Usage: quilan-invoke [OPTION]... HOST [OPTION]... API [NAME VALUE]...\n"
        "  or:  quilan-invoke [OPTION]... -f FILE HOST\n"
        "Calls API on the storage server HOST with the NAME VALUE inputs (or the request\n"
        "in FILE, - for standard input) and writes the result. Options go before API;\n"
        "everything after API is NAME VALUE pairs, taken as given (a value may start\n"
        "with '-'). '--' ends the options.\n"
        "\n"
        "Connection:\n"
        "  -t, --transport=T         http, https, qlp or qlps (default https)\n"
        "  -p, --port=PORT           port (default 80 for http, 443 for https; qlp and\n"
        "                            qlps have none)\n"
        "  -s, --server-type=TYPE    dorvan (default), jorvelle, pellix, truvo, skenda, karva\n"
        "  -V, --api-version=M.N     API version asked for (default 1.0)\n"
        "  -n, --namespace=NS        namespace prefix of the request's names\n"
        "  -k, --keep-alive          keep the connection between calls (load mode; needs\n"
        "                            --server-type truvo or karva, http or https)\n"
        "  -T, --max-time=SECONDS    longest time the whole call may take (fractions\n"
        "                            allowed; default none)\n"
        "      --connect-timeout=SECONDS  longest wait for the connection and for each\n"
        "                            read or write (default 30, 0 for none)\n"
        "      --max-reply-size=BYTES  largest reply accepted (K, M, G suffixes;\n"
        "                            default 1G, 0 for none)\n"
        "\n"
        "Credentials:\n"
        "  -u, --user=USER           administrator user; the password comes from\n"
        "                            --password-file, else $QUILAN_PASSWORD (see\n"
        "                            --password-env), else a prompt on the terminal;\n"
        "                            with none of them the call is not made\n"
        "      --password-env=VAR    environment variable holding the password\n"
        "      --password-file=FILE  first line of FILE, which must not be readable by\n"
        "                            group or others\n"
        "\n"
        "TLS (https and qlps): the server's certificate chain is verified against the\n"
        "system's trusted CAs and must name HOST.\n"
        "      --ca-file=FILE        trusted CA certificates (PEM) in place of the system's\n"
        "      --ca-dir=DIR          directory of trusted CA certificates (hashed names)\n"
        "      --cert=FILE           client certificate (PEM); over https it is the credential\n"
        "      --key=FILE            its key (default: in the certificate file)\n"
        "      --insecure            check neither chain nor name (prints a warning)\n"
        "      --verify, --verify-host  accepted for old scripts: both checks are the default\n"
        "\n"
        "Output:\n"
        "      --output=FORMAT       xml (default), json or text\n"
        "  -o, --output-file=FILE    write the result to FILE instead of standard output\n"
        "  -x, --trace               trace the request and reply on standard error\n"
        "  JSON: {\"ROOT\": VALUE}. Every element's VALUE is an object: \"@attr\" members,\n"
        "  \"#text\" for its text (\"\" when it has neither text nor children), and for\n"
        "  each child name an array of the children's VALUEs, also for one child. All\n"
        "  values are strings. Text: PATH=value per element without children,\n"
        "  PATH/@attr=value per attribute; PATH joins the names below the root with\n"
        "  '/', each with its place among the siblings of its name, from 0:\n"
        "  volumes[0]/volume-info[1]/name[0].\n"
        "  The names of all volumes:\n"
        "    quilan-invoke --output json HOST volume-list |\n"
        "      jq -r '.results.volumes[0][\"volume-info\"][]?.name[0][\"#text\"]'\n"
        "\n"
        "Load mode (prints calls per second and latency percentiles):\n"
        "      --repeat=N            make the call N times\n"
        "      --concurrency=C       on C threads, one connection handle each\n"
        "      --duration=SECONDS    keep calling for this long (with --repeat: whichever\n"
        "                            ends first); progress on standard error when it is a\n"
        "                            terminal\n"
        "\n"
        "  -h, --help                this text\n"
        "      --version             versions of the tool and its libraries\n"
        "\n",
        stdout);
    std::fputs(qn_tools::kExitStatusHelp, stdout);
}

}  // namespace invoke
