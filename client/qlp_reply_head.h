// Byte-fed parser of the session protocol's three-line reply head: the
// status line, the length line and the empty line. It never reads a
// connection; qn_qlp_process_reply_headers feeds it from one.
#ifndef QUILAN_CLIENT_QLP_REPLY_HEAD_H
#define QUILAN_CLIENT_QLP_REPLY_HEAD_H

#include "platform/line_framer.h"

namespace quilan::detail {

class qlp_reply_head {
public:
    qlp_reply_head();
    qlp_reply_head(const qlp_reply_head &) = delete;
    qlp_reply_head &operator=(const qlp_reply_head &) = delete;

    size_t room() const { return framer_.room(); }
    // True once finished: result() is 200, another status, or a
    // QN_QLP_ERR_* code. Lines are C texts: a first NUL ends them.
    bool feed(const char *data, size_t n, size_t *used);
    // The input ended, failed or a line was too long: the code for the
    // line being read.
    void end_of_input();
    int result() const { return result_; }
    // The status of the status line, and the reply length of the length
    // line (0 before them).
    int status() const { return status_; }
    int content_length() const { return length_; }

private:
    bool finish(int result);
    bool on_line();

    char line_[128];
    line_framer framer_;
    int line_no_ = 1;
    int result_ = 0;
    int status_ = 0;
    int length_ = 0;
    bool finished_ = false;
};

}  // namespace quilan::detail

#endif
