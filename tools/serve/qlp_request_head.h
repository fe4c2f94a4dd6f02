// The head of a session-protocol request, parsed fed bytes: the protocol
// line and the header lines (user, password, length) up to the empty line.
#ifndef QN_SERVE_QLP_REQUEST_HEAD_H
#define QN_SERVE_QLP_REQUEST_HEAD_H

#include <string>

#include "config.h"
#include "request_parser.h"

namespace serve {

struct qlp_head {
    std::string user;
    std::string password;
    bool have_user = false, have_password = false, have_length = false;
    size_t length = 0;
};

// Fills *head; finishes with 0 once the head is complete, or with 400,
// 411, 431 or 505.
class qlp_head_parser final : public request_parser {
public:
    qlp_head_parser(const config &cfg, qlp_head *head);
    bool feed(const char *data, size_t n, size_t *used) override;
    int status_at_end(bool timed_out) const override;

private:
    bool on_field(std::string_view line);
    bool fields_refused() const { return in_fields_ && count_ > cfg_.max_header_count; }

    const config &cfg_;
    qlp_head *head_;
    size_t budget_;
    size_t count_ = 0;  // header lines read
    bool in_fields_ = false;
    request_lines lines_;
};

}  // namespace serve

#endif
