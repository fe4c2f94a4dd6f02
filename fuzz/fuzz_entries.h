// One entry per fuzz target: each takes one input and runs it through the
// code under test. The libFuzzer drivers (fuzz_<name>.cpp) and the
// regression test (tests/fuzz_regression_test.cpp) call the same entries.
// Every entry checks the invariants that hold for any input and aborts on
// a broken one, so that the fuzzer reports it as a crash.
#ifndef QN_FUZZ_ENTRIES_H
#define QN_FUZZ_ENTRIES_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_feed.h"
#include "platform/ssock.h"
#include "platform/support.h"
#include "quilan/crypt.h"
#include "quilan/elem.h"
#include "quilan/http.h"
#include "quilan/reply.h"
#include "quilan/server.h"
#include "quilan/xmlreader.h"
#include "client/client_internal.h"
#include "client/qlp_reply_head.h"
#include "http/chunk_read.h"
#include "http/http1_chunked.h"
#include "http/http1_fields.h"
#include "http/reply_head.h"
#include "reply/reply_internal.h"
#include "server/vorn_internal.h"

namespace qn_fuzz {

// Inputs above this are cut: bigger ones only slow the fuzzer down.
constexpr size_t kMaxInput = 256 * 1024;

#define QN_FUZZ_CHECK(cond)                                                                        \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "fuzz invariant broken: %s (%s:%d)\n", #cond, __FILE__, __LINE__);     \
            abort();                                                                               \
        }                                                                                          \
    } while (0)

inline std::string as_text(const uint8_t *data, size_t size)
{
    if (size > kMaxInput)
        size = kMaxInput;
    return std::string(reinterpret_cast<const char *>(data), size);
}

// Walks the whole tree (so that every node is touched) and returns the
// number of nodes; checks that every node has a name.
inline size_t walk_tree(const qn_elem_t *e)
{
    size_t n = 0;
    for (const qn_elem_t *c = e; c; c = c->next) {
        QN_FUZZ_CHECK(c->name != nullptr);
        ++n;
        n += walk_tree(c->children);
    }
    return n;
}

// ---- XML reader ------------------------------------------------------------

inline int entry_xml_reader(const uint8_t *data, size_t size)
{
    std::string text = as_text(data, size);
    qn_elem_t *root = qn_vorn_get_elem_from_raw_xmlinput(text.c_str());
    if (root) {
        QN_FUZZ_CHECK(root->next == nullptr);
        walk_tree(root);
        // What was read writes again.
        char *out = qn_elem_encode(root, -1, "");
        if (out)
            qn_free(out);
        qn_elem_free(root);
    }
    return 0;
}

// ---- Reply parser through its feeders -----------------------------------

inline void check_reply_ctx(xml_ctx *r)
{
    QN_FUZZ_CHECK(r->elemDepth >= -1 && r->elemDepth < r->elemStacksize);
    QN_FUZZ_CHECK(r->current != nullptr);
    if (r->api_error == JV_API_PARSE_ERROR)
        QN_FUZZ_CHECK(r->parse_error != nullptr);
    if (r->elemStack[0].elem)
        walk_tree(r->elemStack[0].elem);
}

inline int entry_reply_string(const uint8_t *data, size_t size)
{
    std::string text = as_text(data, size);
    xml_ctx *r = xml_create();
    if (!r)
        return 0;
    xml_parse_string(text.c_str(), r);
    check_reply_ctx(r);
    xml_release(r);
    return 0;
}

// Runs f on a connection whose peer has sent the input and closed.
template <class F> int over_socket(const uint8_t *data, size_t size, F f)
{
    FedSocket fed(data, size, false);
    if (!fed.ok())
        return 0;
    ssock_t *sock = ssock_new_fd(fed.release_near(), 2000);
    QN_FUZZ_CHECK(sock != nullptr);
    f(sock);
    ssock_delete(sock);
    return 0;
}

// A reply parse through feed(sock, ctx), with the context's invariants.
template <class Feed> int parse_over_socket(const uint8_t *data, size_t size, Feed feed)
{
    return over_socket(data, size, [&](ssock_t *sock) {
        xml_ctx *r = xml_create();
        if (!r)
            return;
        feed(sock, r);
        check_reply_ctx(r);
        xml_release(r);
    });
}

