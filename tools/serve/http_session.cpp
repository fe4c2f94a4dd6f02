// HTTP/1.1 on a connection: the checks of a request's head, body framing and
// login, the error answers, the API and appliance answers and keep-alive.
#include "http_session.h"

#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include "access_log.h"
#include "bounded_calls.h"
#include "http/http1_fields.h"
#include "http_request_head.h"
#include "loop_port.h"
#include "reply_memory.h"
#include "request_budget.h"
#include "session_login.h"

namespace serve {
namespace {

using quilan::detail::text_equals_nocase;

// The API paths of every server type; the second is also the appliance
// servlet's.
constexpr std::string_view kApiPaths[] = {
    "/servlets/quilan.servlets.admin.XMLrequest_dorvan",
    "/servlets/quilan.servlets.admin.XMLrequest",
    "/apis/XMLrequest",
};
constexpr std::string_view kAppliancePath = "/servlets/quilan.servlets.admin.XMLrequest";

// Reached through h.served, which begin_request leaves alone: the answer that brings it to 10000
// carries Connection: close.
constexpr int kMaxRequestsPerConnection = 10000;

// The state of an HTTP request being read on the loop.
struct http_state {
    request req;
    std::optional<http_head_parser> head;
    std::optional<chunked_body_parser> chunks;
    bool chunked = false;
    size_t length = 0;             // Content-Length of the body
    size_t received = 0;           // body bytes read so far
    bool refused = false;          // the login failed: the body is read and dropped unstored
    bool expect_continue = false;  // the client waits for 100 Continue
    int64_t refusal_at = 0;        // when the refusal of a failed login may go out
    std::string user;              // as given, also when the login failed
    user_role role = user_role::none;
    int served = 0;  // requests answered on the connection
};

class http_session final : public session {
public:
    size_t take(connection &c, const char *data, size_t n) override;
    void input_end(connection &c, bool timed_out) override;
    void refuse_busy(connection &c) override;
    void resume(connection &c) override;
    void execute(connection &c) override;
    void drop(connection &c) override;

