// One chunk of a chunked body: the size line, the data and its CR LF, or
// the trailers after the last chunk.
#include "http/chunk_read.h"

#include <cstring>

#include "platform/growbuf.h"

namespace quilan::detail {
namespace {

// Reads one chunk-size line (or the trailers after the last chunk): 1 with
// the chunk's size (0 for the last), 0 on a failure, which is logged.
bool_t read_chunk_head(chunk_source &src, uint32_t *size)
{
    using outcome = chunk_head_parser::outcome;
    chunk_head_parser head;
    if (src.feed(head) <= 0)
        return 0;
    switch (head.result()) {
        case outcome::invalid:
            log_message(LOG_PRIO_ERR, "Invalid chunked transfer coding: \"%s\"\n", head.line());
            return 0;
        case outcome::too_large:
            log_message(LOG_PRIO_ERR, "Chunk size too large: \"%s\"\n", head.line());
            return 0;
        case outcome::last: *size = 0; return 1;
        case outcome::data: *size = head.size(); return 1;
        default: return 0;
    }
}

}  // namespace

bool_t read_chunk(chunk_source &src, char **pbuf, size_t *pread)
{
    if (pbuf == nullptr || pread == nullptr)
        return 0;
    uint32_t size = 0;
    if (!read_chunk_head(src, &size))
        return 0;
    if (size == 0) {
        *pbuf = nullptr;
        *pread = 0;
        return 1;
    }
    // The buffer grows with the bytes that actually arrive, so that a peer
    // announcing a huge chunk and sending little costs little memory.
    constexpr size_t kChunkStep = 64 * 1024;
    const size_t total = size_t(size) + 2;  // the data and its CR LF
    growbuf buf(total + 1, kChunkStep);     // and the buffer's terminator
    while (buf.size() < total) {
        if (buf.ensure(1) != grow::ok) {
            log_no_memory("chunk buffer");
            return 0;
        }
        ssize_t n = src.read(buf.end(), buf.capacity() - buf.size() - 1);
        if (n <= 0)
            return 0;
        buf.added(size_t(n));
    }
    unsigned char cr = static_cast<unsigned char>(buf.data()[size]);
    unsigned char lf = static_cast<unsigned char>(buf.data()[size + 1]);
    if (cr != '\r' || lf != '\n') {
        log_message(LOG_PRIO_ERR, "Invalid chunk terminator: %02Xh %02Xh\n", cr, lf);
        return 0;
    }
    buf.terminate();
    *pbuf = buf.release();
    *pread = size;
    return 1;
}

bool_t chunk_pieces::terminator()
{
    char crlf[2];
    for (size_t have = 0; have < sizeof crlf;) {
        ssize_t n = src_.read(crlf + have, sizeof crlf - have);
        if (n <= 0)
            return 0;
        have += size_t(n);
    }
    if (crlf[0] != '\r' || crlf[1] != '\n') {
        log_message(LOG_PRIO_ERR, "Invalid chunk terminator: %02Xh %02Xh\n",
                    static_cast<unsigned char>(crlf[0]), static_cast<unsigned char>(crlf[1]));
        return 0;
    }
    return 1;
}

bool_t chunk_pieces::next(char *buf, size_t cap, size_t *n)
{
    *n = 0;
    if (buf == nullptr || cap == 0)
        return 0;
    if (left_ == 0) {
        uint32_t size = 0;
        if (!read_chunk_head(src_, &size))
            return 0;
        if (size == 0)
            return 1;
        left_ = size;
    }
    const size_t want = cap < left_ ? cap : left_;
    for (size_t got = 0; got < want;) {
        ssize_t r = src_.read(buf + got, want - got);
        if (r <= 0)
            return 0;
        got += size_t(r);
    }
    left_ -= uint32_t(want);
    // The chunk's last piece goes out only behind a good CR LF, as a whole
    // chunk would.
    if (left_ == 0 && !terminator())
        return 0;
    *n = want;
    return 1;
}

ssize_t memory_chunks::feed(chunk_head_parser &p)
{
    size_t used = 0;
    const bool finished = feed_bytes(p, data_, left_, &used);
    data_ += used;
    left_ -= used;
    return finished ? 1 : 0;
}

ssize_t memory_chunks::read(char *buf, size_t n)
{
    if (n > left_)
        n = left_;
    memcpy(buf, data_, n);
    data_ += n;
    left_ -= n;
    return ssize_t(n);
}

}  // namespace quilan::detail