// Socket feeder: the first byte chooses whether a Content-Length is given
// (and how it relates to the body), the rest is the body.
inline int entry_reply_socket(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    if (size > kMaxInput)
        size = kMaxInput;
    const uint8_t mode = data[0];
    ++data, --size;
    int len = -1;
    switch (mode % 4) {
        case 0: len = -1; break;
        case 1: len = static_cast<int>(size); break;
        case 2: len = static_cast<int>(size / 2); break;
        case 3: len = static_cast<int>(size) + 100; break;
    }
    return parse_over_socket(data, size,
                             [len](ssock_t *sock, xml_ctx *r) { xml_parse(sock, r, len); });
}

inline int entry_reply_chunked(const uint8_t *data, size_t size)
{
    if (size > kMaxInput)
        size = kMaxInput;
    xml_ctx *r = xml_create();
    if (!r)
        return 0;
    quilan::detail::xml_parse_chunked_bytes(reinterpret_cast<const char *>(data), size, r);
    check_reply_ctx(r);
    xml_release(r);
    return 0;
}

// ---- Byte-fed head parsers -------------------------------------------------

struct Fed {
    bool finished = false;
    size_t used = 0;  // input bytes the parser took
};

// Feeds p the input in pieces of at most piece bytes (0: all at once) until
// it finishes or the input ends. A feed takes at most one line.
template <class Parser> Fed feed_pieces(Parser &p, const char *data, size_t size, size_t piece)
{
    Fed fed;
    while (fed.used < size) {
        size_t n = size - fed.used;
        if (piece > 0 && n > piece)
            n = piece;
        size_t used = 0;
        fed.finished = p.feed(data + fed.used, n, &used);
        QN_FUZZ_CHECK(used <= n);
        fed.used += used;
        if (fed.finished)
            break;
        QN_FUZZ_CHECK(used > 0);  // a parser takes at least one line's bytes
    }
    return fed;
}

// The piece size for the second, split feed: from the input's last byte.
inline size_t split_of(const uint8_t *data, size_t size)
{
    return size == 0 ? 1 : 1 + data[size - 1] % 7;
}

// ---- HTTP reply head and chunk reader ------------------------------------

struct HeadRun {
    int status = 0;
    size_t used = 0;
    strtab_t *headers = nullptr;
};

inline HeadRun run_http_head(const char *text, size_t size, size_t piece)
{
    quilan::detail::reply_head_parser head(true);
    Fed fed = feed_pieces(head, text, size, piece);
    if (!fed.finished)
        head.end_of_input();
    HeadRun run{head.result(), fed.used, head.take_table()};
    QN_FUZZ_CHECK((run.headers != nullptr) == (run.status == 200));
    return run;
}

inline int entry_http_head(const uint8_t *data, size_t size)
{
    if (size > kMaxInput)
        size = kMaxInput;
    const char *text = reinterpret_cast<const char *>(data);
    HeadRun whole = run_http_head(text, size, 0);
    HeadRun split = run_http_head(text, size, split_of(data, size));
    // The pieces the bytes come in change nothing.
    QN_FUZZ_CHECK(whole.status == split.status && whole.used == split.used);
    QN_FUZZ_CHECK(strtab_size(whole.headers) == strtab_size(split.headers));
    strtab_delete(split.headers);
    if (whole.status != 200)
        return 0;
    strtab_delete(whole.headers);
    // The rest as a chunked body, bounded by the input.
    quilan::detail::memory_chunks chunks(text + whole.used, size - whole.used);
    for (size_t i = 0; i <= size; ++i) {
        char *buf = nullptr;
        size_t got = 0;
        if (!quilan::detail::read_chunk(chunks, &buf, &got))
            break;
        if (!buf) {
            QN_FUZZ_CHECK(got == 0);
            break;
        }
        QN_FUZZ_CHECK(got <= size);
        mempool_free(mempool_default(), buf);
    }
    return 0;
}

// ---- HTTP/1 lines, values and chunked bodies -----------------------------

