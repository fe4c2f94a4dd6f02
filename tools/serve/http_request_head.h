// The head of an HTTP/1.1 request, parsed fed bytes: up to four empty
// lines, the request line and the header lines up to the empty line, within
// the byte and line budgets of the configuration.
#ifndef QN_SERVE_HTTP_REQUEST_HEAD_H
#define QN_SERVE_HTTP_REQUEST_HEAD_H

#include <string>
#include <vector>

#include "config.h"
#include "request_parser.h"

namespace serve {

struct Header {
    std::string name;
    std::string value;
};

struct Request {
    std::string method;
    std::string path;
    int minor = 1;  // HTTP/1.minor
    std::vector<Header> headers;
    std::string body;
};

// Fills *req; finishes with 0 once the head is complete, or with 400, 431
// or 505.
class HttpHeadParser final : public RequestParser {
public:
    HttpHeadParser(const Config &cfg, Request *req);
    bool feed(const char *data, size_t n, size_t *used) override;

private:
    bool on_request_line(std::string_view line);
    bool on_header_line(std::string_view line);

    const Config &cfg_;
    Request *req_;
    size_t budget_;
    int empties_ = 0;
    bool in_fields_ = false;
    RequestLines lines_;
};

// The request as a chunked body of at most cfg.max_body bytes, appended to
// *body: finishes with 0 after the trailer lines, or with 400, 413 or 431.
class ChunkedBodyParser final : public RequestParser {
public:
    ChunkedBodyParser(const Config &cfg, std::string *body);
    bool feed(const char *data, size_t n, size_t *used) override;
    int status_at_end(bool timed_out) const override;

private:
    enum class State {
        Size,
        Data,
        DataEnd,
        Trailers
    };
    bool on_size_line(std::string_view line);
    bool on_line(quilan::detail::frame f);
    bool trailers_refused() const { return trailers_ > cfg_.max_header_count; }

    const Config &cfg_;
    std::string *body_;
    State state_ = State::Size;
    size_t left_ = 0;      // data bytes of the current chunk still to come
    size_t trailers_ = 0;  // trailer lines read
    RequestLines lines_;
};

}  // namespace serve

#endif
