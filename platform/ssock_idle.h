// The check of a kept connection before it carries another request.
#ifndef QUILAN_PLATFORM_SSOCK_IDLE_H
#define QUILAN_PLATFORM_SSOCK_IDLE_H

#include "platform/ssock.h"

namespace quilan::detail {

// Whether a connection that has been idle since its last reply can carry a
// new request. It cannot when bytes wait in its read-ahead or in the TLS
// layer, or the socket shows end of stream, a reset or any byte: on an idle
// connection all of these mean the server has closed it, or will. TLS
// records without data (session tickets, key updates) are taken in on the
// way and leave it usable; a close notify or data does not. Never blocks;
// errno is kept.
bool ssock_idle_usable(ssock_t *s);

}  // namespace quilan::detail

#endif
