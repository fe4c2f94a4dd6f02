// The scripted loopback peer: events, connections (plain and TLS) and the
// listening thread (see peer.h).
#include "support/peer.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include "http/reply_head.h"

namespace qn_test {

// ---- Event ----------------------------------------------------------------

void Event::set()
{
    // The event stays set once set, so a wait() that starts later returns at once, and one set()
    // releases all the waiting threads.
    std::lock_guard<std::mutex> lock(mu_);
    set_ = true;
    cv_.notify_all();
}

bool Event::wait(int timeout_ms)
{
    std::unique_lock<std::mutex> lock(mu_);
    // The condition is checked under the lock before sleeping, so a set() just before the call is
    // not missed; false means that the time ran out.
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return set_; });
}

bool Event::is_set()
{
    std::lock_guard<std::mutex> lock(mu_);
    return set_;
}

// ---- Conn -----------------------------------------------------------------

namespace {

SSL *as_ssl(void *p) { return static_cast<SSL *>(p); }

std::string ssl_errors()
{
    std::string text;
    unsigned long e;
    char buf[256];
    // ERR_get_error takes each error off this thread's queue, so the next failed handshake does
    // not report these again.
    while ((e = ERR_get_error()) != 0) {
        ERR_error_string_n(e, buf, sizeof buf);
        if (!text.empty())
            text += "; ";
        text += buf;
    }
    // The queue can be empty, for instance when the client just closes the connection.
    return text.empty() ? "handshake failed" : text;
}

}  // namespace

// Takes over the socket and the TLS session, which close() or reset() releases; ssl is null on a
// plain connection.
Conn::Conn(int fd, void *ssl, int index, int timeout_ms)
    : fd_(fd), ssl_(ssl), index_(index), timeout_ms_(timeout_ms)
{}

Conn::~Conn() { close(); }

// The one place that reads from the socket for the loops below: the number of bytes, 0 at an
// orderly end, -1 on an error, a timeout or a closed connection.
long Conn::raw_read(char *buf, size_t n)
{
    if (fd_ < 0)
        return -1;
    if (ssl_) {
        int r = SSL_read(as_ssl(ssl_), buf, static_cast<int>(n));
        // 0 needs the client's close_notify; a TCP connection that ends without one counts as an
        // error, so read_to_eof() returns false for it. The wait is bounded by the receive timeout
        // that Peer::run sets on the socket.
        return r > 0 ? r : (SSL_get_error(as_ssl(ssl_), r) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
    }
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms_) <= 0)
        return -1;
    return ::recv(fd_, buf, n, 0);
}

bool Conn::read_until(std::string_view marker)
{
    char buf[4096];
    // Searches all that was received, not just the new bytes, so a marker split between two reads
    // is found, and one already there needs no read. Bytes after the marker may have been read
    // too; they stay in received_.
    while (received_.find(marker) == std::string::npos) {
        long r = raw_read(buf, sizeof buf);
        if (r <= 0)
            return false;
        received_.append(buf, static_cast<size_t>(r));
    }
    return true;
}

bool Conn::read_bytes(size_t n)
{
    // n counts from what is already held: with 100 bytes received and n = 5000, it reads until
    // there are 5100.
    const size_t want = received_.size() + n;
    char buf[4096];
    while (received_.size() < want) {
        // Never asks for more than is missing, so that bytes after the wanted ones stay in the
        // socket.
        size_t ask = std::min(sizeof buf, want - received_.size());
        long r = raw_read(buf, ask);
        if (r <= 0)
            return false;
        received_.append(buf, static_cast<size_t>(r));
    }
    return true;
}

bool Conn::read_to_eof()
{
    char buf[4096];
    for (;;) {
        long r = raw_read(buf, sizeof buf);
        if (r == 0)
            return true;
        if (r < 0)
            return false;
        received_.append(buf, static_cast<size_t>(r));
    }
}