namespace http1 {

using namespace quilan::detail;

inline bool has_blank_ends(std::string_view s)
{
    return !s.empty() &&
           (s.front() == ' ' || s.front() == '\t' || s.back() == ' ' || s.back() == '\t');
}

// Every parser of one line, with what its result promises.
inline void check_line(std::string_view line)
{
    request_line r;
    if (parse_request_line(line, &r) == request_line_status::ok) {
        QN_FUZZ_CHECK(text_is_token(r.method));
        QN_FUZZ_CHECK(!r.path.empty() && r.path[0] == '/');
        QN_FUZZ_CHECK(r.minor == 0 || r.minor == 1);
    }
    std::string_view name, value;
    if (parse_field_line(line, &name, &value) == field_line_status::ok) {
        QN_FUZZ_CHECK(text_is_token(name));
        QN_FUZZ_CHECK(!has_blank_ends(value));
    }
    each_list_element(line, [](std::string_view element) {
        QN_FUZZ_CHECK(!element.empty() && !has_blank_ends(element));
        QN_FUZZ_CHECK(element.find(',') == std::string_view::npos);
        return true;
    });
    // A single length is a list of one; its value is its digits.
    content_length single(length_syntax::single), list(length_syntax::equal_list);
    single.add(line);
    list.add(line);
    if (single.status() == length_status::ok) {
        QN_FUZZ_CHECK(list.status() == length_status::ok && list.value() == single.value());
        std::string digits(text_trim_blanks(line));
        digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
        QN_FUZZ_CHECK(digits == std::to_string(single.value()));
    }
    // What the server's syntax takes, the client's reads alike.
    uint64_t strict = 0, lenient = 0;
    if (parse_chunk_size(line, chunk_syntax::strict, UINT64_MAX, &strict) == chunk_size_status::ok)
        QN_FUZZ_CHECK(parse_chunk_size(line, chunk_syntax::lenient, UINT64_MAX, &lenient) ==
                          chunk_size_status::ok &&
                      lenient == strict);
    const std::string text(line);
    int status = 0;
    parse_status_line(text.c_str(), &status);
}

struct Body {
    chunked_body body;
    std::string data;
    explicit Body(const chunked_limits &limits) : body(limits) {}
    bool feed(const char *bytes, size_t n, size_t *used)
    {
        std::string_view piece;
        const bool done = body.feed(bytes, n, used, &piece);
        QN_FUZZ_CHECK(piece.size() <= *used);
        data.append(piece);
        return done;
    }
};

}  // namespace http1

inline int entry_http1(const uint8_t *data, size_t size)
{
    if (size > kMaxInput)
        size = kMaxInput;
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    for (size_t at = 0; at < text.size();) {
        const size_t eol = std::min(text.find('\n', at), text.size());
        http1::check_line(text.substr(at, eol - at));
        at = eol + 1;
    }
    // The input as a chunked body, whole and in pieces, with the same result.
    quilan::detail::chunked_limits limits;
    limits.max_body = 4096;
    limits.trailer_max = 256;
    limits.trailer_lines = 8;
    http1::Body whole(limits), split(limits);
    const Fed a = feed_pieces(whole, text.data(), size, 0);
    const Fed b = feed_pieces(split, text.data(), size, split_of(data, size));
    QN_FUZZ_CHECK(a.finished == b.finished && a.used == b.used);
    QN_FUZZ_CHECK(whole.body.result() == split.body.result() && whole.data == split.data);
    QN_FUZZ_CHECK(whole.data.size() <= limits.max_body && whole.data.size() <= a.used);
    return 0;
}

// ---- Session reply head ---------------------------------------------------

inline int entry_qlp_head(const uint8_t *data, size_t size)
{
    if (size > kMaxInput)
        size = kMaxInput;
    const char *text = reinterpret_cast<const char *>(data);
    int results[2], lengths[2];
    size_t used[2];
    for (int i = 0; i < 2; ++i) {
        quilan::detail::qlp_reply_head head;
        Fed fed = feed_pieces(head, text, size, i == 0 ? 0 : split_of(data, size));
        if (!fed.finished)
            head.end_of_input();
        results[i] = head.result();
        lengths[i] = head.content_length();
        used[i] = fed.used;
    }
    QN_FUZZ_CHECK(results[0] == results[1] && lengths[0] == lengths[1] && used[0] == used[1]);
    return 0;
}

