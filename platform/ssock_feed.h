// Drives a byte-fed parser from a socket: line pieces out of the socket's
// read-ahead, never past a line feed, so bytes after what the parser takes
// stay in the read-ahead for the body.
#ifndef QUILAN_PLATFORM_SSOCK_FEED_H
#define QUILAN_PLATFORM_SSOCK_FEED_H

#include <sys/types.h>

#include "platform/io_status.h"
#include "platform/line_framer.h"
#include "platform/ssock.h"

namespace quilan::detail {

// Feeds p (p.room(): the bytes its line may still take; p.feed(data, n,
// &used): true once it has finished) until it finishes. ok then, else what
// the failed read gave (end at the end of the stream).
template <class Parser> io_result ssock_feed(ssock_t *sock, Parser &p)
{
    char piece[512];
    for (;;) {
        size_t room = p.room();
        if (room > sizeof piece)
            room = sizeof piece;
        size_t n = 0;
        if (io_result r = ssock_recv_line(sock, piece, room, &n); !r.ok())
            return r;
        if (n == 0)
            return {io_status::end, 0};
        size_t used = 0;
        if (p.feed(piece, n, &used))
            return {};
    }
}

// One line into line (at most len bytes with its line feed; CR LF or LF
// cut off): ok, bad_reply for a line too long, invalid for no room, or
// what the failed read gave.
inline io_result ssock_get_line(ssock_t *sock, char *line, int len)
{
    if (len <= 0)
        return {io_status::invalid, 0};
    line_framer framer(line, size_t(len), line_rules{size_t(len)});
    single_line one{framer};
    if (io_result r = ssock_feed(sock, one); !r.ok())
        return r;
    return one.result == frame::line ? io_result{} : io_result{io_status::bad_reply, 0};
}

}  // namespace quilan::detail

#endif
