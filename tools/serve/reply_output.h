// The bytes of one answer on their way out: a head and a body, the body
// optionally in chunked coding made as it is sent (no second copy of a
// large body), written without blocking to a plain socket (gathered into
// one sendmsg) or a TLS connection. The writer keeps its place between
// calls.
#ifndef QN_SERVE_REPLY_OUTPUT_H
#define QN_SERVE_REPLY_OUTPUT_H

#include <openssl/ssl.h>

#include <cstddef>
#include <string>

namespace serve {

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
    bool pending() const { return pos_ < total_; }
    // Writes what the connection takes now: done once everything is out,
    // again when it would block (wait for writability), error when the
    // connection failed. Large bodies are released once sent.
    write_result write(int fd, SSL *ssl);
    // Forgets the answer and its storage.
    void clear();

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
};

}  // namespace serve

#endif
