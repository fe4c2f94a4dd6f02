// Sending an answer without blocking: sendmsg on plain sockets, a record's
// worth at a time over TLS, chunked coding made on the way.
#include "reply_output.h"

#include <openssl/err.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "request_budget.h"

namespace serve {
namespace {

// Sends a head and a body as one virtual sequence of total_ bytes, in which pos_ marks the first
// byte not yet sent. start fixes the layout, pieces maps what follows pos_ to pointers into the
// stored strings and the chunk framing, and write sends those pieces, advances pos_ by what was
// taken and asks again. Since pos_ is the sole record of progress, a partial write can stop at any
// byte, even inside a chunk's size line.
constexpr char kFullSize[] = "4000\r\n";  // kChunk in hexadecimal
constexpr size_t kFullSizeLen = sizeof kFullSize - 1;
constexpr char kEnd[] = "0\r\n\r\n";
constexpr size_t kEndLen = sizeof kEnd - 1;
// Bodies beyond this size give their storage back once sent.
constexpr size_t kKeepCapacity = 64 * 1024;
// The most pieces one write takes.
constexpr size_t kMaxPieces = 48;

static_assert(reply_output::kChunk == 0x4000, "kFullSize is the chunk size in hexadecimal");

}  // namespace

void reply_output::start(std::string head, std::string body, bool chunked)
{
    head_ = std::move(head);
    body_ = std::move(body);
    chunked_ = chunked;
    pos_ = 0;
    total_ = head_.size() + body_.size();
    if (chunked_) {
        const size_t full = body_.size() / kChunk, rest = body_.size() % kChunk;
        // A chunked body of 40000 bytes makes two full chunks and a rest of 7232: 2 * 8 bytes of
        // framing, 5 for the end and 8 around the last chunk (its size line "1c40" and two line
        // ends) add 29.
        total_ += full * (kFullSizeLen + 2) + kEndLen;
        last_size_len_ = 0;
        // A short chunk is framed only when bytes remain, as a chunk of size zero would end the
        // body.
        if (rest > 0) {
            last_size_len_ =
                static_cast<size_t>(std::snprintf(last_size_, sizeof last_size_, "%zx\r\n", rest));
            total_ += last_size_len_ + 2;
        }
    }
}

void reply_output::charge(request_budget *budget, size_t bytes)
{
    if (budget_ != nullptr)
        budget_->release(charged_);
    budget_ = budget;
    charged_ = budget != nullptr ? bytes : 0;
}

void reply_output::clear()
{
    // This also resets budget_, so the destructor can clear again without releasing twice.
    charge(nullptr, 0);
    if (body_.capacity() > kKeepCapacity)
        std::string().swap(body_);
    else
        body_.clear();
    head_.clear();
    pos_ = total_ = 0;
}

size_t reply_output::pieces(piece *out, size_t max)
{
    size_t n = 0, at = pos_;
    // Expects ranges in ascending order: at moves past each one taken, and once the array is full
    // the later ones are left for the next call.
    auto add = [&](const char *data, size_t size, size_t start) {
        // The part of [start, start + size) at or after pos_.
        if (n < max && at < start + size && at >= start) {
            out[n++] = {data + (at - start), start + size - at};
            at = start + size;
        }
    };
    add(head_.data(), head_.size(), 0);
    size_t start = head_.size();
    if (!chunked_) {
        add(body_.data(), body_.size(), start);
        return n;
    }
    // Skip whole chunks before pos_ without walking them.
    const size_t framed = kFullSizeLen + kChunk + 2;
    const size_t full = body_.size() / kChunk;
    size_t k = at > start ? (at - start) / framed : 0;
    // The tail can be longer than a framed chunk of 16392 bytes: a rest of 16383 takes 16396 with
    // its framing and the end, so the division may give one too many.
    if (k > full)
        k = full;
    start += k * framed;
    for (; k < full && n < max; ++k) {
        add(kFullSize, kFullSizeLen, start);
        add(body_.data() + k * kChunk, kChunk, start + kFullSizeLen);
        add("\r\n", 2, start + kFullSizeLen + kChunk);
        start += framed;
    }
    if (k < full)
        return n;
    const size_t rest = body_.size() % kChunk;
    if (rest > 0) {
        add(last_size_, last_size_len_, start);
        add(body_.data() + full * kChunk, rest, start + last_size_len_);
        add("\r\n", 2, start + last_size_len_ + rest);
        start += last_size_len_ + rest + 2;
    }
    add(kEnd, kEndLen, start);
    return n;
}

write_result reply_output::write(int fd, SSL *ssl)
{
    while (pos_ < total_) {
        piece p[kMaxPieces];
        size_t n = pieces(p, kMaxPieces);
        if (ssl == nullptr) {
            iovec iov[kMaxPieces];
            for (size_t i = 0; i < n; ++i)
                iov[i] = {const_cast<char *>(p[i].data), p[i].size};
            msghdr msg{};
            msg.msg_iov = iov;
            msg.msg_iovlen = n;
            // The flags make a closed peer an error instead of a SIGPIPE, and keep the call from
            // waiting even on a blocking socket.
            ssize_t rc = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (rc < 0) {
                if (errno == EINTR)
                    continue;
                return errno == EAGAIN || errno == EWOULDBLOCK ? write_result::again
                                                               : write_result::error;
            }
            pos_ += static_cast<size_t>(rc);
            continue;
        }
        // TLS: the pieces gathered into one record's worth. A retry after
        // a blocked write gathers the same bytes again.
        thread_local char record[16 * 1024];
        size_t len = 0;
        for (size_t i = 0; i < n && len < sizeof record; ++i) {
            size_t take = std::min(p[i].size, sizeof record - len);
            std::memcpy(record + len, p[i].data, take);
            len += take;
        }
        // SSL_get_error also looks at the thread's error queue, where an entry left by earlier
        // work would pass for a failure of this write.
        ERR_clear_error();
        size_t done = 0;
        if (SSL_write_ex(ssl, record, len, &done) == 1) {
            pos_ += done;
            continue;
        }
        int err = SSL_get_error(ssl, 0);
        if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ)
            return write_result::again;
        return write_result::error;
    }
    clear();
    return write_result::done;
}

}  // namespace serve
