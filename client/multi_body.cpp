// The byte-fed reply body of the engine's calls.
#include "client/multi_body.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <new>

#include "platform/line_framer.h"
#include "platform/support.h"
#include "reply/reply_internal.h"

namespace quilan::detail {
namespace {

// Takes a reply body in pieces of any size and pushes its document bytes through the XML parser.
// feed passes them to feed_plain or feed_chunked; both go through push, which makes the parser on
// the first bytes and scans them with the attribute guard. The body ends in finish, which records
// the first outcome and gives the parser back; later calls change nothing. A body can be done
// right after construction, so done must be asked before waiting for bytes.
constexpr io_result kTooLarge{io_status::too_large, EFBIG};
constexpr io_result kBadFraming{io_status::bad_reply, 0};
// Chunk data is pushed in pieces of at most this size, as the chunked
// feeder does.
constexpr size_t kPiece = 16 * 1024;

void echo(const char *data, size_t n)
{
    if (xml_debug_level() > 0)
        std::fprintf(stderr, "%.*s", static_cast<int>(n), data);
}

}  // namespace

// A stated length over the limit fails before a byte is read, and a length of 0 ends the body
// without a parser. With chunked coding the length is ignored and the limit is checked as bytes
// arrive.
reply_body::reply_body(xml_ctx *ctx, long content_len, bool chunked, long max_body)
    : ctx_(ctx), len_(content_len), chunked_(chunked), max_(max_body), guard_(ctx->max_attributes),
      held_(growbuf::unlimited, kPiece)
{
    if (!chunked_ && max_ > 0 && len_ > max_)
        finish(false, kTooLarge, false);
    else if (!chunked_ && len_ == 0)
        finish(true, {}, false);
}

reply_body::~reply_body()
{
    // A parser still here was left in the middle of a document, so it is freed and not given back
    // for reuse. The context outlives the body and must not keep pointing to it.
    if (parser_) {
        push_parser_free(parser_);
        ctx_->parserCtxt = nullptr;
    }
    if (head_) {
        head_->~chunk_head_parser();
        mempool_free(mempool_default(), head_);
    }
}

// In chunked bodies the framing counts too: a chunk of 5 bytes sent as 5 CR LF hello CR LF adds 3
// + 5 + 2 = 10.
bool reply_body::count(size_t n)
{
    count_ += static_cast<long long>(n);
    return max_ <= 0 || count_ <= static_cast<long long>(max_);
}

// Pushes document bytes; false once the parse was stopped (guard, nesting)
// or no parser could be made (the body is then finished).
bool reply_body::push(const char *data, size_t n)
{
    if (n == 0 || stopped_)
        return !stopped_;
    echo(data, n);
    if (!parser_) {
        // The guard scans before there is a parser, so a refusal is remembered and applied once
        // the parser exists.
        const bool refused = !guard_.scan(data, n);
        // This thread's kept parser when it has one: a body usually comes
        // whole within one readiness, so parses on one thread rarely
        // overlap, and a new parser costs the XML library's global lock.
        parser_ = push_parser_take(&SAXHandlerStruct, ctx_, data, static_cast<int>(n));
        if (!parser_) {
            jv_error(ctx_, "%s", "out of memory");
            ctx_->no_memory = 1;
            // Finishing here lets the callers tell the two causes of false apart: done_ is set for
            // no memory, and not for a stopped parse.
            finish(false, {io_status::no_memory, ENOMEM}, false);
            return false;
        }
        ctx_->parserCtxt = parser_;
        if (refused) {
            guard_refuse(parser_, guard_);
            stopped_ = true;
        }
        return !stopped_;
    }
    if (guarded_push(parser_, guard_, data, static_cast<int>(n), 0) == XML_ERR_DEEP_NESTED)
        stopped_ = true;
    return !stopped_;
}

void reply_body::finish(bool fed, const io_result &why, bool terminate)
{
    // The first outcome stands.
    if (done_)
        return;
    done_ = true;
    at_ = at::finished;
    if (parser_) {
        // The closing call tells the parser that the document is complete; it is left out after a
        // stop and when the input failed.
        if (terminate && !stopped_)
            xmlParseChunk(parser_, nullptr, 0, 1);
        push_parser_give_back(&SAXHandlerStruct, parser_);
        parser_ = nullptr;
        ctx_->parserCtxt = nullptr;
    }
    result_ = {fed ? 1 : 0, why};
}

bool reply_body::feed(const char *data, size_t n, size_t *used)
{
    *used = 0;
    if (done_)
        return true;
    return chunked_ ? feed_chunked(data, n, used) : feed_plain(data, n, used);
}

bool reply_body::feed_plain(const char *data, size_t n, size_t *used)
{
    // A known length is never read past; without one the largest size
    // bounds what may come.
    if (len_ >= 0 && static_cast<long long>(n) > len_ - count_)
        n = static_cast<size_t>(len_ - count_);
    *used = n;
    // Only a body of unknown length is checked here; a known one was compared with the limit in
    // the constructor.
    if (len_ < 0 && !count(n)) {
        finish(false, kTooLarge, false);
        return true;
    }
    if (len_ >= 0)
        count_ += static_cast<long long>(n);
    if (!push(data, n)) {
        if (!done_)
            finish(true, {}, false);
        return true;
    }
    if (len_ >= 0 && count_ >= len_)
        finish(true, {}, true);
    return done_;
}

// The buffer is emptied whether or not the parser went on.
bool reply_body::push_held()
{
    const bool ok = push(held_.data(), held_.size());
    held_.clear();
    return ok;
}

bool reply_body::feed_chunked(const char *data, size_t n, size_t *used)
{
    using outcome = chunk_head_parser::outcome;
    while (*used < n && !done_) {
        const char *p = data + *used;
        const size_t avail = n - *used;
        switch (at_) {
            case at::size_line: {
                if (!head_) {
                    void *room = mempool_alloc(mempool_default(), sizeof(chunk_head_parser));
                    if (!room) {
                        ctx_->no_memory = 1;
                        finish(false, {io_status::no_memory, ENOMEM}, false);
                        return true;
                    }
                    head_ = new (room) chunk_head_parser();
                }
                size_t took = 0;
                const bool finished = feed_bytes(*head_, p, avail, &took);
                *used += took;
                if (!count(took)) {
                    finish(false, kTooLarge, false);
                    return true;
                }
                if (!finished)
                    break;
                const outcome o = head_->result();
                const uint32_t size = head_->size();
                // The outcome and size were copied first; the parser is then rebuilt in the same
                // room for the next chunk's size line.
                head_->~chunk_head_parser();
                new (head_) chunk_head_parser();
                if (o == outcome::last) {
                    finish(true, {}, true);
                } else if (o == outcome::data) {
                    left_ = size;
                    at_ = at::data;
                } else {
                    if (o == outcome::invalid)
                        log_message(LOG_PRIO_ERR, "Invalid chunked transfer coding\n");
                    finish(true, kBadFraming, true);
                }
                break;
            }
            case at::data: {
                size_t take = avail < left_ ? avail : left_;
                // Never 0 here, since a full buffer is pushed before more data is taken. A chunk
                // of 40000 bytes goes as 16384 and 16384, and the last 7232 wait for the CR LF.
                if (take > kPiece - held_.size())
                    take = kPiece - held_.size();
                *used += take;
                if (!count(take)) {
                    finish(false, kTooLarge, false);
                    return true;
                }
                if (held_.append(p, take) != grow::ok) {
                    ctx_->no_memory = 1;
                    finish(false, {io_status::no_memory, ENOMEM}, false);
                    return true;
                }
                left_ -= static_cast<uint32_t>(take);
                // Tested before the size of the buffer, so the end of a chunk stays held even when
                // it fills a whole piece.
                if (left_ == 0) {
                    at_ = at::crlf;
                    crlf_have_ = 0;
                } else if (held_.size() >= kPiece && !push_held()) {
                    if (!done_)
                        finish(false, {}, false);
                }
                break;
            }
            case at::crlf: {
                // The two bytes may come in separate calls, so they are gathered one by one.
                crlf_[crlf_have_++] = *p;
                *used += 1;
                if (!count(1)) {
                    finish(false, kTooLarge, false);
                    return true;
                }
                if (crlf_have_ < 2)
                    break;
                if (crlf_[0] != '\r' || crlf_[1] != '\n') {
                    log_message(LOG_PRIO_ERR, "Invalid chunk terminator: %02Xh %02Xh\n",
                                static_cast<unsigned char>(crlf_[0]),
                                static_cast<unsigned char>(crlf_[1]));
                    // The held end of the chunk is not pushed; what was pushed before is still
                    // parsed to its end.
                    finish(true, kBadFraming, true);
                    break;
                }
                if (!push_held()) {
                    if (!done_)
                        finish(false, {}, false);
                    break;
                }
                at_ = at::size_line;
                break;
            }
            case at::finished: break;
        }
    }
    return done_;
}

void reply_body::end_of_stream()
{
    if (done_)
        return;
    // Without a length and unchunked, the end of the stream ends the body;
    // otherwise bytes were lost.
    const bool whole = !chunked_ && len_ < 0;
    // A body of length 100 that ends after 40 bytes gives fed 1 with status end; one that ends
    // before its first byte gives fed 0.
    finish(chunked_ || count_ > 0 || whole, whole ? io_result{} : io_result{io_status::end, 0},
           true);
}

// The parser is not told that the document ended, unlike at the end of the stream.
void reply_body::failed(const io_result &why) { finish(false, why, false); }

}  // namespace quilan::detail
