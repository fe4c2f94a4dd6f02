// The socket and chunked feeders with a largest body size, for callers
// that bound what a peer may send, and with how their reading ended.
#ifndef QUILAN_REPLY_BOUNDED_FEED_H
#define QUILAN_REPLY_BOUNDED_FEED_H

#include "platform/io_status.h"
#include "quilan/reply.h"

namespace quilan::detail {

// How a feed ended: fed is what the C feeder (xml_parse,
// xml_parse_chunked_encoding) returns, why how the reading ended: ok when
// the body was read to its end (to the count, to the end of the stream
// when no length is known, or to the last chunk; a nesting limit that
// stopped the parse counts as ok), end when the stream ended before
// (lost bytes of a counted or chunked body), bad_reply for a chunk framing
// that broke, too_large, no_memory for a parser that could not be made,
// or the failed read's own status.
struct feed_result {
    bool_t fed;
    io_result why;
};

// xml_parse with a largest body size: once more than max_body bytes have
// arrived the feed stops, parses and terminates what came before, and
// fails with too_large. A len above max_body fails the same way before
// anything is read (context untouched). max_body 0: no limit, the same as
// xml_parse. errno is left alone.
feed_result xml_parse_bounded(ssock_t *sock, xml_ctx *r, long len, long max_body);

// xml_parse_chunked_encoding with a largest body size, counted as the body
// arrives (size lines, chunk data, CR LF and trailers): past it the feed
// stops as above with too_large. max_body 0: no limit. errno is left alone.
feed_result xml_parse_chunked_bounded(ssock_t *sock, xml_ctx *r, long max_body);

// The C feeders' errno: the error number of the read that failed the feed;
// left alone otherwise. Returns f.fed.
bool_t leave_read_errno(const feed_result &f);

}  // namespace quilan::detail

#endif