// Turns a failed feed into frame::error, so that read_request has a single result to test per
// line.
quilan::detail::frame Conn::next_line(Lines &lines, size_t *pos)
{
    quilan::detail::single_line line{lines};
    return feed_received(line, pos) ? line.result : quilan::detail::frame::error;
}

// Frames one request by its head: a chunked body to its last chunk, else Content-Length bytes,
// else no body. The bytes stay in received_, which the peer records once the script is done.
bool Conn::read_request()
{
    using quilan::detail::frame;
    // Starts behind everything received so far, so that a second call on a kept connection reads
    // the next request.
    size_t pos = received_.size();
    Lines head_lines(line_rules(true));
    Head head;
    // The request line is not kept as a header. An empty line here reports done rather than line,
    // so a request cannot start with one.
    if (next_line(head_lines, &pos) != frame::line)
        return false;
    for (frame f; (f = next_line(head_lines, &pos)) != frame::done;) {
        if (f != frame::line)
            return false;
        head.add(head_lines.text());
    }
    // upto is an offset into received_, not a count: with 120 bytes held, have(150) reads 30 more
    // and have(100) none.
    auto have = [&](size_t upto) {
        return upto <= received_.size() || read_bytes(upto - received_.size());
    };
    const std::string *coding = head.value("transfer-encoding");
    // Looked at before Content-Length, so a request with both is read as chunked. Only the first
    // seven characters are compared, in any case.
    if (coding != nullptr && strncasecmp(coding->c_str(), "chunked", 7) == 0) {
        // The library's own chunk lines: size lines, and the trailers after
        // the last chunk.
        using outcome = quilan::detail::chunk_head_parser::outcome;
        // Bounds the number of chunks, so that an endless body fails instead of holding the
        // thread.
        for (int guard = 0; guard < 100000; ++guard) {
            quilan::detail::chunk_head_parser chunk;
            if (!feed_received(chunk, &pos))
                return false;
            if (chunk.result() == outcome::last)
                return true;
            // The 2 is the CR LF after the data: a chunk of 5 bytes whose data starts at 200 needs
            // 207 bytes, and the next size line starts at 207.
            if (chunk.result() != outcome::data || !have(pos + chunk.size() + 2))
                return false;
            pos += chunk.size() + 2;
        }
        return false;
    }
    if (const std::string *length = head.value("content-length"))
        return have(pos + std::strtoul(length->c_str(), nullptr, 10));
    // With neither header the request ends with its head.
    return true;
}

bool Conn::send(std::string_view bytes)
{
    size_t off = 0;
    // A write may take just a part of the bytes, so the rest is sent again from off. Empty input
    // returns true without touching the socket.
    while (off < bytes.size()) {
        long w;
        if (fd_ < 0)
            return false;
        // The plain send keeps SIGPIPE away by its flag; the TLS write relies on the signal mask
        // that Peer::run sets for its thread.
        if (ssl_)
            w = SSL_write(as_ssl(ssl_), bytes.data() + off, static_cast<int>(bytes.size() - off));
        else
            w = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        off += static_cast<size_t>(w);
    }
    return true;
}

// Ends the sending side alone, by a close_notify or a FIN; the socket stays open, so the script
// can still read what the client sends.
void Conn::shutdown_write()
{
    if (ssl_)
        SSL_shutdown(as_ssl(ssl_));
    else if (fd_ >= 0)
        ::shutdown(fd_, SHUT_WR);
}

void Conn::close()
{
    if (ssl_) {
        // After shutdown_write() the close_notify is already out, and a second SSL_shutdown would
        // wait for the client's.
        if ((SSL_get_shutdown(as_ssl(ssl_)) & SSL_SENT_SHUTDOWN) == 0)
            SSL_shutdown(as_ssl(ssl_));
        // SSL_set_fd leaves the socket to its caller, so freeing the session does not close it;
        // that is done below.
        SSL_free(as_ssl(ssl_));
        ssl_ = nullptr;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        // With both members cleared another close() does nothing, which the destructor relies on
        // after the one in Peer::run.
        fd_ = -1;
    }
}

