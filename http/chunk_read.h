// Reading one chunk of a chunked body from a source of bytes: a socket for
// http_read_chunk, or bytes in memory.
#ifndef QUILAN_HTTP_CHUNK_READ_H
#define QUILAN_HTTP_CHUNK_READ_H

#include <sys/types.h>

#include "http/http1_chunked.h"
#include "platform/support.h"
#include "platform/io_status.h"

namespace quilan::detail {

// Where the bytes of a chunked body come from. Both operations give ok, end
// at the end of the bytes, or why reading failed.
class chunk_source {
public:
    // Feeds p until it finishes.
    virtual io_result feed(chunk_head_parser &p) = 0;
    // Up to n (> 0) bytes into buf, *got of them (more than 0 with ok).
    virtual io_result read(char *buf, size_t n, size_t *got) = 0;

protected:
    ~chunk_source() = default;
};

// As http_read_chunk, from src.
bool_t read_chunk(chunk_source &src, char **pbuf, size_t *pread);

// A chunked body from src, read piece by piece into the caller's buffer,
// so that a chunk announced at any size costs no more memory than that.
class chunk_pieces {
public:
    explicit chunk_pieces(chunk_source &src) : src_(src) {}
    // Up to cap (> 0) data bytes into buf, reading size lines, each chunk's
    // CR LF (checked before its last piece is handed out) and the trailers
    // as they come: ok with *n > 0 bytes, or with *n 0 after the last
    // chunk; bad_reply when the framing is invalid (as read_chunk, with the
    // same log lines), invalid without a buffer, else what the source gave.
    io_result next(char *buf, size_t cap, size_t *n);

private:
    io_result terminator();
    chunk_source &src_;
    uint32_t left_ = 0;  // data bytes of the current chunk still to come
};

// Bytes in memory as a chunk source; consumed from the front.
class memory_chunks final : public chunk_source {
public:
    memory_chunks(const char *data, size_t size) : data_(data), left_(size) {}
    io_result feed(chunk_head_parser &p) override;
    io_result read(char *buf, size_t n, size_t *got) override;
    size_t left() const { return left_; }

private:
    const char *data_;
    size_t left_;
};

}  // namespace quilan::detail

#endif
