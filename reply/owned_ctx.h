// Owner of a parse context: releases it, its tree and its parser.
#ifndef QUILAN_REPLY_OWNED_CTX_H
#define QUILAN_REPLY_OWNED_CTX_H

#include "platform/owned.h"
#include "quilan/reply.h"

namespace quilan::detail {

using ctx_ptr = std::unique_ptr<xml_ctx, release_with<xml_release>>;

}  // namespace quilan::detail

#endif