// Breaks the connection off: the TLS session is freed without a close_notify, so the client sees
// no orderly end.
void Conn::reset()
{
    if (ssl_) {
        SSL_free(as_ssl(ssl_));
        ssl_ = nullptr;
    }
    if (fd_ >= 0) {
        // Lingering for zero seconds makes close drop unsent data and send a RST instead of a FIN.
        linger l{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(fd_);
        fd_ = -1;
    }
}

std::string Conn::peer_subject() const
{
    if (!ssl_)
        return "";
    X509 *cert = SSL_get1_peer_certificate(as_ssl(ssl_));
    if (!cert)
        return "";
    char buf[256];
    // Cuts a longer subject to fit the buffer.
    X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
    // The get1 call handed out a reference of its own, which has to be given back.
    X509_free(cert);
    return buf;
}

bool Conn::session_reused() const { return ssl_ && SSL_session_reused(as_ssl(ssl_)) == 1; }

std::string Conn::server_name() const
{
    if (!ssl_)
        return "";
    const char *name = SSL_get_servername(as_ssl(ssl_), TLSEXT_NAMETYPE_host_name);
    // Empty when the client sent no server name, as on a plain connection.
    return name ? name : "";
}

// ---- Peer -----------------------------------------------------------------

Peer::Peer(Script script, PeerOptions options) : opt_(std::move(options))
{
    // The destructor does not run for a constructor that throws, so each failure below closes what
    // was opened up to there.
    const int family = opt_.ipv6 ? AF_INET6 : AF_INET;
    listen_fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0)
        throw std::runtime_error("peer: socket failed");
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len;
    if (opt_.ipv6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    }
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&ss), len) != 0 ||
        listen(listen_fd_, 16) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&ss), &len) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("peer: bind/listen failed");
    }
    port_ = ntohs(opt_.ipv6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                            : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    // The destructor writes to this pipe to wake the thread from its poll.
    if (pipe2(wake_, O_CLOEXEC) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("peer: pipe failed");
    }
    if (opt_.tls) {
        SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
        bool ok = ctx && SSL_CTX_use_certificate_chain_file(ctx, opt_.cert_file.c_str()) == 1 &&
                  SSL_CTX_use_PrivateKey_file(ctx, opt_.key_file.c_str(), SSL_FILETYPE_PEM) == 1;
        if (ok && (opt_.require_client_cert || opt_.request_client_cert)) {
            ok = SSL_CTX_load_verify_locations(ctx, opt_.client_ca_file.c_str(), nullptr) == 1;
            STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(opt_.client_ca_file.c_str());
            // The context takes over the list, so it is not freed here.
            if (names)
                SSL_CTX_set_client_CA_list(ctx, names);
            // When the certificate is just requested, a client may send none and still connect,
            // but one that it sends has to verify; when it is required, sending none fails the
            // handshake.
            SSL_CTX_set_verify(ctx,
                               opt_.require_client_cert
                                   ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT
                                   : SSL_VERIFY_PEER,
                               nullptr);
            // Session ids are tied to this context, so that a client that
            // was asked for its certificate can resume.
            static const unsigned char sid_ctx[] = "qn-test-peer";
            SSL_CTX_set_session_id_context(ctx, sid_ctx, sizeof sid_ctx - 1);
        }
        if (!ok) {
            SSL_CTX_free(ctx);
            ::close(listen_fd_);
            ::close(wake_[0]);
            ::close(wake_[1]);
            throw std::runtime_error("peer: TLS set-up failed");
        }
        ctx_ = ctx;
    }
    // Started last, as run() reads the sockets, the pipe and the TLS context without a lock.
    thread_ = std::thread(&Peer::run, this, std::move(script));
}

