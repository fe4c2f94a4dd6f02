// Fake cache appliances for the admin client tests: scripted loopback
// peers that answer with canned admin replies, and helpers to read what
// they received.
#ifndef QN_TESTS_APPLIANCE_FAKE_H
#define QN_TESTS_APPLIANCE_FAKE_H

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "appliance/jv_internal.h"
#include "reply/owned_ctx.h"
#include "platform/support.h"
#include "support/peer.h"
#include "support/replies.h"

namespace appliance_fake {

// Credentials "admin" / "s3cret" (Base64 of "admin:s3cret" below).
inline const char kUser[] = "admin";
inline const char kPass[] = "s3cret";
inline const char kBasic[] = "YWRtaW46czNjcmV0";

inline AuthInfo auth()
{
    return AuthInfo{const_cast<char *>(kUser), const_cast<char *>(kPass), nullptr};
}

// The request document around a command body, as the appliance receives it.
inline std::string document(const std::string &body)
{
    return "<?xml version='1.0' encoding='utf-8' ?>\n"
           "<!DOCTYPE quilan SYSTEM 'file:/etc/quilan.dtd'>\n"
           "<quilan version='1.0' xmlns='" JV_API_NAMESPACE_URI "'> " +
           body + " </quilan>";
}

// An HTTP reply carrying an admin reply document whose root holds `inner`.
inline std::string admin_reply(const std::string &inner, int status = 200)
{
    const std::string body = "<?xml version='1.0'?>\n<quilan>" + inner + "</quilan>";
    return qn_test::http_reply(body, "Content-Type: text/xml\r\n",
                               status == 200 ? qn_test::kHttpOk
                                             : qn_test::http_status_line(status, "Status"));
}

inline std::string passed(const std::string &children = "")
{
    return admin_reply("<results status='passed'>" + children + "</results>");
}

// The body of a recorded request (after the blank line), or "".
inline std::string body_of(const std::string &request)
{
    size_t p = qn_test::head_length(request);
    return p == std::string::npos ? std::string() : request.substr(p);
}

// The command body inside a recorded request's document, or "" when the
// document is not the expected wrapper.
inline std::string command_of(const std::string &request)
{
    const std::string doc = body_of(request);
    const std::string head = document("");
    const std::string open = head.substr(0, head.find("> ") + 2);
    const std::string close = " </quilan>";
    if (doc.size() < open.size() + close.size() || doc.compare(0, open.size(), open) != 0 ||
        doc.compare(doc.size() - close.size(), close.size(), close) != 0)
        return "";
    return doc.substr(open.size(), doc.size() - open.size() - close.size());
}

using qn_test::closed_port;

using quilan::detail::ctx_ptr;
using quilan::detail::pool_text;
using array_ptr = quilan::detail::ptrarray_ptr;
using table_ptr = quilan::detail::strtab_ptr;

inline void delete_table(void *t) { strtab_delete(static_cast<strtab_t *>(t)); }

// Hosts of one run and the contexts it gave back.
struct multi_run {
    array_ptr hosts{ptrarray_new(delete_table)};
    xml_ctx **ctxs = nullptr;
    size_t n = 0;

    void add(strtab_t *item) { ptrarray_append(hosts.get(), item); }
    void run(const char *body, int timeout)
    {
        ctxs = xml_run_multi(hosts.get(), body, timeout);
        n = ptrarray_size(hosts.get());
    }
    jv_api_error_t code(size_t i) const { return ctxs[i]->api_error; }
    ~multi_run()
    {
        for (size_t i = 0; ctxs && i < n; ++i)
            xml_release(ctxs[i]);
        free(ctxs);
    }
};

// A host description for multi-host runs; auth must outlive the run.
inline strtab_t *host_item(const std::string &host, int port, AuthInfo *auth,
                           const char *hostname = nullptr)
{
    strtab_t *t = strtab_new();
    strtab_add(t, "host", host.c_str());
    strtab_add_num(t, "port", port);
    if (auth)
        strtab_add_ptr(t, "auth", auth);
    if (hostname)
        strtab_add(t, "hostname", hostname);
    return t;
}

// The XML library is set up once before any worker parses.
struct xml_setup {
    xml_setup() { xml_global_init(); }
};
inline xml_setup xml_setup_once;

}  // namespace appliance_fake

#endif
