// The bytes of the tests' replies (replies.h).
#include "support/replies.h"

#include <cstdio>

namespace qn_test {

std::string http_status_line(int status, const std::string &reason)
{
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
}

std::string http_head(const std::string &headers, const std::string &status_line)
{
    return status_line + headers + "\r\n";
}

std::string content_length(long long length)
{
    return "Content-Length: " + std::to_string(length) + "\r\n";
}

// The length is taken from body.size(), so it counts bytes, and it follows extra_headers. Each
// extra header must bring its own CR LF, or it runs into the Content-Length line.
std::string http_reply(const std::string &body, const std::string &extra_headers,
                       const std::string &status_line)
{
    return http_head(extra_headers + content_length(body.size()), status_line) + body;
}

std::string http_chunked_head(const std::string &extra_headers)
{
    return http_head("Transfer-Encoding: chunked\r\n" + extra_headers);
}

std::string chunk(const std::string &data)
{
    char size[32];
    // The size is hexadecimal without a prefix: 26 bytes of data give "1a" and CR LF.
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
}

std::string chunked_body(const std::string &body, std::initializer_list<size_t> cuts)
{
    std::string out;
    size_t at = 0;
    // Cuts are absolute offsets into body, not chunk lengths, so each chunk runs from the previous
    // cut. "hello" with the cut 2 gives "2", "he", then "3", "llo", then the last chunk. An offset
    // beyond the body's end makes a later substr throw.
    for (size_t cut : cuts) {
        out += chunk(body.substr(at, cut - at));
        at = cut;
    }
    return out + chunk(body.substr(at)) + kLastChunk;
}

std::string http_chunked_reply(const std::string &body, std::initializer_list<size_t> cuts)
{
    return http_chunked_head() + chunked_body(body, cuts);
}

std::string qlp_head(long long length)
{
    return kQlpOk + "Content-length: " + std::to_string(length) + "\r\n\r\n";
}

std::string qlp_reply(const std::string &doc) { return qlp_head(doc.size()) + doc; }

}  // namespace qn_test