Peer::~Peer()
{
    // Seen between connections only: a script that is running is finished first, and the join
    // waits for it.
    char b = 1;
    (void)!::write(wake_[1], &b, 1);
    if (thread_.joinable())
        thread_.join();
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    SSL_CTX_free(static_cast<SSL_CTX *>(ctx_));
}

std::string Peer::host() const { return opt_.ipv6 ? "::1" : "127.0.0.1"; }

std::string Peer::url(std::string_view scheme, std::string_view path) const
{
    std::string h = opt_.ipv6 ? "[::1]" : "127.0.0.1";
    // The "/" before the path is added here, so path is given without one.
    return std::string(scheme) + "://" + h + ":" + std::to_string(port_) + "/" + std::string(path);
}

void Peer::run(Script script)
{
    // Writes to a client that went away must not kill the test process.
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, nullptr);

    // Connections are served one after another on this thread, so a script that blocks holds up
    // the next client.
    for (int i = 0; i < opt_.max_connections; ++i) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // Ends the peer when no client comes within timeout_ms as well as when the destructor
        // asks.
        if (poll(p, 2, opt_.timeout_ms) <= 0 || (p[1].revents & POLLIN))
            break;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            break;
        // 2500 ms become 2 s and 500000 µs. These limits also bound the handshake and the TLS
        // reads, which do not go through poll.
        timeval tv{opt_.timeout_ms / 1000, (opt_.timeout_ms % 1000) * 1000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        SSL *ssl = nullptr;
        if (ctx_) {
            ssl = SSL_new(static_cast<SSL_CTX *>(ctx_));
            if (!ssl || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
                std::string err = ssl_errors();
                SSL_free(ssl);
                ::close(fd);
                std::lock_guard<std::mutex> lock(mu_);
                tls_errors_.push_back(err);
                // An empty entry keeps the numbering, so that request(i) still means the i-th
                // connection.
                received_.emplace_back();
                done_cv_.notify_all();
                continue;
            }
        }
        Conn conn(fd, ssl, i, opt_.timeout_ms);
        // An exception that left the thread would end the whole test process; here the connection
        // is still closed and recorded.
        try {
            script(conn);
        } catch (...) {}
        conn.close();
        std::lock_guard<std::mutex> lock(mu_);
        // Recorded after the script has returned and the connection is closed, so request() gives
        // no half-read requests of a running script.
        received_.push_back(conn.received());
        done_cv_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
    done_cv_.notify_all();
}

bool Peer::wait_done(int timeout_ms)
{
    std::unique_lock<std::mutex> lock(mu_);
    return done_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return done_; });
}

std::string Peer::request(size_t i, int timeout_ms)
{
    std::unique_lock<std::mutex> lock(mu_);
    done_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [&] { return done_ || received_.size() > i; });
    // An empty string can mean no such connection, a failed handshake or a client that sent
    // nothing; tls_errors() tells of the second.
    return i < received_.size() ? received_[i] : std::string();
}

size_t Peer::connections()
{
    // Called before taking the lock, since wait_done() locks the same mutex. If it times out, the
    // count is the one so far; failed handshakes are included.
    wait_done();
    std::lock_guard<std::mutex> lock(mu_);
    return received_.size();
}

std::vector<std::string> Peer::tls_errors()
{
    wait_done();
    std::lock_guard<std::mutex> lock(mu_);
    return tls_errors_;
}

Peer::Script Peer::reply(std::string reply)
{
    return [reply = std::move(reply)](Conn &c) {
        // Nothing is sent unless a whole request came; the connection is then just closed.
        if (c.read_request())
            c.send(reply);
    };
}

// Binds to port 0, so that the kernel picks a port, and reads the choice back with getsockname.
uint16_t closed_port()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    // The socket stays bound without listening until the process ends:
    // connections to the port are refused, and no other test running at the
    // same time can be handed the port and answer on it.
    return ntohs(a.sin_port);
}

}  // namespace qn_test
