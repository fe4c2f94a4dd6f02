// The session protocol's reply head, fed bytes.
#include "client/qlp_reply_head.h"

#include <cstdio>

#include "http/http_internal.h"
#include "quilan/client.h"

namespace quilan::detail {

// Assembles a reply head from byte chunks and reduces it to one result code. feed passes bytes to
// the framer, which fills line_; a complete line goes to on_line, which checks it by its number,
// and finish records the outcome. After that, feed consumes nothing and keeps returning true.
qlp_reply_head::qlp_reply_head() : framer_(line_, sizeof line_, line_rules{sizeof line_}) {}

bool qlp_reply_head::finish(int result)
{
    result_ = result;
    finished_ = true;
    return true;
}

void qlp_reply_head::end_of_input()
{
    static constexpr int kCantRead[] = {QN_QLP_ERR_CANT_READ_REPLY_LINE_1,
                                        QN_QLP_ERR_CANT_READ_REPLY_LINE_2,
                                        QN_QLP_ERR_CANT_READ_REPLY_LINE_3};
    if (!finished_)
        finish(kCantRead[line_no_ - 1]);
}

bool qlp_reply_head::feed(const char *data, size_t n, size_t *used)
{
    *used = 0;
    if (finished_)
        return true;
    frame f = framer_.feed(data, n, used);
    if (f == frame::more)
        return false;
    if (f == frame::error) {
        end_of_input();
        return true;
    }
    return on_line();
}

bool qlp_reply_head::on_line()
{
    const int line_no = line_no_++;
    if (line_[0] != '\0' && http_snoop_level() >= 1)
        printf("%s\n", line_);
    if (line_no == 3)
        return finish(line_[0] == '\0' ? int(QN_HTTP_STATUS_OK)
                                       : int(QN_QLP_ERR_CANT_READ_REPLY_LINE_3));
    if (line_[0] == '\0')
        return finish(QN_QLP_ERR_SERVER_DROPPED_CONNECTION);
    if (line_no == 1) {
        if (sscanf(line_, "BRELIX-D/1.0 %d", &status_) != 1)
            return finish(QN_QLP_ERR_CANT_DECODE_REPLY_STATUS_LINE);
        return status_ != QN_HTTP_STATUS_OK ? finish(status_) : false;
    }
    if (sscanf(line_, "Content-length: %d", &length_) != 1)
        return finish(QN_QLP_ERR_CANT_DECODE_REPLY_CONTENT_LENGTH_LINE);
    return false;
}

}  // namespace quilan::detail
