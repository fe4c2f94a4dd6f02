// quilan-serve end to end: the built binary on loopback ports, driven by
// curl (an independent HTTP client), raw sockets and a small TLS client.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/certs.h"

namespace {

constexpr char kDorvanPath[] = "/servlets/quilan.servlets.admin.XMLrequest_dorvan";
constexpr char kAppliancePath[] = "/servlets/quilan.servlets.admin.XMLrequest";
constexpr char kTruvoPath[] = "/apis/XMLrequest";

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string temp_dir() {
    static std::string dir = [] {
        char tmpl[] = "/tmp/serve_test.XXXXXX";
        const char *d = mkdtemp(tmpl);
        return std::string(d ? d : "/tmp");
    }();
    return dir;
}

std::string write_file(const std::string &name, const std::string &text) {
    std::string path = temp_dir() + "/" + name;
    std::ofstream(path) << text;
    return path;
}

// Runs argv to its end (bounded by the commands' own time-outs) and gives
// its exit status and standard output.
int run(const std::vector<std::string> &argv, std::string *out) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 1);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        close(pipefd[0]);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(pipefd[1]);
    out->clear();
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// True when xmllint finds the text well-formed.
bool well_formed(const std::string &xml) {
    std::string path = write_file("reply.xml", xml);
    std::string out;
    return run({"/usr/bin/xmllint", "--noout", "--nonet", path}, &out) == 0;
}

std::string api_doc(const std::string &calls, const std::string &version = "1.21") {
    return "<?xml version='1.0' encoding='utf-8' ?>\n<!DOCTYPE quilan SYSTEM "
           "'file:/etc/quilan_dorvan.dtd'>\n<quilan xmlns='http://quilan.example/dorvan/admin' "
           "version='" + version + "'>" + calls + "</quilan>";
}

std::string appliance_doc(const std::string &body) {
    return "<?xml version='1.0' encoding='utf-8' ?>\n<!DOCTYPE quilan SYSTEM "
           "'file:/etc/quilan.dtd'>\n<quilan version='1.0' "
           "xmlns='http://quilan.example/jorvelle/admin'> " + body + " </quilan>";
}

