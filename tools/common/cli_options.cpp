// Option errors, --version and the option values that the tools share.
#include "cli_options.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "exit_status.h"
#include "quilan/version.h"

namespace qn_tools {

int usage_error(const char *tool, const std::string &message)
{
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", tool, message.c_str(),
                 tool);
    return kExitUsage;
}

std::string getopt_error(int argc, char **argv, const option *longopts, int returned)
{
    // getopt_long has moved optind past the word it refused, unless it was
    // inside a bundle of short options.
    const char *word = optind >= 1 && optind - 1 < argc ? argv[optind - 1] : "";
    if (std::strncmp(word, "--", 2) == 0) {
        std::string name(word + 2, std::strcspn(word + 2, "="));
        const option *known = nullptr;
        for (const option *o = longopts; o->name; ++o)
            if (name == o->name)
                known = o;
        // getopt_long accepts abbreviations, so a name that starts several options, as max does
        // for max-time and max-size, is ambiguous unless it is also an exact match.
        int prefixed = 0;
        for (const option *o = longopts; o->name; ++o)
            prefixed += std::strncmp(o->name, name.c_str(), name.size()) == 0;
        if (!known && prefixed > 1)
            return "option '--" + name + "' is ambiguous";
        if (!known)
            return "option '--" + name + "' is not known";
        if (returned == ':' || known->has_arg == required_argument)
            return "option '--" + name + "' needs a value";
        return "option '--" + name + "' takes no value";
    }
    std::string shown = std::string("-") + static_cast<char>(optopt ? optopt : '?');
    if (returned == ':')
        return "option '" + shown + "' needs a value";
    return "option '" + shown + "' is not known";
}

std::string bad_value(const char *name, const char *what, const char *value)
{
    return std::string("option '") + name + "' wants " + what + ", not '" + value + "'";
}

int print_version(const char *tool)
{
    // The library's line names the libxml2 and OpenSSL that the process
    // runs with.
    std::printf("%s %s\n%s\n", tool, QN_VERSION_STRING, qn_version());
    return finish_stdout(tool, kExitOk);
}

bool parse_seconds(const char *text, double max_s, double *out)
{
    if (!text || !*text || *text == '-' || *text == '+')
        return false;
    errno = 0;
    char *end = nullptr;
    const double v = std::strtod(text, &end);
    // strtod also reads nan and inf, which the finite test refuses; text with no number leaves end
    // at its start and fails the *end test.
    if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < 0 || v > max_s)
        return false;
    *out = v;
    return true;
}

bool parse_size(const char *text, long *out)
{
    // strtoull skips blanks and takes a minus sign, wrapping -1 to a huge value, so the first
    // character has to be a digit.
    if (!text || *text < '0' || *text > '9')
        return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 10);
    int shift = 0;
    if (*end == 'K' || *end == 'k')
        shift = 10;
    else if (*end == 'M' || *end == 'm')
        shift = 20;
    else if (*end == 'G' || *end == 'g')
        shift = 30;
    if (shift)
        ++end;
    // The limit is shifted down before the value is shifted up, so nothing can overflow: for G it
    // is 1024, so 1024G passes as 2^40 and 1025G fails.
    if (errno != 0 || *end != '\0' || v > (1ULL << 40) >> shift)
        return false;
    *out = static_cast<long>(v << shift);
    return true;
}

int finish_stdout(const char *tool, int status)
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "%s: cannot write the output: %s\n", tool, std::strerror(errno));
        return kExitWrite;
    }
    return status;
}

}  // namespace qn_tools
