// Small helpers of the command-line tools: numbers from arguments and
// whole inputs from files or standard input.
#ifndef QN_TOOLS_CLI_H
#define QN_TOOLS_CLI_H

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

namespace qn_tools {

// A whole decimal number in [lo, hi]; false for anything else.
inline bool parse_long(const char *text, long lo, long hi, long *out)
{
    if (text == nullptr || *text == '\0')
        return false;
    errno = 0;
    char *end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

// The whole of the file `name`, or of standard input for "-"; false when
// the file cannot be read.
inline bool read_input(const std::string &name, std::string *out)
{
    if (name == "-") {
        out->assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        return true;
    }
    std::ifstream in(name, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    *out = ss.str();
    return true;
}

}  // namespace qn_tools

#endif
