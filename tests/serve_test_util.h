// Helpers of the quilan-serve tests: the server process, curl, raw sockets
// and xmllint. Each test process keeps its files in one temporary directory.
#ifndef QN_TESTS_SERVE_TEST_UTIL_H
#define QN_TESTS_SERVE_TEST_UTIL_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/qlp_reply_head.h"
#include "support/child.h"
#include "support/serve_process.h"

namespace serve_test {

constexpr char kDorvanPath[] = "/servlets/quilan.servlets.admin.XMLrequest_dorvan";
constexpr char kAppliancePath[] = "/servlets/quilan.servlets.admin.XMLrequest";
constexpr char kTruvoPath[] = "/apis/XMLrequest";

using qn_test::now_ms;
using qn_test::serve_binary;
using qn_test::temp_dir;
using qn_test::write_file;

// Runs argv to its end (bounded by the commands' own time-outs) and gives
// its exit status and standard output.
inline int run(const std::vector<std::string> &argv, std::string *out)
{
    const qn_test::exec_plan plan(argv);
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0)
        return -1;
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        qn_test::end_with_parent(parent);
        dup2(pipefd[1], 1);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        qn_test::exec_program(plan);
    }
    close(pipefd[1]);
    out->clear();
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0)
        out->append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// True when xmllint finds the text well-formed.
inline bool well_formed(const std::string &xml)
{
    std::string path = write_file("reply.xml", xml);
    std::string out;
    return run({"/usr/bin/xmllint", "--noout", "--nonet", path}, &out) == 0;
}

inline std::string api_doc(const std::string &calls, const std::string &version = "1.21")
{
    return "<?xml version='1.0' encoding='utf-8' ?>\n<!DOCTYPE quilan SYSTEM "
           "'file:/etc/quilan_dorvan.dtd'>\n<quilan xmlns='http://quilan.example/dorvan/admin' "
           "version='" +
           version + "'>" + calls + "</quilan>";
}

inline std::string appliance_doc(const std::string &body)
{
    return "<?xml version='1.0' encoding='utf-8' ?>\n<!DOCTYPE quilan SYSTEM "
           "'file:/etc/quilan.dtd'>\n<quilan version='1.0' "
           "xmlns='http://quilan.example/jorvelle/admin'> " +
           body + " </quilan>";
}

// One running quilan-serve with the tests' users; its standard error goes to
// a file of its own. The destructor stops it and expects a clean exit: a
// crash, a sanitizer report or a leak at exit shows there.
class Server {
public:
    explicit Server(std::vector<std::string> extra = {})
        : err_path_(temp_dir() + "/serve." + std::to_string(++count()) + ".err"),
          proc_(arguments(std::move(extra)), err_path_, false, 5000)
    {}
    ~Server()
    {
        if (proc_.pid() > 0) {
            EXPECT_EQ(stop(), 0) << "quilan-serve did not stop cleanly";
        }
    }

    pid_t pid() const { return proc_.pid(); }
    int port(const std::string &name) const { return proc_.port(name); }
    const std::string &ports_line() const { return proc_.ports_line(); }
    // What the server wrote to standard error so far.
    std::string stderr_text() const { return qn_test::read_file(err_path_); }
    // SIGTERM, then waits at most timeout_ms; the exit status, or -1 when
    // it had to be killed.
    int stop(int timeout_ms = 5000) { return proc_.stop(timeout_ms); }

private:
    static std::vector<std::string> arguments(std::vector<std::string> extra)
    {
        std::string users =
            write_file("users", "admin:s3cret:admin\nreader:r3ad:readonly\nviewer:v1ew\n");
        std::vector<std::string> args = {"--users", users, "--read-timeout", "3000"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    static int &count()
    {
        static int n = 0;
        return n;
    }
    std::string err_path_;
    qn_test::ServeProcess proc_;
};

struct CurlResult {
    int code = 0;  // HTTP status, 0 when curl failed
    std::string body;
};

// POSTs body with curl; user "" sends no credentials.
inline CurlResult curl_post(const std::string &url, const std::string &body,
                            const std::string &user, std::vector<std::string> extra = {})
{
    std::string data = write_file("body.xml", body);
    std::string out_file = temp_dir() + "/curl.out";
    std::vector<std::string> argv = {
        "/usr/bin/curl", "-s",      "--max-time",   "10", "-o",
        out_file,        "-w",      "%{http_code}", "-H", "Content-Type: text/xml",
        "--data-binary", "@" + data};
    if (!user.empty())
        argv.insert(argv.end(), {"-u", user});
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

inline std::string url(int port, const char *path, const char *scheme = "http")
{
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + path;
}

inline int connect_to(int port)
{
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

inline bool send_all(int fd, const std::string &bytes)
{
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Reads until the peer closes (or the 5-second receive time-out).
inline std::string read_to_eof(int fd)
{
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
        got.append(buf, static_cast<size_t>(n));
    return got;
}

// Sends bytes on a fresh connection, then reads the whole answer.
inline std::string send_and_read(int port, const std::string &bytes)
{
    int fd = connect_to(port);
    if (fd < 0)
        return "";
    send_all(fd, bytes);
    std::string got = read_to_eof(fd);
    close(fd);
    return got;
}

inline std::string qlp_request(const std::string &user, const std::string &password,
                               const std::string &doc)
{
    return "BRELIX-D/1.0\r\nUser: " + user + "\r\nPassword: " + password +
           "\r\nContent-length: " + std::to_string(doc.size()) + "\r\n\r\n" + doc;
}

// Splits a session reply into its head lines and the document of the
// announced length; false when the head is malformed.
inline bool parse_qlp_reply(const std::string &reply, int *status, std::string *doc)
{
    if (reply.compare(0, 13, "BRELIX-D/1.0 ") != 0)
        return false;
    quilan::detail::qlp_reply_head head;
    size_t off = 0;
    if (!quilan::detail::feed_bytes(head, reply.data(), reply.size(), &off))
        head.end_of_input();
    *status = head.status();
    if (*status != 200)
        return true;
    if (head.result() != 200)
        return false;
    *doc = reply.substr(off);
    return doc->size() == static_cast<size_t>(head.content_length());
}

// A POST with the admin's credentials and the extra header lines.
inline std::string raw_post(const std::string &path, const std::string &body,
                            const std::string &extra)
{
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Basic YWRtaW46czNjcmV0\r\n" +
           extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace serve_test

#endif
