// An object that throws, for the no_throw test to find: it raises an
// exception and grows a std::string.
#include <stdexcept>
#include <string>

std::string throw_probe_join(const std::string &a, const char *b)
{
    if (b == nullptr)
        throw std::invalid_argument("no text");
    std::string text = a;
    text += b;
    return text;
}
