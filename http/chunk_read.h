// Reading one chunk of a chunked body from a source of bytes: a socket for
// http_read_chunk, or bytes in memory.
#ifndef QUILAN_HTTP_CHUNK_READ_H
#define QUILAN_HTTP_CHUNK_READ_H

#include <sys/types.h>

#include "http/reply_head.h"

namespace quilan::detail {

class chunk_source {
public:
    // Feeds p until it finishes: 1, else 0 at the end of the bytes or -1
    // when reading failed (errno).
    virtual ssize_t feed(chunk_head_parser &p) = 0;
    // Up to n bytes into buf: more than 0, 0 at the end, -1 on failure.
    virtual ssize_t read(char *buf, size_t n) = 0;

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
    // as they come: true with *n > 0 bytes, or with *n 0 after the last
    // chunk; false when the framing is invalid or the bytes ended (as
    // read_chunk, with the same log lines), or a read failed (errno).
    bool_t next(char *buf, size_t cap, size_t *n);

private:
    bool_t terminator();
    chunk_source &src_;
    uint32_t left_ = 0;  // data bytes of the current chunk still to come
};

// Bytes in memory as a chunk source; consumed from the front.
class memory_chunks final : public chunk_source {
public:
    memory_chunks(const char *data, size_t size) : data_(data), left_(size) {}
    ssize_t feed(chunk_head_parser &p) override;
    ssize_t read(char *buf, size_t n) override;
    size_t left() const { return left_; }

private:
    const char *data_;
    size_t left_;
};

}  // namespace quilan::detail

#endif
