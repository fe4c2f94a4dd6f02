// A reply body fed as its bytes arrive: length-delimited, to the end of the
// stream, or chunked (framed by the same chunk head parser as the blocking
// feeders), pushed through the reply parser with the same attribute guard,
// and ending with the same feed_result the blocking feeders give.
#ifndef QUILAN_CLIENT_MULTI_BODY_H
#define QUILAN_CLIENT_MULTI_BODY_H

#include <libxml/parser.h>

#include "http/reply_head.h"
#include "platform/growbuf.h"
#include "reply/attr_guard.h"
#include "reply/bounded_feed.h"

namespace quilan::detail {

class reply_body {
public:
    // content_len -1: not known; max_body 0: no limit. ctx stays the
    // caller's and must outlive the body.
    reply_body(xml_ctx *ctx, long content_len, bool chunked, long max_body);
    ~reply_body();
    reply_body(const reply_body &) = delete;
    reply_body &operator=(const reply_body &) = delete;

    // Takes n bytes; *used of them were taken (fewer only once done). True
    // once the body is done.
    bool feed(const char *data, size_t n, size_t *used);
    // The stream ended, or reading failed with why (timed_out, lost).
    void end_of_stream();
    void failed(const io_result &why);

    bool done() const { return done_; }
    // How the body ended, once done.
    const feed_result &result() const { return result_; }

private:
    enum class at : unsigned char {
        size_line,
        data,
        crlf,
        finished
    };
    bool count(size_t n);
    bool push(const char *data, size_t n);
    bool feed_plain(const char *data, size_t n, size_t *used);
    bool feed_chunked(const char *data, size_t n, size_t *used);
    bool push_held();
    void finish(bool fed, const io_result &why, bool terminate);

    xml_ctx *ctx_;
    long len_;
    bool chunked_;
    long max_;
    long long count_ = 0;  // body bytes taken
    attr_guard guard_;
    xmlParserCtxtPtr parser_ = nullptr;
    bool stopped_ = false;  // the guard or the nesting limit stopped the parse
    bool done_ = false;
    feed_result result_{0, {}};
    // Chunked: where the framing stands, the size line, the data of the
    // chunk held until its CR LF is checked.
    at at_ = at::size_line;
    chunk_head_parser *head_ = nullptr;
    uint32_t left_ = 0;
    char crlf_[2];
    size_t crlf_have_ = 0;
    growbuf held_;
};

}  // namespace quilan::detail

#endif