    http_state h;
};

http_state &state(connection &c) { return static_cast<http_session &>(*c.exchange).h; }

void http_login(connection &c);

constexpr char kBusy[] =
    "HTTP/1.1 503 Service Unavailable\r\nServer: quilan-serve\r\nContent-Length: 0\r\n"
    "Retry-After: 1\r\nConnection: close\r\n\r\n";

struct http_answer {
    int status = 200;
    std::string content_type = "text/plain; charset=UTF-8";
    std::string body;
    std::string extra;   // further header lines, each ending in CR LF
    bool close = false;  // end the connection after this answer
    bool drain = false;  // request bytes may be left unread
    // Only a wish: prepare falls back to Content-Length when the client speaks HTTP/1.0.
    bool chunked = false;
};

const std::string *header_value(const request &r, std::string_view name)
{
    for (const header &h : r.headers)
        if (text_equals_nocase(h.name, name))
            return &h.value;
    return nullptr;
}

// True when a comma-separated header of that name lists the token.
bool has_token(const request &r, std::string_view name, std::string_view token)
{
    for (const header &h : r.headers)
        if (text_equals_nocase(h.name, name) && quilan::detail::list_has_token(h.value, token))
            return true;
    return false;
}

http_answer error_answer(int status)
{
    http_answer a;
    a.status = status;
    a.body = std::to_string(status) + " " + http_status_text(status) + "\n";
    a.close = true;
    a.drain = true;
    return a;
}

http_answer unauthorized()
{
    http_answer a = error_answer(401);
    a.extra = "WWW-Authenticate: Basic realm=\"quilan-serve\"\r\n";
    return a;
}

// The transfer codings of all Transfer-Encoding lines: 0 when they are
// chunked alone, 400 when chunked is not the last or comes twice (the body
// cannot be framed), 501 for another coding before it.
int transfer_coding(const request &req)
{
    using verdict = quilan::detail::transfer_codings::verdict;
    quilan::detail::transfer_codings codings;
    for (const header &h : req.headers)
        if (text_equals_nocase(h.name, "Transfer-Encoding"))
            codings.add(h.value);
    switch (codings.result()) {
        case verdict::chunked: return 0;
        case verdict::unsupported: return 501;
        case verdict::unframable: break;
    }
    return 400;
}

bool is_api_path(std::string_view path)
{
    for (std::string_view p : kApiPaths)
        if (path == p)
            return true;
    return false;
}

// Settles whether the connection goes on, logs the answer and puts it in
// c.out: what follows it.
follow_up prepare(connection &c, http_answer &a)
{
    http_state &h = state(c);
    const config &cfg = c.loop->env().cfg;
    const request &req = h.req;
    bool keep = req.minor == 1 ? !has_token(req, "Connection", "close")
                               : has_token(req, "Connection", "keep-alive");
    // Once the server stops, this answer is the connection's last.
    if (!keep || c.loop->stopping() || ++h.served >= kMaxRequestsPerConnection)
        a.close = true;
    if (cfg.verbose)
        access_log(c.peer, c.ssl != nullptr ? "https" : "http", req.method + " " + req.path, h.user,
                   a.status);
    bool chunked = a.chunked && req.minor == 1;
    std::string head;
    head.reserve(160 + a.content_type.size() + a.extra.size() + (chunked ? 0 : a.body.size()));
    head.append("HTTP/1.1 ").append(std::to_string(a.status)).append(" ");
    head.append(http_status_text(a.status)).append("\r\nServer: quilan-serve\r\nContent-Type: ");
    head.append(a.content_type).append("\r\n");
    if (chunked)
        head.append("Transfer-Encoding: chunked\r\n");
    else
        head.append("Content-Length: ").append(std::to_string(a.body.size())).append("\r\n");
    head.append(a.extra);
    if (a.close)
        head.append("Connection: close\r\n");
    else if (req.minor == 0)
        head.append("Connection: keep-alive\r\n");
    head.append("\r\n");
    // A small body goes out with the head in one piece.
    if (!chunked && a.body.size() <= 16 * 1024) {
        head.append(a.body);
        a.body.clear();
    }
    c.out.start(std::move(head), std::move(a.body), chunked);
    return a.drain ? follow_up::drain : a.close ? follow_up::close : follow_up::keep_alive;
}

// Loop thread: puts the answer in c.out and sends it (what cannot be sent
// now goes out as the socket takes it).
void respond(connection &c, http_answer a)
{
    follow_up after = prepare(c, a);
    c.loop->answer(c, after);
}

// Loop thread: the refusal of a failed login, once its delay has passed.
void refuse_login(connection &c, http_answer a)
{
    follow_up after = prepare(c, a);
    c.loop->answer_at(c, after, state(c).refusal_at);
}

void begin_request(connection &c)
{
    http_state &h = state(c);
    free_body(c.loop->env().budget, h.req.body, &c.charged);
    h.req = request();
    h.user.clear();
    h.role = user_role::none;
    h.refused = false;
    h.expect_continue = false;
    h.refusal_at = 0;
    h.chunked = false;
    h.length = 0;
    h.received = 0;
    h.head.emplace(c.loop->env().cfg, &h.req);
    c.loop->enter(c, conn_phase::head, c.loop->now() + c.loop->env().cfg.read_timeout_ms);
}

// Settles the request's body framing, expectation and login once its head
// is complete: either the connection goes on to read the body
// (conn_phase::body), or it waits for its login's turn, or an answer is
// under way.
void begin_body(connection &c)
{
    http_state &h = state(c);
    const config &cfg = c.loop->env().cfg;
    request &req = h.req;
    // HTTP/1.1 names the host, once.
    size_t hosts = 0;
    for (const header &h2 : req.headers)
        hosts += text_equals_nocase(h2.name, "Host");
    if (hosts > 1 || (hosts == 0 && req.minor == 1))
        return respond(c, error_answer(400));
    if (!is_api_path(req.path))
        return respond(c, error_answer(404));
    if (req.method != "POST") {
        http_answer a = error_answer(405);
        a.extra = "Allow: POST\r\n";
        return respond(c, a);
    }

    // Body framing: exactly one of chunked coding and a single length.
    const std::string *te = header_value(req, "Transfer-Encoding");
    quilan::detail::content_length cl(quilan::detail::length_syntax::single);
    for (const header &h2 : req.headers)
        if (text_equals_nocase(h2.name, "Content-Length") && !cl.add(h2.value))
            break;
    if (cl.status() == quilan::detail::length_status::overflow)
        return respond(c, error_answer(413));  // beyond any body limit
    if (cl.failed())
        return respond(c, error_answer(400));
    const bool have_length = cl.status() == quilan::detail::length_status::ok;
    const uint64_t length = cl.value();
    if (te != nullptr) {
        if (have_length || req.minor == 0)
            return respond(c, error_answer(400));
        int coding = transfer_coding(req);
        if (coding != 0)
            return respond(c, error_answer(coding));
        h.chunked = true;
    } else if (!have_length) {
        return respond(c, error_answer(411));
    }
    if (have_length && length > cfg.max_body)
        return respond(c, error_answer(413));
    h.length = size_t(length);

    if (const std::string *expect = header_value(req, "Expect")) {
        if (!text_equals_nocase(*expect, "100-continue"))
            return respond(c, error_answer(417));
        h.expect_continue = req.minor == 1;
    }
    http_login(c);
}

void http_login(connection &c)
{
    http_state &h = state(c);
    const config &cfg = c.loop->env().cfg;
    std::string password;
    bool given = false;
    if (const std::string *auth = header_value(h.req, "Authorization"))
        given = decode_basic_auth(*auth, &h.user, &password);
    login_result login;
    const bool checked = !given || check_login(c, h.user, password, &login);
    password.assign(password.size(), '\0');
    if (!checked)
        return;
    h.role = login.role;
    h.refusal_at = login.refusal_at;
    if (h.role == user_role::none) {
        // The name tried stays for the log.
        if (h.expect_continue)
            return refuse_login(c, unauthorized());  // the body is never asked for
        // Read the body, dropping it as it comes, so that the connection
        // stays usable.
        h.refused = true;
    }
    if (h.chunked)
        h.chunks.emplace(cfg, h.refused ? nullptr : &h.req.body);
    c.phase = conn_phase::body;
    if (h.expect_continue) {
        static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        c.out.start(std::string(kContinue, sizeof kContinue - 1), std::string(), false);
        c.loop->answer(c, follow_up::read_body);
    }
}

// Ends the reading of the body: status is 0 when the body has been read,
// else the status to answer with, or -1 when the connection is gone.
void body_done(connection &c, int status)
{
    http_state &h = state(c);
    h.chunks.reset();
    if (h.refused) {
        if (status < 0)
            return c.loop->close(c);
        http_answer a = unauthorized();
        // A body read whole keeps the connection; else it ends as after any
        // framing error.
        a.close = a.drain = status != 0;
        return refuse_login(c, a);
    }
    if (status < 0)
        return c.loop->close(c);
    if (status == 0 && h.req.body.find('\0') != std::string::npos)
        status = 400;
    if (status > 0) {
        free_body(c.loop->env().budget, h.req.body, &c.charged);
        return respond(c, error_answer(status));
    }
    // Appliance documents always go to a worker.
    c.loop->dispatch(c, runs_on_loop(h.req.body) &&
                            !(h.req.path == kAppliancePath && is_appliance_document(h.req.body)));
}

// Loop thread: the body would pass the bound on request memory.
void refuse_for_memory(connection &c)
{
    http_state &h = state(c);
    h.chunks.reset();
    free_body(c.loop->env().budget, h.req.body, &c.charged);
    c.out.start(std::string(kBusy, sizeof kBusy - 1), std::string(), false);
    c.loop->answer(c, follow_up::drain);
}

}  // namespace

size_t http_session::take(connection &c, const char *data, size_t n)
{
    request_budget *budget = c.loop->env().budget;
    size_t used = 0;
    for (;;) {
        switch (c.phase) {
            case conn_phase::idle:
                if (used == n)
                    return used;
                begin_request(c);
                break;
            case conn_phase::head: {
                size_t took = 0;
                bool done = quilan::detail::feed_bytes(*h.head, data + used, n - used, &took);
                used += took;
                if (!done)
                    return used;
                int status = h.head->status();
                h.head.reset();
                if (status > 0)
                    respond(c, error_answer(status));
                else
                    begin_body(c);
                break;
            }
            case conn_phase::body:
                if (h.chunked) {
                    // Room for every byte given, framing included.
                    const size_t max_body = c.loop->env().cfg.max_body;
                    if (!h.refused && !grow_body(budget, h.req.body,
                                                 std::min(n - used, max_body - h.req.body.size()),
                                                 max_body, &c.charged)) {
                        refuse_for_memory(c);
                        return used;
                    }
                    size_t took = 0;
                    bool done = quilan::detail::feed_bytes(*h.chunks, data + used, n - used, &took);
                    used += took;
                    if (!done)
                        return used;
                    body_done(c, h.chunks->status());
                } else {
                    size_t take = std::min(n - used, h.length - h.received);
                    if (!h.refused) {
                        if (!grow_body(budget, h.req.body, take, h.length, &c.charged)) {
                            refuse_for_memory(c);
                            return used;
                        }
                        h.req.body.append(data + used, take);
                    }
                    h.received += take;
                    used += take;
                    if (h.received < h.length)
                        return used;
                    body_done(c, 0);
                }
                break;
            default: return used;
        }
    }
}

void http_session::input_end(connection &c, bool timed_out)
{
    if (c.phase == conn_phase::head) {
        int status = h.head->status_at_end(timed_out);
        h.head.reset();
        if (status < 0)
            c.loop->close(c);
        else
            respond(c, error_answer(status));
        return;
    }
    body_done(c, h.chunked ? h.chunks->status_at_end(timed_out) : timed_out ? 408 : -1);
}

void http_session::refuse_busy(connection &c)
{
    c.out.start(std::string(kBusy, sizeof kBusy - 1), std::string(), false);
    c.loop->answer(c, follow_up::close);
}

void http_session::resume(connection &c) { http_login(c); }

void http_session::drop(connection &c) { free_body(c.loop->env().budget, h.req.body, &c.charged); }

void http_session::execute(connection &c)
{
    services &backend = c.loop->env().backend;
    reply_call call(c.loop->env().replies);
    http_answer a;
    a.content_type = "text/xml; charset=UTF-8";
    if (h.req.path == kAppliancePath && is_appliance_document(h.req.body)) {
        // The appliance client reads replies by length only.
        a.body = backend.appliance(h.user, h.role, h.req.body);
    } else if (backend.api(h.user, h.req.body, c.peer, &a.body)) {
        a.chunked = c.loop->env().cfg.chunked_replies;
    } else {
        a = error_answer(500);
        // The request was read whole: the connection can go on.
        a.close = false;
        a.drain = false;
    }
    if (call.none_ran()) {
        // No room to make the reply: nothing of it is kept.
        a = error_answer(503);
        a.extra = "Retry-After: 1\r\n";
        a.drain = false;
    }
    free_body(c.loop->env().budget, h.req.body, &c.charged);
    const size_t made = a.body.size();
    follow_up after = prepare(c, a);
    c.out.charge(call.hold(made), made);
    c.loop->finish(c, after);
}

const char *http_status_text(int status)
{
    static const struct {
        int status;
        const char *text;
    } kTexts[] = {
        {100, "Continue"},
        {200, "OK"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {408, "Request Timeout"},
        {411, "Length Required"},
        {413, "Payload Too Large"},
        {417, "Expectation Failed"},
        {431, "Request Header Fields Too Large"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {503, "Service Unavailable"},
        {505, "HTTP Version Not Supported"},
    };
    for (const auto &t : kTexts)
        if (t.status == status)
            return t.text;
    return "Unknown";
}

const protocol http_protocol = {
    "HTTP",
    []() -> std::unique_ptr<session> { return std::make_unique<http_session>(); },
    [](int fd) { send_and_close(fd, kBusy, sizeof kBusy - 1); },
};

}  // namespace serve
