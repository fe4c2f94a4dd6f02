// Scripted loopback byte server for tests.
//
// A Peer listens on 127.0.0.1 (or ::1) on a free port and runs a script for
// each of a bounded number of connections, on its own thread. The script
// gets a Conn and reads, records, answers and closes:
//
//   qn_test::Peer peer([](qn_test::Conn &c) {
//       c.read_request();                       // head + Content-Length/chunked body
//       c.send(qn_test::http_reply("ok"));           // support/replies.h
//   });                                          // the connection closes after the script
//   ... connect to peer.port() ...
//   EXPECT_EQ(peer.request(0), "POST / HTTP/1.1\r\n...");
//
// Every blocking step (accept, TLS handshake, read, send) has a time-out
// (PeerOptions::timeout_ms), the thread stops after max_connections
// connections or when no client came within the time-out, and the
// destructor wakes and joins it: a Peer never outlives its test.
//
// With PeerOptions::tls the peer speaks TLS with the given certificate and
// key (see certs.h); with require_client_cert it also demands a client
// certificate signed by client_ca_file, with request_client_cert it asks
// for one and goes on without.
#ifndef QN_TEST_SUPPORT_PEER_H
#define QN_TEST_SUPPORT_PEER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/head.h"

namespace qn_test {

// A one-shot flag that one thread sets and another awaits with a time-out.
class Event {
public:
    void set();
    // True when set before the time-out ran out.
    bool wait(int timeout_ms = 3000);
    bool is_set();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool set_ = false;
};

struct PeerOptions {
    bool ipv6 = false;        // listen on ::1 instead of 127.0.0.1
    int max_connections = 1;  // connections served before the thread ends
    int timeout_ms = 3000;    // bound of every blocking step
    bool tls = false;
    std::string cert_file;  // server certificate (PEM), with tls
    std::string key_file;   // its key (PEM, not encrypted)
    bool require_client_cert = false;
    // Asks for a client certificate but accepts a client without one.
    bool request_client_cert = false;
    std::string client_ca_file;  // CA that must have signed the client's certificate
};

// One accepted connection, as seen by the script.
class Conn {
public:
    // Bytes received so far on this connection.
    const std::string &received() const { return received_; }
    // The connection's number, counting from 0.
    int index() const { return index_; }

    // Reads until `marker` occurs in the received bytes; false on end of
    // stream, error or time-out.
    bool read_until(std::string_view marker);
    // Reads until n more bytes have arrived.
    bool read_bytes(size_t n);
    // Reads one whole HTTP request: the head, then a body of Content-Length
    // bytes or a chunked body up to its last chunk and empty trailer.
    bool read_request();
    // Reads until the client closes (or the time-out).
    bool read_to_eof();
    // Sends all bytes; false on failure.
    bool send(std::string_view bytes);
    // Closes the connection now (a TLS close notify first); later steps fail.
    void close();
    // Closes with a reset (SO_LINGER 0) instead of an orderly close.
    void reset();
    // Ends the sending side only (a TLS close notify, or a TCP FIN) and
    // goes on reading what the client still sends.
    void shutdown_write();
    // Subject of the client's certificate ("" without one), with TLS.
    std::string peer_subject() const;
    // Whether the TLS handshake resumed an earlier session.
    bool session_reused() const;
    // The server name the client sent in its TLS hello ("" without one).
    std::string server_name() const;

private:
    friend class Peer;
    Conn(int fd, void *ssl, int index, int timeout_ms);
    ~Conn();
    long raw_read(char *buf, size_t n);
    // Feeds p (feed(data, n, &used): true once finished) the received
    // bytes from *pos on, reading one more byte whenever it has taken all
    // that arrived, so that nothing of the next request is read; false
    // when the connection ends first.
    template <class Parser> bool feed_received(Parser &p, size_t *pos)
    {
        for (;;) {
            size_t used = 0;
            const bool finished = quilan::detail::feed_bytes(p, received_.data() + *pos,
                                                             received_.size() - *pos, &used);
            *pos += used;
            if (finished)
                return true;
            if (!read_bytes(1))
                return false;
        }
    }
    // The next line of the received bytes from *pos on, reading as needed;
    // frame::error also when the connection ends first.
    quilan::detail::frame next_line(Lines &lines, size_t *pos);
    int fd_;
    void *ssl_;
    int index_;
    int timeout_ms_;
    std::string received_;
};

class Peer {
public:
    using Script = std::function<void(Conn &)>;

    explicit Peer(Script script, PeerOptions options = {});
    ~Peer();
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    uint16_t port() const { return port_; }
    // "127.0.0.1" or "::1".
    std::string host() const;
    // "<scheme>://127.0.0.1:<port>/<path>" (brackets around ::1).
    std::string url(std::string_view scheme = "http", std::string_view path = "") const;

    // Waits until the thread has ended (all connections served, or the
    // time-outs ran out); true if it ended within timeout_ms.
    bool wait_done(int timeout_ms = 5000);
    // Bytes received on connection i, recorded when its script ended (the
    // connection is closed by then); waits until then, or until the thread
    // ended or timeout_ms ran out. "" for a connection that never came.
    std::string request(size_t i = 0, int timeout_ms = 5000);
    // Number of connections accepted (after wait_done).
    size_t connections();
    // The server side's TLS handshake error texts, one per failed handshake.
    std::vector<std::string> tls_errors();

    // A script that reads one request and sends `reply`, then closes.
    static Script reply(std::string reply);

private:
    void run(Script script);
    PeerOptions opt_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    void *ctx_ = nullptr;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::vector<std::string> received_;
    std::vector<std::string> tls_errors_;
};

// A loopback port on which nothing listens (connections are refused); it
// stays reserved for this process.
uint16_t closed_port();

}  // namespace qn_test

#endif
