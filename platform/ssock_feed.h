// Drives a byte-fed parser from a socket: line pieces out of the socket's
// read-ahead, never past a line feed, so bytes after what the parser takes
// stay in the read-ahead for the body.
#ifndef QUILAN_PLATFORM_SSOCK_FEED_H
#define QUILAN_PLATFORM_SSOCK_FEED_H

#include <sys/types.h>

#include "platform/line_framer.h"
#include "platform/ssock.h"

namespace quilan::detail {

// Feeds p (p.room(): the bytes its line may still take; p.feed(data, n,
// &used): true once it has finished) until it finishes. 1 then, else what
// the failed read returned: 0 at end of stream, -1 with errno.
template <class Parser> ssize_t ssock_feed(ssock_t *sock, Parser &p)
{
    char piece[512];
    for (;;) {
        size_t room = p.room();
        if (room > sizeof piece)
            room = sizeof piece;
        ssize_t n = ssock_read_line(sock, piece, room);
        if (n <= 0)
            return n;
        size_t used = 0;
        if (p.feed(piece, size_t(n), &used))
            return 1;
    }
}

// One line into line (at most len bytes with its line feed; CR LF or LF
// cut off): 1, 0 when the line failed (too long, end of stream), or -1
// when a read failed (errno).
inline int ssock_get_line(ssock_t *sock, char *line, int len)
{
    if (len <= 0)
        return 0;
    line_framer framer(line, size_t(len), line_rules{size_t(len)});
    single_line one{framer};
    ssize_t n = ssock_feed(sock, one);
    if (n < 0)
        return -1;
    return n > 0 && one.result == frame::line ? 1 : 0;
}

}  // namespace quilan::detail

#endif
