// Fuzz entry for the request framing of quilan-serve: the input is one
// connection's bytes for the HTTP or the session front end (first byte),
// fed straight to the request parsers: HTTP heads one after another, each
// followed by its chunked or counted body; or one session head. Every
// input is fed twice, whole and in small pieces, with the same outcome.
#ifndef QN_FUZZ_SERVE_ENTRY_H
#define QN_FUZZ_SERVE_ENTRY_H

#include <string>
#include <vector>

#include "fuzz/fuzz_entries.h"
#include "platform/text.h"
#include "tools/serve/config.h"
#include "tools/serve/http_request_head.h"
#include "tools/serve/qlp_request_head.h"

namespace qn_fuzz {

namespace detail {

inline const serve::config &serve_config()
{
    static const serve::config *cfg = [] {
        auto *c = new serve::config();
        c->max_body = 64 * 1024;
        c->max_header_bytes = 4096;
        c->max_header_count = 32;
        return c;
    }();
    return *cfg;
}

// What one feed of a parser gave: its status (or the status for input that
// ended early) and the bytes it took.
struct Framed {
    int status = 0;
    size_t used = 0;
    bool operator==(const Framed &o) const { return status == o.status && used == o.used; }
};

inline Framed frame_with(serve::request_parser &p, const char *data, size_t size, size_t piece)
{
    Fed fed = feed_pieces(p, data, size, piece);
    return {fed.finished ? p.status() : p.status_at_end(false), fed.used};
}

// The HTTP requests of a connection, as the session reads them; a record
// of statuses, bytes taken and what was framed.
inline std::string frame_http(const char *data, size_t size, size_t piece)
{
    const serve::config &cfg = serve_config();
    std::string record;
    size_t off = 0;
    for (int n = 0; n < 64 && off < size; ++n) {
        serve::request req;
        serve::http_head_parser head(cfg, &req);
        Framed h = frame_with(head, data + off, size - off, piece);
        QN_FUZZ_CHECK(h.used <= size - off);
        off += h.used;
        record += "H" + std::to_string(h.status) + ":" + std::to_string(h.used) + " " + req.method +
                  " " + req.path + " " + std::to_string(req.headers.size()) + "\n";
        if (h.status != 0)
            break;
        QN_FUZZ_CHECK(req.headers.size() <= cfg.max_header_count);
        bool chunked = false;
        size_t length = 0;
        for (const serve::header &hd : req.headers) {
            QN_FUZZ_CHECK(quilan::detail::text_is_token(hd.name));
            if (quilan::detail::text_equals_nocase(hd.name, "Transfer-Encoding"))
                chunked = true;
            if (quilan::detail::text_equals_nocase(hd.name, "Content-Length"))
                length = std::strtoul(hd.value.c_str(), nullptr, 10);
        }
        if (chunked) {
            serve::chunked_body_parser body(cfg, &req.body);
            Framed b = frame_with(body, data + off, size - off, piece);
            QN_FUZZ_CHECK(req.body.size() <= cfg.max_body);
            off += b.used;
            record += "C" + std::to_string(b.status) + ":" + std::to_string(b.used) + " " +
                      std::to_string(req.body.size()) + "\n";
            if (b.status != 0)
                break;
        } else {
            off += std::min(length, size - off);
        }
    }
    return record;
}

inline std::string frame_qlp(const char *data, size_t size, size_t piece)
{
    serve::qlp_head head;
    serve::qlp_head_parser p(serve_config(), &head);
    Framed f = frame_with(p, data, size, piece);
    QN_FUZZ_CHECK(f.used <= size);
    return std::to_string(f.status) + ":" + std::to_string(f.used) + " " + head.user + " " +
           head.password + " " + std::to_string(head.length);
}

}  // namespace detail

inline int entry_serve_framing(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    if (size > kMaxInput)
        size = kMaxInput;
    const bool qlp = data[0] & 1;
    const char *text = reinterpret_cast<const char *>(data + 1);
    const size_t n = size - 1;
    auto run = qlp ? detail::frame_qlp : detail::frame_http;
    const std::string whole = run(text, n, 0);
    QN_FUZZ_CHECK(run(text, n, split_of(data, size)) == whole);
    return 0;
}

}  // namespace qn_fuzz

#endif
