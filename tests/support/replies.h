// The bytes of the replies that the tests' peers send: HTTP replies with a
// Content-Length or chunked, and session-protocol replies. A test that is
// about the exact bytes of an unusual head builds it from these parts.
#ifndef QN_TEST_SUPPORT_REPLIES_H
#define QN_TEST_SUPPORT_REPLIES_H

#include <cstddef>
#include <initializer_list>
#include <string>

namespace qn_test {

// The status line of a good HTTP reply, CR LF included. (Inline, so that
// it is made before any test's constant that is built from it.)
inline const std::string kHttpOk = "HTTP/1.1 200 OK\r\n";

// The same for HTTP/1.0, whose peers close the connection after a reply.
inline const std::string kHttp10Ok = "HTTP/1.0 200 OK\r\n";

// "HTTP/1.1 <status> <reason>" and CR LF.
std::string http_status_line(int status, const std::string &reason);

// A head: the status line, the header lines (each ending in CR LF) and the
// empty line.
std::string http_head(const std::string &headers = "", const std::string &status_line = kHttpOk);

// "Content-Length: <length>" and CR LF (a negative length too, for the
// tests of bad heads).
std::string content_length(long long length);

// A reply with a Content-Length: the status line, extra_headers, the
// Content-Length of body, the empty line and body.
std::string http_reply(const std::string &body, const std::string &extra_headers = "",
                       const std::string &status_line = kHttpOk);

// The head of a good chunked reply: extra_headers after the
// Transfer-Encoding line.
std::string http_chunked_head(const std::string &extra_headers = "");

// One chunk: the size of data in hexadecimal, CR LF, data, CR LF.
std::string chunk(const std::string &data);

// The last chunk and the empty trailer.
inline const std::string kLastChunk = "0\r\n\r\n";

// A chunked body: body cut at the offsets in cuts (ascending), the rest as
// the chunk after them, then the last chunk.
std::string chunked_body(const std::string &body, std::initializer_list<size_t> cuts = {});

// A good chunked reply: the chunked head and chunked_body(body, cuts).
std::string http_chunked_reply(const std::string &body, std::initializer_list<size_t> cuts = {});

// The status line of a good session-protocol reply, CR LF included.
inline const std::string kQlpOk = "BRELIX-D/1.0 200\r\n";

// The head of a good session-protocol reply announcing length bytes:
// "BRELIX-D/1.0 200", "Content-length: <length>", the empty line.
std::string qlp_head(long long length);

// A good session-protocol reply carrying doc.
std::string qlp_reply(const std::string &doc);

}  // namespace qn_test

#endif
