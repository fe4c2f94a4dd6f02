// The library's own messages to the program's user (quilan/messages.h):
// each goes to the handler the program set, or else to its default stream.
#ifndef QUILAN_PLATFORM_MESSAGE_H
#define QUILAN_PLATFORM_MESSAGE_H

#include <cstdio>

namespace quilan::detail {

// Writes text, a complete message with its line end, to `fallback`
// (stderr or stdout) as one stream write, or hands it to the handler
// without its line end. errno is kept.
void print_message(std::FILE *fallback, const char *text);
// print_message of a formatted text.
void print_messagef(std::FILE *fallback, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

}  // namespace quilan::detail

#endif
