// The bytes of one answer on their way out: a head and a body, the body
// optionally in chunked coding made as it is sent (no second copy of a
// large body), written without blocking to a plain socket (gathered into
// one sendmsg) or a TLS connection. The writer keeps its place between
// calls. An answer may carry a charge to the reply memory budget
// (reply_memory.h), released once it has gone out or is forgotten.
#ifndef QN_SERVE_REPLY_OUTPUT_H
#define QN_SERVE_REPLY_OUTPUT_H

#include <openssl/ssl.h>

#include <cstddef>
#include <string>

namespace serve {

class request_budget;

enum class write_result {
    done,
    again,
    error
};

class reply_output {
public:
    // Chunks of a chunked body carry this many bytes (the last fewer).
    static constexpr size_t kChunk = 16 * 1024;

    // Starts an answer; head and body are taken over.
    void start(std::string head, std::string body, bool chunked);
    // The answer's memory is charged to budget (null: none) for bytes.
    void charge(request_budget *budget, size_t bytes);
    bool pending() const { return pos_ < total_; }
    // Bytes of the answer sent so far.
    size_t sent() const { return pos_; }
    // Writes what the connection takes now: done once everything is out,
    // again when it would block (wait for writability), error when the
    // connection failed. Large bodies are released once sent.
    write_result write(int fd, SSL *ssl);
    // Forgets the answer and its storage, and releases its charge.
    void clear();
    ~reply_output() { clear(); }
    reply_output() = default;
    reply_output(const reply_output &) = delete;
    reply_output &operator=(const reply_output &) = delete;

private:
    struct piece {
        const char *data;
        size_t size;
    };
    // Fills up to max pieces of what follows pos_; their count.
    size_t pieces(piece *out, size_t max);

    std::string head_, body_;
    bool chunked_ = false;
    size_t pos_ = 0, total_ = 0;
    char last_size_[24] = "";  // the size line of the last, short chunk
    size_t last_size_len_ = 0;
    request_budget *budget_ = nullptr;
    size_t charged_ = 0;
};

}  // namespace serve

#endif