// ---- URL parsing ----------------------------------------------------------

inline int entry_url(const uint8_t *data, size_t size)
{
    std::string text = as_text(data, size);
    http_url_t url;
    memset(&url, 0, sizeof url);
    if (http_parse_url(text.c_str(), &url) == 0) {
        QN_FUZZ_CHECK(url.hu_url_copy && url.hu_host && url.hu_path);
        const char *end = url.hu_url_copy + text.size() + 1;
        // Every field points into the copy (or at a static empty text).
        for (const char *f : {url.hu_host, url.hu_path, url.hu_username, url.hu_password}) {
            if (f && *f)
                QN_FUZZ_CHECK(f >= url.hu_url_copy && f < end);
        }
        (void)strlen(url.hu_host);
        (void)strlen(url.hu_path);
        http_free_url(&url);
    }
    return 0;
}

// ---- UTF-8 check and repair -------------------------------------------------

inline int entry_utf8(const uint8_t *data, size_t size)
{
    std::string text = as_text(data, size);
    const bool valid = qn_valid_utf8(nullptr, text.c_str());
    char *p = static_cast<char *>(mempool_alloc(mempool_default(), text.size() + 1));
    if (!p)
        return 0;
    memcpy(p, text.c_str(), text.size() + 1);
    if (qn_substitute_utf8(&p)) {
        // A repaired text is valid, and a valid one is left as it was.
        QN_FUZZ_CHECK(qn_valid_utf8(nullptr, p));
        if (valid)
            QN_FUZZ_CHECK(strcmp(p, text.c_str()) == 0);
    }
    mempool_free(mempool_default(), p);
    return 0;
}

// ---- Hexadecimal text of encrypted children -------------------------------

inline int entry_hex_decrypt(const uint8_t *data, size_t size)
{
    static const char key[] = "0123456789abcdef";
    const std::string text(as_text(data, size).c_str());
    qn_elem_t *e = qn_elem_new("call");
    if (!e)
        return 0;
    if (qn_child_add_string(e, "secret", text.c_str())) {
        char *plain = qn_child_get_string_encrypted(e, "secret", key);
        if (plain) {
            // Only hexadecimal digits decode (a last odd one is ignored).
            const std::string digits = text.substr(0, text.size() & ~size_t(1));
            QN_FUZZ_CHECK(digits.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos);
            QN_FUZZ_CHECK(strlen(plain) <= text.size() / 2);
            qn_free(plain);
        }
    }
    qn_elem_free(e);
    return 0;
}

// ---- Server dispatch ----------------------------------------------------------

