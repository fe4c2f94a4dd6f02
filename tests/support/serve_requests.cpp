// Requests to quilan-serve (serve_requests.h).
#include "support/serve_requests.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "client/qlp_reply_head.h"
#include "support/loopback.h"
#include "support/serve.h"

namespace qn_test {

// The arguments are spliced in without escaping, so a test can also pass broken markup; a single
// quote in version would end the attribute.
std::string api_doc(const std::string &calls, const std::string &version)
{
    return "<?xml version='1.0' encoding='utf-8' ?>\n<!DOCTYPE quilan SYSTEM "
           "'file:/etc/quilan_dorvan.dtd'>\n<quilan xmlns='http://quilan.example/dorvan/admin' "
           "version='" +
           version + "'>" + calls + "</quilan>";
}

std::string appliance_doc(const std::string &body)
{
    return "<?xml version='1.0' encoding='utf-8' ?>\n<!DOCTYPE quilan SYSTEM "
           "'file:/etc/quilan.dtd'>\n<quilan version='1.0' "
           "xmlns='http://quilan.example/jorvelle/admin'> " +
           body + " </quilan>";
}

// The body goes to a file through -o, which leaves only the status code from -w on standard output
// for atoi. Without an HTTP reply curl prints 000, so code is 0.
CurlResult curl_post(const std::string &url, const std::string &body, const std::string &user,
                     std::vector<std::string> extra)
{
    const std::string data = write_file("body.xml", body);
    const std::string out_file = temp_dir() + "/curl.out";
    std::vector<std::string> argv = {
        "/usr/bin/curl", "-s",      "--max-time",   "10", "-o",
        out_file,        "-w",      "%{http_code}", "-H", "Content-Type: text/xml",
        "--data-binary", "@" + data};
    if (!user.empty())
        argv.insert(argv.end(), {"-u", user});
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    CurlResult r;
    r.code = std::atoi(run(argv).out.c_str());
    r.body = read_file(out_file);
    // The file name is the same for each call, so it is removed here; otherwise a later call that
    // got no body could read this one's.
    unlink(out_file.c_str());
    return r;
}

std::string url(int port, const char *path, const char *scheme)
{
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + path;
}

int connect_to(int port)
{
    const int fd = connect_loopback(port);
    if (fd < 0)
        return -1;
    // The 5 seconds bound each single recv, not the whole exchange.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

bool send_all(int fd, const std::string &bytes)
{
    size_t off = 0;
    while (off < bytes.size()) {
        // send may take only part of the bytes, so off moves on by what was taken. MSG_NOSIGNAL
        // turns a closed peer into a false result instead of a SIGPIPE that would end the test
        // program.
        ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Returns what arrived before the end of the stream, an error or the receive time-out; the caller
// can't tell these apart.
std::string read_to_eof(int fd)
{
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
        got.append(buf, static_cast<size_t>(n));
    return got;
}

std::string send_and_read(int port, const std::string &bytes)
{
    int fd = connect_to(port);
    if (fd < 0)
        return "";
    // The result is not checked, so that a reply sent before the server stopped reading is still
    // collected.
    send_all(fd, bytes);
    std::string got = read_to_eof(fd);
    close(fd);
    return got;
}

std::string qlp_request(const std::string &user, const std::string &password,
                        const std::string &doc)
{
    return "BRELIX-D/1.0\r\nUser: " + user + "\r\nPassword: " + password +
           "\r\nContent-length: " + std::to_string(doc.size()) + "\r\n\r\n" + doc;
}

bool parse_qlp_reply(const std::string &reply, int *status, std::string *doc)
{
    if (reply.compare(0, 13, "BRELIX-D/1.0 ") != 0)
        return false;
    quilan::detail::qlp_reply_head head;
    size_t off = 0;
    // off ends up as the number of bytes the head took, which is where the document starts. If the
    // reply ends inside the head, the parser is told so before its status is read.
    if (!quilan::detail::feed_bytes(head, reply.data(), reply.size(), &off))
        head.end_of_input();
    *status = head.status();
    // Another status still counts as a parsed reply: true is returned and doc stays untouched.
    if (*status != 200)
        return true;
    if (head.result() != 200)
        return false;
    *doc = reply.substr(off);
    // The rest must match the announced length exactly: with Content-length 5, a rest of 4 or 6
    // bytes gives false, though doc is already filled.
    return doc->size() == static_cast<size_t>(head.content_length());
}

// Each line in extra must end in CR LF, since the Content-Length line follows directly.
std::string raw_post(const std::string &path, const std::string &body, const std::string &extra)
{
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Basic YWRtaW46czNjcmV0\r\n" +
           extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace qn_test
