// One accepted connection, plain or TLS, on a non-blocking socket with
// deadlines on every read and write.
#ifndef QN_SERVE_STREAM_H
#define QN_SERVE_STREAM_H

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "request_parser.h"

namespace serve {

int64_t now_ms();

// Once set (at shutdown), no read or write of any stream waits beyond this
// time, so that stalled peers cannot hold the shutdown up; plain streams
// waiting idle between requests stop waiting at once (Shutdown).
void set_shutdown_deadline(int64_t deadline_ms);
// True once set_shutdown_deadline has been called.
bool shutdown_started();

// Sends bytes on a fresh connection without waiting (a refusal: whatever
// fits goes out), then ends and closes it.
void send_and_close(int fd, std::string_view bytes);

enum class IoResult { Ok, Eof, Error, Timeout, Shutdown };

class Stream {
public:
    // Takes ownership of fd. ctx non-null makes it a TLS server connection.
    Stream(int fd, SSL_CTX *ctx, std::string peer);
    ~Stream();
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;

    // TLS handshake (no-op for plain connections); Shutdown once wake_fd
    // (when not -1) is readable.
    IoResult handshake(int64_t deadline, int wake_fd = -1);

    // Reads up to n bytes (at least one) into buf. wake_fd, when not -1, is
    // polled too: once it is readable a read still waiting for its first
    // byte returns Shutdown.
    IoResult read_some(char *buf, size_t n, size_t *got, int64_t deadline, int wake_fd = -1);
    IoResult write_all(const char *data, size_t n, int64_t deadline);

    // Buffered helpers over read_some. feed hands buffered, then received
    // bytes to the parser until it has finished (Ok), leaving the bytes it
    // did not take buffered, or until reading fails.
    IoResult feed(RequestParser &parser, int64_t deadline);
    IoResult read_exact(std::string *out, size_t n, int64_t deadline);

    // Waits until request bytes are buffered (Ok at once when some are),
    // the deadline passes, the peer closes, or the server shuts down:
    // wake_fd becomes readable, or (a plain stream after an answer)
    // set_shutdown_deadline is called.
    IoResult await_data(int64_t deadline, int wake_fd);

    const std::string &peer() const { return peer_; }
    bool is_tls() const { return ssl_ != nullptr; }
    // Sends a TLS close_notify when possible, then closes the socket.
    void close();
    // Closes after an answer that left request bytes unread: stops sending,
    // then reads and drops what the peer still sends (up to 64 MiB or for
    // 2 s) so that the answer is not lost to a connection reset.
    void drain_and_close();

private:
    enum class Wait { Read, Write };
    IoResult wait(Wait what, int64_t deadline, int wake_fd);
    IoResult fill(int64_t deadline, int wake_fd);
    // The idle wait of a plain stream: blocking receives (SO_RCVTIMEO)
    // until bytes come, the deadline passes or the server shuts down.
    IoResult receive_idle(int64_t deadline);
    bool set_receive_timeout(int ms);

    int fd_;
    SSL *ssl_ = nullptr;
    std::string peer_;
    std::string pending_;
    bool answered_ = false;        // a write has completed
    int receive_timeout_ms_ = -1;  // SO_RCVTIMEO once blocking, else -1
};

// Runs parser over what the stream reads (Stream::feed): its status, or
// the status for input that stopped early.
int read_framed(Stream &stream, RequestParser &parser, int64_t deadline);

}  // namespace serve

#endif
