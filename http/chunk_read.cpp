// One chunk of a chunked body: the size line, the data and its CR LF, or
// the trailers after the last chunk.
#include "http/chunk_read.h"

#include <cstring>

#include "platform/growbuf.h"

namespace quilan::detail {
namespace {

constexpr io_result kBadFraming{io_status::bad_reply, 0};

// Reads one chunk-size line (or the trailers after the last chunk): ok with
// the chunk's size (0 for the last), bad_reply for a line that is no size
// line (logged), or what the source gave.
io_result read_chunk_head(chunk_source &src, uint32_t *size)
{
    using outcome = chunk_head_parser::outcome;
    chunk_head_parser head;
    if (io_result r = src.feed(head); !r.ok())
        return r;
    switch (head.result()) {
        case outcome::invalid:
            log_message(LOG_PRIO_ERR, "Invalid chunked transfer coding: \"%s\"\n", head.line());
            return kBadFraming;
        case outcome::too_large:
            log_message(LOG_PRIO_ERR, "Chunk size too large: \"%s\"\n", head.line());
            return kBadFraming;
        case outcome::last: *size = 0; return {};
        case outcome::data: *size = head.size(); return {};
        default: return kBadFraming;
    }
}

}  // namespace

bool_t read_chunk(chunk_source &src, char **pbuf, size_t *pread)
{
    if (pbuf == nullptr || pread == nullptr)
        return 0;
    uint32_t size = 0;
    if (!read_chunk_head(src, &size).ok())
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
        size_t got = 0;
        if (!src.read(buf.end(), buf.capacity() - buf.size() - 1, &got).ok())
            return 0;
        buf.added(got);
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

io_result chunk_pieces::terminator()
{
    char crlf[2];
    for (size_t have = 0; have < sizeof crlf;) {
        size_t got = 0;
        if (io_result r = src_.read(crlf + have, sizeof crlf - have, &got); !r.ok())
            return r;
        have += got;
    }
    if (crlf[0] != '\r' || crlf[1] != '\n') {
        log_message(LOG_PRIO_ERR, "Invalid chunk terminator: %02Xh %02Xh\n",
                    static_cast<unsigned char>(crlf[0]), static_cast<unsigned char>(crlf[1]));
        return kBadFraming;
    }
    return {};
}

io_result chunk_pieces::next(char *buf, size_t cap, size_t *n)
{
    *n = 0;
    if (buf == nullptr || cap == 0)
        return {io_status::invalid, 0};
    if (left_ == 0) {
        uint32_t size = 0;
        if (io_result r = read_chunk_head(src_, &size); !r.ok())
            return r;
        if (size == 0)
            return {};
        left_ = size;
    }
    const size_t want = cap < left_ ? cap : left_;
    for (size_t got = 0; got < want;) {
        size_t r = 0;
        if (io_result why = src_.read(buf + got, want - got, &r); !why.ok())
            return why;
        got += r;
    }
    left_ -= uint32_t(want);
    // The chunk's last piece goes out only behind a good CR LF, as a whole
    // chunk would.
    if (left_ == 0)
        if (io_result r = terminator(); !r.ok())
            return r;
    *n = want;
    return {};
}

io_result memory_chunks::feed(chunk_head_parser &p)
{
    size_t used = 0;
    const bool finished = feed_bytes(p, data_, left_, &used);
    data_ += used;
    left_ -= used;
    return finished ? io_result{} : io_result{io_status::end, 0};
}

io_result memory_chunks::read(char *buf, size_t n, size_t *got)
{
    if (n > left_)
        n = left_;
    memcpy(buf, data_, n);
    data_ += n;
    left_ -= n;
    *got = n;
    return n > 0 ? io_result{} : io_result{io_status::end, 0};
}

}  // namespace quilan::detail
