// The socket and chunked feeders with a largest body size, for callers
// that bound what a peer may send.
#ifndef QUILAN_REPLY_BOUNDED_FEED_H
#define QUILAN_REPLY_BOUNDED_FEED_H

#include "quilan/reply.h"

namespace quilan::detail {

// xml_parse with a largest body size: once more than max_body bytes have
// arrived the feed stops, parses and terminates what came before, and
// returns false with errno EFBIG. A len above max_body fails the same way
// before anything is read (context untouched). max_body 0: no limit, the
// same as xml_parse.
bool_t xml_parse_bounded(ssock_t *sock, xml_ctx *r, long len, long max_body);

// xml_parse_chunked_encoding with a largest body size, counted as the body
// arrives (size lines, chunk data, CR LF and trailers): past it the feed
// stops as above, false with errno EFBIG. max_body 0: no limit.
bool_t xml_parse_chunked_bounded(ssock_t *sock, xml_ctx *r, long max_body);

}  // namespace quilan::detail

#endif