// One running quilan-serve; stopped with SIGTERM by the destructor.
class Server {
public:
    explicit Server(std::vector<std::string> extra = {}) {
        std::string users = write_file("users", "admin:s3cret:admin\nreader:r3ad:readonly\n");
        std::string bin = std::string(std::getenv("QN_TEST_BINARY_DIR") ? std::getenv("QN_TEST_BINARY_DIR") : ".") +
                          "/tools/serve/quilan-serve";
        std::vector<std::string> argv = {bin, "--users", users, "--read-timeout", "3000"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            int err = open((temp_dir() + "/serve.err").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            dup2(err, 2);
            close(out[0]);
            std::vector<char *> args;
            for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(out[1]);
        out_fd_ = out[0];
        // The ports line, within a bounded wait.
        std::string line;
        int64_t deadline = now_ms() + 5000;
        while (line.find('\n') == std::string::npos && now_ms() < deadline) {
            pollfd p{out_fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(deadline - now_ms())) <= 0) break;
            char buf[256];
            ssize_t n = read(out_fd_, buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<size_t>(n));
        }
        ports_line_ = line.substr(0, line.find('\n'));
        std::istringstream words(ports_line_);
        std::string w;
        words >> w;
        if (w != "ports") return;
        while (words >> w) {
            size_t eq = w.find('=');
            if (eq != std::string::npos) ports_[w.substr(0, eq)] = std::atoi(w.c_str() + eq + 1);
        }
    }
    ~Server() { stop(); }

    int port(const std::string &name) const {
        auto it = ports_.find(name);
        return it == ports_.end() ? -1 : it->second;
    }
    const std::string &ports_line() const { return ports_line_; }

    // SIGTERM, then waits at most timeout_ms; the exit status, or -1 when
    // it had to be killed.
    int stop(int timeout_ms = 5000) {
        if (pid_ <= 0) return exit_status_;
        kill(pid_, SIGTERM);
        int64_t deadline = now_ms() + timeout_ms;
        int status = 0;
        pid_t r = 0;
        while ((r = waitpid(pid_, &status, WNOHANG)) == 0 && now_ms() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (r == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            exit_status_ = -1;
        } else {
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        pid_ = -1;
        close(out_fd_);
        return exit_status_;
    }

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int exit_status_ = -1;
    std::string ports_line_;
    std::map<std::string, int> ports_;
};

struct CurlResult {
    int code = 0;       // HTTP status, 0 when curl failed
    std::string body;
};

// POSTs body with curl; user "" sends no credentials.
CurlResult curl_post(const std::string &url, const std::string &body, const std::string &user,
                     std::vector<std::string> extra = {}) {
    std::string data = write_file("body.xml", body);
    std::string out_file = temp_dir() + "/curl.out";
    std::vector<std::string> argv = {"/usr/bin/curl", "-s", "--max-time", "10", "-o", out_file,
                                     "-w", "%{http_code}", "-H", "Content-Type: text/xml",
                                     "--data-binary", "@" + data};
    if (!user.empty()) argv.insert(argv.end(), {"-u", user});
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    CurlResult r;
    std::string code;
    run(argv, &code);
    r.code = std::atoi(code.c_str());
    std::ifstream in(out_file);
    r.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    unlink(out_file.c_str());
    return r;
}

std::string url(int port, const char *path, const char *scheme = "http") {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + path;
}

int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

bool send_all(int fd, const std::string &bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Reads until the peer closes (or the 5-second receive time-out).
std::string read_to_eof(int fd) {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
    return got;
}

// Sends bytes on a fresh connection, then reads the whole answer.
std::string send_and_read(int port, const std::string &bytes) {
    int fd = connect_to(port);
    if (fd < 0) return "";
    send_all(fd, bytes);
    std::string got = read_to_eof(fd);
    close(fd);
    return got;
}

std::string qlp_request(const std::string &user, const std::string &password,
                        const std::string &doc) {
    return "BRELIX-D/1.0\r\nUser: " + user + "\r\nPassword: " + password +
           "\r\nContent-length: " + std::to_string(doc.size()) + "\r\n\r\n" + doc;
}

// Splits a session reply into its head lines and the document of the
// announced length; false when the head is malformed.
bool parse_qlp_reply(const std::string &reply, int *status, std::string *doc) {
    if (reply.compare(0, 13, "BRELIX-D/1.0 ") != 0) return false;
    *status = std::atoi(reply.c_str() + 13);
    if (*status != 200) return true;
    size_t l2 = reply.find("\r\nContent-length: ");
    size_t end = reply.find("\r\n\r\n");
    if (l2 == std::string::npos || end == std::string::npos) return false;
    size_t len = std::strtoul(reply.c_str() + l2 + 18, nullptr, 10);
    *doc = reply.substr(end + 4);
    return doc->size() == len;
}

std::string raw_post(const std::string &path, const std::string &body, const std::string &extra) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Basic YWRtaW46czNjcmV0\r\n" +
           extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(ServeStartup, PrintsPortsLineAndStopsOnSigterm) {
    Server s;
    ASSERT_GT(s.port("http"), 0) << s.ports_line();
    EXPECT_GT(s.port("https"), 0);
    EXPECT_GT(s.port("qlp"), 0);
    EXPECT_GT(s.port("qlps"), 0);
    // An idle kept-alive connection and a half-sent request must not hold
    // up the shutdown.
    int idle = connect_to(s.port("http"));
    int partial = connect_to(s.port("http"));
    ASSERT_GE(idle, 0);
    ASSERT_TRUE(send_all(partial, "POST /apis/XMLrequest HTTP/1.1\r\nHost: x\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int64_t start = now_ms();
    EXPECT_EQ(s.stop(4000), 0);
    EXPECT_LT(now_ms() - start, 4000);
    close(idle);
    close(partial);
}

TEST(ServeStartup, BadOptionsRefuseToStart) {
    std::string bin = std::string(std::getenv("QN_TEST_BINARY_DIR") ? std::getenv("QN_TEST_BINARY_DIR") : ".") +
                      "/tools/serve/quilan-serve";
    std::string out;
    EXPECT_EQ(run({bin, "--http-port", "70000"}, &out), 2);
    EXPECT_EQ(run({bin, "--users", temp_dir() + "/no-such-file"}, &out), 2);
    std::string bad = write_file("bad-users", "admin:pw:superuser\n");
    EXPECT_EQ(run({bin, "--users", bad}, &out), 2);
    EXPECT_EQ(run({bin, "--cert", "/nonexistent.pem"}, &out), 2);
}

TEST(ServeHttp, BasicAuthenticationOverHttpAndHttps) {
    const auto &certs = qn_test::test_certs();
    Server s({"--cert", certs.server_cert, "--key", certs.server_key});
    std::string doc = api_doc("<server-version/>");
    struct Case {
        const char *scheme;
        const char *user;
        int code;
    } cases[] = {
        {"http", "admin:s3cret", 200},  {"http", "admin:wrong", 401}, {"http", "", 401},
        {"http", "nobody:s3cret", 401}, {"https", "admin:s3cret", 200},
        {"https", "admin:s3cre", 401},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.scheme) + " " + c.user);
        std::vector<std::string> tls;
        if (std::string(c.scheme) == "https") tls = {"--cacert", certs.ca_cert};
        CurlResult r = curl_post(url(s.port(c.scheme), kDorvanPath, c.scheme), doc, c.user, tls);
        EXPECT_EQ(r.code, c.code);
        if (c.code == 200) {
            EXPECT_TRUE(well_formed(r.body)) << r.body;
            EXPECT_NE(r.body.find("<results status=\"passed\">"), std::string::npos) << r.body;
            EXPECT_NE(r.body.find("<version>quilan-serve"), std::string::npos) << r.body;
        }
    }
    // Passwords never reach the log.
    std::ifstream err(temp_dir() + "/serve.err");
    std::string log((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
}

TEST(ServeHttp, SelfSignedCertificateAndIpv6) {
    Server s({"--bind", "::1", "--verbose"});
    ASSERT_GT(s.port("https"), 0) << s.ports_line();
    std::string doc = api_doc("<server-version/>");
    std::string u = "https://[::1]:" + std::to_string(s.port("https")) + kTruvoPath;
    // The in-memory certificate is not trusted by anyone: curl refuses it
    // unless told not to verify.
    EXPECT_EQ(curl_post(u, doc, "reader:r3ad", {"-g"}).code, 0);
    CurlResult r = curl_post(u, doc, "reader:r3ad", {"-g", "-k"});
    EXPECT_EQ(r.code, 200);
    EXPECT_TRUE(well_formed(r.body));
    std::ifstream err(temp_dir() + "/serve.err");
    std::string log((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find("user=reader status=200"), std::string::npos);
    EXPECT_EQ(log.find("r3ad"), std::string::npos);
}

TEST(ServeHttp, StorageModelThroughTheApi) {
    Server s;
    std::string u = url(s.port("http"), kTruvoPath);
    auto call = [&](const std::string &calls, const char *user = "admin:s3cret") {
        CurlResult r = curl_post(u, api_doc(calls), user);
        EXPECT_EQ(r.code, 200);
        EXPECT_TRUE(well_formed(r.body)) << r.body;
        return r.body;
    };
    std::string r = call("<volume-create><volume>vol1</volume><size>1048576</size></volume-create>"
                         "<volume-snapshot><volume>vol1</volume><snapshot>s1</snapshot></volume-snapshot>"
                         "<volume-resize><volume>vol1</volume><new-size>2097152</new-size></volume-resize>"
                         "<volume-list/>");
    EXPECT_NE(r.find("<volume-info><name>vol1</name><size>2097152</size><state>online</state>"
                     "<snapshots><snapshot-info><name>s1</name>"),
              std::string::npos) << r;
    EXPECT_NE(r.find("<records>1</records>"), std::string::npos);

    struct Case {
        std::string calls;
        const char *user;
        std::string expect;  // a piece of the failed result
    } cases[] = {
        {"<volume-create><volume>vol1</volume><size>10</size></volume-create>", "admin:s3cret",
         "errno=\"13043\""},
        {"<volume-create><volume>v2</volume><size>12x</size></volume-create>", "admin:s3cret",
         "Invalid integer value for input - size"},
        {"<volume-create><volume>v2</volume></volume-create>", "admin:s3cret",
         "Missing required input(s) - size"},
        {"<volume-create><volume>v2</volume><size>-5</size></volume-create>", "admin:s3cret",
         "errno=\"13041\""},
        {"<volume-create><volume>v2</volume><size>99999999999999999999</size></volume-create>",
         "admin:s3cret", "errno=\"13041\""},
        {"<volume-create><volume>bad name</volume><size>5</size></volume-create>", "admin:s3cret",
         "errno=\"13040\""},
        {"<volume-destroy><volume>vol1</volume></volume-destroy>", "admin:s3cret",
         "errno=\"13046\""},
        {"<volume-destroy><volume>vol1</volume><force>maybe</force></volume-destroy>",
         "admin:s3cret", "Invalid boolean value for input - force"},
        {"<volume-create><volume>v3</volume><size>5</size></volume-create>", "reader:r3ad",
         "errno=\"13003\""},
        {"<volume-list><volume>none</volume></volume-list>", "reader:r3ad", "errno=\"13042\""},
        {"<volume-rename/>", "admin:s3cret", "Unable to find API: volume-rename"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.calls);
        std::string body = call(c.calls, c.user);
        EXPECT_NE(body.find("status=\"failed\""), std::string::npos) << body;
        EXPECT_NE(body.find(c.expect), std::string::npos) << body;
    }
    // A read-only user may list; offline then destroy works for the admin.
    EXPECT_NE(call("<volume-list/>", "reader:r3ad").find("<records>1</records>"), std::string::npos);
    r = call("<volume-offline><volume>vol1</volume></volume-offline>"
             "<volume-snapshot><volume>vol1</volume><snapshot>s2</snapshot></volume-snapshot>"
             "<volume-destroy><volume>vol1</volume></volume-destroy><volume-list/>");
    EXPECT_NE(r.find("errno=\"13044\""), std::string::npos) << r;  // snapshot of an offline volume
    EXPECT_NE(r.find("<records>0</records>"), std::string::npos) << r;
    // A version above the server's is refused by the framework.
    EXPECT_NE(curl_post(u, api_doc("<server-version/>", "2.0"), "admin:s3cret").body.find("errno=\"13010\""),
              std::string::npos);
}

TEST(ServeHttp, KeepAliveAndChunkedBodies) {
    Server s({"--chunked-replies"});
    std::string doc = api_doc("<server-version/>");
    std::string data = write_file("ka.xml", doc);
    std::string u = url(s.port("http"), kDorvanPath);
    // Two transfers on one curl command: the second reuses the connection.
    std::string out;
    std::vector<std::string> one = {"-s", "--max-time", "10", "-u", "admin:s3cret", "-o",
                                    "/dev/null", "-w", "%{http_code}:%{num_connects} ",
                                    "--data-binary", "@" + data, u};
    std::vector<std::string> argv = {"/usr/bin/curl"};
    argv.insert(argv.end(), one.begin(), one.end());
    argv.push_back("--next");
    argv.insert(argv.end(), one.begin(), one.end());
    run(argv, &out);
    EXPECT_EQ(out, "200:1 200:0 ");
    // A chunked request body; the chunked reply decodes to a whole document.
    CurlResult r = curl_post(u, doc, "admin:s3cret", {"-H", "Transfer-Encoding: chunked"});
    EXPECT_EQ(r.code, 200);
    EXPECT_TRUE(well_formed(r.body)) << r.body;
    std::string raw = send_and_read(s.port("http"),
                               raw_post(kDorvanPath, doc, "Connection: close\r\n"));
    EXPECT_NE(raw.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << raw;
}

TEST(ServeHttp, OversizeBodyIsRefusedWhileOthersAreServed) {
    Server s({"--max-body", "2048", "--workers", "3"});
    int port = s.port("http");
    std::string doc = api_doc("<server-version/>");
    // A client that has sent half a request holds one worker.
    int slow = connect_to(port);
    std::string request = raw_post(kDorvanPath, doc, "");
    ASSERT_TRUE(send_all(slow, request.substr(0, 40)));

    std::string big = api_doc("<server-version/>" + std::string(4000, ' '));
    EXPECT_EQ(curl_post(url(port, kDorvanPath), big, "admin:s3cret").code, 413);
    // Without waiting for 100-continue, the whole body goes out first.
    EXPECT_EQ(curl_post(url(port, kDorvanPath), big, "admin:s3cret", {"-H", "Expect:"}).code, 413);
    EXPECT_EQ(curl_post(url(port, kDorvanPath), big, "admin:s3cret",
                        {"-H", "Transfer-Encoding: chunked"}).code,
              413);
    EXPECT_EQ(curl_post(url(port, kDorvanPath), doc, "admin:s3cret").code, 200);

    ASSERT_TRUE(send_all(slow, request.substr(40)));
    char buf[64] = {};
    ASSERT_GT(recv(slow, buf, sizeof buf - 1, 0), 12);
    EXPECT_EQ(std::string(buf, 12), "HTTP/1.1 200");
    close(slow);
}

TEST(ServeHttp, MalformedAndRefusedRequests) {
    Server s({"--max-headers", "8"});
    int port = s.port("http");
    std::string doc = api_doc("<server-version/>");
    std::string many;
    for (int i = 0; i < 9; ++i) many += "X-Filler-" + std::to_string(i) + ": 1\r\n";
    struct Case {
        const char *what;
        std::string request;
        const char *status_line;
    } cases[] = {
        {"garbage", "this is not http at all\r\n\r\n", "HTTP/1.1 400 "},
        {"binary", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\r\n\r\n", 12), "HTTP/1.1 400 "},
        {"no version", "POST /apis/XMLrequest\r\n\r\n", "HTTP/1.1 400 "},
        {"HTTP/2.0", "POST /apis/XMLrequest HTTP/2.0\r\n\r\n", "HTTP/1.1 505 "},
        {"header folding", raw_post(kTruvoPath, doc, "X-A: 1\r\n continued\r\n"), "HTTP/1.1 400 "},
        {"too many headers", raw_post(kTruvoPath, doc, many), "HTTP/1.1 431 "},
        {"header too long", raw_post(kTruvoPath, doc, "X-Big: " + std::string(20000, 'b') + "\r\n"),
         "HTTP/1.1 431 "},
        {"length and chunked", raw_post(kTruvoPath, doc, "Transfer-Encoding: chunked\r\n"),
         "HTTP/1.1 400 "},
        {"two lengths", raw_post(kTruvoPath, doc, "Content-Length: 3\r\n"), "HTTP/1.1 400 "},
        {"bad chunk size", "POST /apis/XMLrequest HTTP/1.1\r\nAuthorization: Basic "
                           "YWRtaW46czNjcmV0\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         "HTTP/1.1 400 "},
        {"gzip coding", "POST /apis/XMLrequest HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
         "HTTP/1.1 501 "},
        {"no length", "POST /apis/XMLrequest HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 411 "},
        {"GET", "GET /apis/XMLrequest HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405 "},
        {"unknown path", raw_post("/index.html", doc, ""), "HTTP/1.1 404 "},
        {"NUL in body", raw_post(kTruvoPath, std::string("<quilan/>\0x", 11), ""), "HTTP/1.1 400 "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string reply = send_and_read(port, c.request);
        EXPECT_EQ(reply.compare(0, std::strlen(c.status_line), c.status_line), 0) << reply;
        EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
    }
    // A refused login keeps the connection: the next request on it is served.
    std::string bad = "POST /apis/XMLrequest HTTP/1.1\r\nAuthorization: Basic YWRtaW46eA==\r\n"
                      "Content-Length: " + std::to_string(doc.size()) + "\r\n\r\n" + doc;
    std::string reply = send_and_read(port, bad + raw_post(kTruvoPath, doc, "Connection: close\r\n"));
    EXPECT_EQ(reply.compare(0, 13, "HTTP/1.1 401 "), 0) << reply;
    EXPECT_NE(reply.find("WWW-Authenticate: Basic"), std::string::npos);
    EXPECT_NE(reply.find("HTTP/1.1 200 OK"), std::string::npos) << reply;
}

TEST(ServeHttp, TimeOutsAndFullPool) {
    Server s({"--idle-timeout", "200", "--read-timeout", "300", "--workers", "2", "--queue", "1"});
    int port = s.port("http");
    // An idle connection is closed, a stalled request head gets 408.
    int idle = connect_to(port);
    int stalled = connect_to(port);
    ASSERT_TRUE(send_all(stalled, "POST /apis/XMLrequest HTTP/1.1\r\n"));
    int64_t start = now_ms();
    EXPECT_EQ(read_to_eof(idle), "");
    std::string timed_out = read_to_eof(stalled);
    EXPECT_EQ(timed_out.compare(0, 13, "HTTP/1.1 408 "), 0) << timed_out;
    EXPECT_LT(now_ms() - start, 3000);
    close(idle);
    close(stalled);

    // Two connections busy the workers, a third waits in the queue; the
    // fourth is turned away at once.
    int held[3];
    for (int &fd : held) {
        fd = connect_to(port);
        ASSERT_TRUE(send_all(fd, "POST /apis/XMLrequest HTTP/1.1\r\n"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string busy = send_and_read(port, "");
    EXPECT_EQ(busy.compare(0, 13, "HTTP/1.1 503 "), 0) << busy;
    for (int fd : held) close(fd);
}

TEST(ServeQlp, SessionProtocolOverRawSocketAndTls) {
    Server s;
    std::string doc = api_doc("<server-version/>");
    int status = 0;
    std::string reply_doc;
    std::string reply = send_and_read(s.port("qlp"), qlp_request("admin", "s3cret", doc));
    ASSERT_TRUE(parse_qlp_reply(reply, &status, &reply_doc)) << reply;
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(well_formed(reply_doc)) << reply_doc;
    EXPECT_NE(reply_doc.find("<results status=\"passed\">"), std::string::npos);

    struct Case {
        std::string request;
        const char *reply;
    } cases[] = {
        {qlp_request("admin", "wrong", doc), "BRELIX-D/1.0 401\r\n"},
        {"BRELIX-D/1.1\r\nUser: admin\r\n\r\n", "BRELIX-D/1.0 505\r\n"},
        {"HELLO\r\n\r\n", "BRELIX-D/1.0 400\r\n"},
        {"BRELIX-D/1.0\r\nUser: admin\r\nPassword: s3cret\r\n\r\n", "BRELIX-D/1.0 411\r\n"},
        {"BRELIX-D/1.0\r\nUser: admin\r\nPassword: s3cret\r\nContent-length: 99999999\r\n\r\n",
         "BRELIX-D/1.0 413\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(send_and_read(s.port("qlp"), c.request), c.reply);
    }

    // The same exchange inside TLS on the QLP-S port.
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(ctx, nullptr);
    int fd = connect_to(s.port("qlps"));
    ASSERT_GE(fd, 0);
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    ASSERT_EQ(SSL_connect(ssl), 1);
    std::string req = qlp_request("reader", "r3ad", doc);
    ASSERT_EQ(SSL_write(ssl, req.data(), static_cast<int>(req.size())), static_cast<int>(req.size()));
    std::string got;
    char buf[4096];
    int n;
    while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) {
        got.append(buf, static_cast<size_t>(n));
        if (parse_qlp_reply(got, &status, &reply_doc)) break;
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(fd);
    ASSERT_TRUE(parse_qlp_reply(got, &status, &reply_doc)) << got;
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(well_formed(reply_doc));
}

TEST(ServeAppliance, AdminCommandsAndStatistics) {
    Server s;
    std::string u = url(s.port("http"), kAppliancePath);
    auto run_cmd = [&](const std::string &body, const char *user = "admin:s3cret") {
        CurlResult r = curl_post(u, appliance_doc(body), user);
        EXPECT_EQ(r.code, 200);
        EXPECT_TRUE(well_formed(r.body)) << r.body;
        EXPECT_EQ(r.body.find("<quilan version='1.0' xmlns='http://quilan.example/jorvelle/admin'>"
                              "<results"),
                  r.body.find('\n') + 1)
            << r.body;
        return r.body;
    };
    struct Case {
        std::string body;
        const char *user;
        std::string expect;
    } cases[] = {
        {"<set><key name='a&amp;b'>x &lt; y</key></set>", "admin:s3cret", "<results status='passed'/>"},
        {"<show><key name='a&amp;b'/></show>", "reader:r3ad", "<value>x &lt; y</value>"},
        {"<set><key name='z'>1</key></set>", "reader:r3ad", "reason='Permission denied'"},
        {"<clear><key name='a&amp;b'/></clear>", "admin:s3cret", "status='passed'"},
        {"<show><key name='a&amp;b'/></show>", "admin:s3cret", "status='failed'"},
        {"<file_copy src='/etc/motd' dst='/tmp/m'/>", "admin:s3cret", "status='passed'"},
        {"<file_rename src='/tmp/m' dst='/tmp/n'/>", "admin:s3cret", "status='passed'"},
        {"<file_read src='/tmp/n' />", "reader:r3ad", "<value>quilan-serve cache appliance\n</value>"},
        {"<file_remove src='/tmp/m'/>", "admin:s3cret", "reason='No such file: /tmp/m'"},
        {"<download type='VIRNO'><url src='http://img.example/VIRNO-2.img'/></download>",
         "admin:s3cret", "status='passed'"},
        {"<commit type='VIRNO'><file name='VIRNO-2.img'/></commit>", "admin:s3cret", "status='passed'"},
        {"<remove type='VIRNO'><file name='VIRNO-2.img'/></remove>", "admin:s3cret",
         "Image is committed"},
        {"<list type='VIRNO'/>", "reader:r3ad",
         "<file name='VIRNO-1.0.0.img'/><file name='VIRNO-2.img'/>"},
        {"<initialize type='config' option='empty'/>", "admin:s3cret", "status='passed'"},
        {"<configure><key name='k1'>v1</key><key name='k2'>v&apos;2</key></configure>",
         "admin:s3cret", "status='passed'"},
        {"<clone/>", "reader:r3ad",
         "<value>&lt;configure&gt;&lt;key name=&apos;k1&apos;&gt;v1&lt;/key&gt;&lt;key "
         "name=&apos;k2&apos;&gt;v&amp;apos;2&lt;/key&gt;&lt;/configure&gt;</value>"},
        {"<reboot/>", "admin:s3cret", "<results status='passed'/>"},
        {"<frobnicate/>", "admin:s3cret", "reason='Unknown command: frobnicate'"},
        {"<stats name='streaming' type='general'>\n<attributes>\n<attribute name='boots'/>\n"
         "</attributes>\n</stats>",
         "reader:r3ad", "<results status='passed'><attrs name='boots'>2</attrs></results>"},
        {"<stats name='streaming' type='server'>\n<attributes sort='bytes' limit='2'>\n"
         "<attribute name='name'/>\n</attributes>\n</stats>",
         "reader:r3ad",
         "<item><attrs name='name'>origin-c</attrs></item><item><attrs name='name'>origin-a</attrs>"
         "</item></results>"},
        {"<stats name='streaming' type='client'>\n<selection>\n<select "
         "name='rtsp://origin-c.example/news'/>\n</selection>\n<attributes>\n<attribute "
         "name='address'/>\n</attributes>\n</stats>",
         "reader:r3ad", "<results status='passed'><item><attrs name='address'>192.0.2.11</attrs></item></results>"},
        {"<stats name='streaming' type='general'><attributes><attribute name='nope'/></attributes></stats>",
         "reader:r3ad", "reason='Unknown statistic: nope'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        std::string r = run_cmd(c.body, c.user);
        EXPECT_NE(r.find(c.expect), std::string::npos) << r;
    }
    // A document type with declarations is refused rather than expanded.
    std::string dtd = "<?xml version='1.0'?><!DOCTYPE quilan [<!ENTITY a 'aaaa'>]>"
                      "<quilan xmlns='http://quilan.example/jorvelle/admin'><show><key "
                      "name='&a;'/></show></quilan>";
    CurlResult r = curl_post(u, dtd, "admin:s3cret");
    EXPECT_NE(r.body.find("reason='Declarations in the document type are not accepted'"),
              std::string::npos) << r.body;
    // An API document on the shared path still reaches the API server.
    r = curl_post(u, api_doc("<server-version/>"), "admin:s3cret");
    EXPECT_NE(r.body.find("<version>quilan-serve"), std::string::npos) << r.body;
}

}  // namespace
