// Requests to quilan-serve as its tests make them: the request documents,
// POSTs through curl, and raw bytes on loopback sockets, on the session
// protocol among them.
#ifndef QN_TEST_SUPPORT_SERVE_REQUESTS_H
#define QN_TEST_SUPPORT_SERVE_REQUESTS_H

#include <string>
#include <vector>

namespace qn_test {

constexpr char kDorvanPath[] = "/servlets/quilan.servlets.admin.XMLrequest_dorvan";
constexpr char kAppliancePath[] = "/servlets/quilan.servlets.admin.XMLrequest";
constexpr char kTruvoPath[] = "/apis/XMLrequest";

// A request document of the storage API around calls.
std::string api_doc(const std::string &calls, const std::string &version = "1.21");
// A request document of the appliance around a command body.
std::string appliance_doc(const std::string &body);

struct CurlResult {
    int code = 0;  // HTTP status, 0 when curl failed
    std::string body;
};

// POSTs body with curl; user "" sends no credentials.
CurlResult curl_post(const std::string &url, const std::string &body, const std::string &user,
                     std::vector<std::string> extra = {});

std::string url(int port, const char *path, const char *scheme = "http");

// A connection to 127.0.0.1:port with a 5-s receive time-out; -1 when refused.
int connect_to(int port);
bool send_all(int fd, const std::string &bytes);
// Reads until the peer closes (or the 5-second receive time-out).
std::string read_to_eof(int fd);
// Sends bytes on a fresh connection, then reads the whole answer.
std::string send_and_read(int port, const std::string &bytes);

// A session-protocol request carrying doc.
std::string qlp_request(const std::string &user, const std::string &password,
                        const std::string &doc);
// Splits a session reply into its head lines and the document of the
// announced length; false when the head is malformed.
bool parse_qlp_reply(const std::string &reply, int *status, std::string *doc);

// A POST with the admin's credentials and the extra header lines.
std::string raw_post(const std::string &path, const std::string &body, const std::string &extra);

}  // namespace qn_test

#endif