namespace detail {

// Echoes "name" to "echo" and puts the bytes of the hexadecimal "raw" input
// (any bytes, so also broken UTF-8) into "blob", so that the UTF-8 policy
// sees both what the reader let through and what a handler makes up.
inline void echo_handler(vorn_t *, qn_elem_t *in, qn_elem_t *out)
{
    const char *name = qn_child_get_string(in, "name");
    if (name)
        qn_child_add_string(out, "echo", name);
    const char *raw = qn_child_get_string(in, "raw");
    if (raw) {
        std::string bytes;
        for (size_t i = 0; raw[i] && raw[i + 1]; i += 2) {
            auto hex = [](char c) {
                return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : 0;
            };
            char b = static_cast<char>(hex(raw[i]) << 4 | hex(raw[i + 1]));
            if (b)
                bytes.push_back(b);
        }
        qn_child_add_string(out, "blob", bytes.c_str());
    }
    qn_attr_set(out, "count", "1");
}

inline void empty_handler(vorn_t *, qn_elem_t *, qn_elem_t *) {}

inline uint32_t cap_checker(const char *apiname, const char *, void *, char *reason)
{
    if (apiname && strcmp(apiname, "forbidden-call") == 0) {
        snprintf(reason, 256, "not allowed");
        return 13057;
    }
    return 0;
}

inline bool_t quiet_logger(vorn_t *, uint32_t, const char *message)
{
    QN_FUZZ_CHECK(message != nullptr);
    return 1;
}

inline vorn_apielement_t echo_elements[] = {
    {"name", "string", VORN_F_NONEMPTY, V_PLAIN},
    {"count", "integer", VORN_F_OPTIONAL | VORN_F_INTEGER | VORN_F_VALIDATE, V_PLAIN},
    {"flag", "boolean", VORN_F_OPTIONAL | VORN_F_BOOLEAN | VORN_F_VALIDATE, V_PLAIN},
    {"raw", "string", VORN_F_OPTIONAL, V_PLAIN},
    {"echo", "string", VORN_F_OUTPUT, V_PLAIN},
    {"blob", "string", VORN_F_OUTPUT | VORN_F_OPTIONAL, V_PLAIN},
    {nullptr, nullptr, 0, V_PLAIN},
};
inline vorn_apielement_t no_elements[] = {{nullptr, nullptr, 0, V_PLAIN}};

inline vorn_apilist_t apis[] = {
    {"fuzz", "echo-call", echo_handler, "read", VORN_storage, 0, echo_elements},
    {"fuzz", "empty-call", empty_handler, "read", VORN_storage, 0, no_elements},
    {"fuzz", "forbidden-call", empty_handler, "admin", VORN_storage, 0, no_elements},
    {"other", "foreign-call", empty_handler, "read", VORN_storage, 0, no_elements},
    {nullptr, nullptr, nullptr, nullptr, VORN_storage, 0, nullptr},
};

// One server per UTF-8 mode, plain and with strict output validation; made
// once and kept for the process.
inline vorn_server_t *server_for(unsigned mode, bool strict)
{
    static vorn_server_t *servers[3][2];
    vorn_server_t *&s = servers[mode % 3][strict ? 1 : 0];
    if (!s) {
        s = vorn_server_new("fuzz", "file:///dtd/quilan.dtd", cap_checker, nullptr, 1, 21);
        QN_FUZZ_CHECK(s != nullptr);
        QN_FUZZ_CHECK(vorn_add_handler_array(s, apis, nullptr));
        vorn_set_logger(s, quiet_logger);
        vorn_set_logger_flags(s, VORN_LOG_REQUEST | VORN_LOG_REPLY | VORN_LOG_FAILURE);
        vorn_set_utf8_mode(s, static_cast<vorn_utf8_mode_t>(mode % 3));
        if (strict)
            qn_vorn_schema_validator_on(s);
    }
    return s;
}

}  // namespace detail

// The first byte chooses the UTF-8 mode and strict validation; the rest is
// the request document.
inline int entry_vorn_execute(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const unsigned sel = data[0];
    const std::string text = as_text(data + 1, size - 1);
    vorn_server_t *s = detail::server_for(sel % 3, (sel / 3) % 2 != 0);
    char *reply = vorn_execute(s, "fuzzer", text.c_str(), "127.0.0.1");
    QN_FUZZ_CHECK(reply != nullptr);
    QN_FUZZ_CHECK(strncmp(reply, "<?xml version='1.0' encoding='UTF-8' ?>\n", 40) == 0);
    const size_t n = strlen(reply);
    QN_FUZZ_CHECK(n >= 9 && strcmp(reply + n - 9, "</quilan>") == 0);
    // Outside the ignore mode, a reply is valid UTF-8 whatever the handler made.
    if (sel % 3 != V_UTF8_IGNORE_ERRORS)
        QN_FUZZ_CHECK(qn_valid_utf8(nullptr, reply));
    // A well-formed request without made-up handler bytes gives a reply that
    // parses again. (Handler bytes may be no XML characters, which the
    // writer passes through; and the UTF-8 check accepts overlong forms and
    // surrogates, which the reader's error texts may quote.)
    if (sel % 3 != V_UTF8_IGNORE_ERRORS && text.find("<raw") == std::string::npos) {
        qn_elem_t *request = qn_vorn_get_elem_from_raw_xmlinput(text.c_str());
        if (request) {
            qn_elem_t *back = qn_vorn_get_elem_from_raw_xmlinput(reply);
            QN_FUZZ_CHECK(back != nullptr);
            qn_elem_free(back);
        }
        qn_elem_free(request);
    }
    mempool_free(mempool_default(), reply);
    return 0;
}

}  // namespace qn_fuzz

#endif
