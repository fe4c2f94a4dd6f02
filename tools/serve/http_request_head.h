// The head of an HTTP/1.1 request, parsed fed bytes: up to four empty
// lines, the request line and the header lines up to the empty line, within
// the byte and line budgets of the configuration.
#ifndef QN_SERVE_HTTP_REQUEST_HEAD_H
#define QN_SERVE_HTTP_REQUEST_HEAD_H

#include <string>
#include <vector>

#include "config.h"
#include "http/http1_chunked.h"
#include "request_parser.h"

namespace serve {

struct header {
    std::string name;
    std::string value;
};

struct request {
    std::string method;
    std::string path;
    int minor = 1;  // HTTP/1.minor
    std::vector<header> headers;
    std::string body;
};

// Fills *req; finishes with 0 once the head is complete, or with 400, 431
// or 505.
class http_head_parser final : public request_parser {
public:
    http_head_parser(const config &cfg, request *req);
    bool feed(const char *data, size_t n, size_t *used) override;

private:
    bool on_request_line(std::string_view line);
    bool on_header_line(std::string_view line);

    const config &cfg_;
    request *req_;
    size_t budget_;
    int empties_ = 0;
    bool in_fields_ = false;
    request_lines lines_;
};

// The request as a chunked body of at most cfg.max_body bytes, appended to
// *body (nullptr: the data is dropped): finishes with 0 after the trailer
// lines, or with 400, 413 or 431.
class chunked_body_parser final : public request_parser {
public:
    chunked_body_parser(const config &cfg, std::string *body);
    bool feed(const char *data, size_t n, size_t *used) override;
    int status_at_end(bool timed_out) const override;

private:
    std::string *body_;
    quilan::detail::chunked_body chunks_;
};

}  // namespace serve

#endif
