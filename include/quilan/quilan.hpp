// C++ layer over the C interface: RAII owners for elements, connection
// handles, library texts and the library's start, type-checked builders of
// typed children and requests, the settings of a handle, and accessors of
// results. Header-only; it adds no symbol to the library.
//
// Failures are reported as the C interface reports them: an empty owner or
// reference, or a setter returning false, with errno set by the library.
// The layer throws nothing of its own; only the std::string texts it hands
// out (and builds from a std::string_view) may throw std::bad_alloc.
//
// Input values of add() and of requests are checked at compile time: text
// (const char *, std::string, std::string_view), an integer of any width
// (signed char and unsigned char count as integers), bool or double.
// Anything else, a single char and float among them, does not compile.
#ifndef QUILAN_QUILAN_HPP
#define QUILAN_QUILAN_HPP

#include <charconv>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "quilan/quilan.h"

// The C++ layer: owners, views and the library's start.
namespace quilan {

namespace detail {
struct ElemFree {
    void operator()(qn_elem_t *e) const noexcept { qn_elem_free(e); }
};
struct ServerClose {
    void operator()(qn_server_t *s) const noexcept { qn_server_close(s); }
};
struct TextFree {
    void operator()(char *p) const noexcept { qn_free(p); }
};

// A terminated text argument: a C text (may be null where the C function
// takes null) or a std::string, borrowed for the call.
class CText {
public:
    CText(const char *s) noexcept : s_(s) {}
    CText(const std::string &s) noexcept : s_(s.c_str()) {}
    const char *get() const noexcept { return s_; }

private:
    const char *s_;
};

template <class T> using bare_t = std::remove_cv_t<std::remove_reference_t<T>>;
template <class T> struct always_false : std::false_type {};

template <class T>
inline constexpr bool is_char_v = std::is_same_v<T, char> || std::is_same_v<T, wchar_t> ||
                                  std::is_same_v<T, char16_t> || std::is_same_v<T, char32_t>
#if defined(__cpp_char8_t)
                                  || std::is_same_v<T, char8_t>
#endif
    ;

template <class T>
inline constexpr bool is_text_v =
    std::is_same_v<std::decay_t<T>, const char *> || std::is_same_v<std::decay_t<T>, char *> ||
    std::is_same_v<bare_t<T>, std::string> || std::is_same_v<bare_t<T>, std::string_view>;

template <class T>
inline constexpr bool is_integer_v =
    std::is_integral_v<bare_t<T>> && !std::is_same_v<bare_t<T>, bool> && !is_char_v<bare_t<T>>;

// Calls f with a terminated copy or view of the text t.
template <class T, class F> auto with_c_text(const T &t, F &&f)
{
    if constexpr (std::is_same_v<bare_t<T>, std::string>) {
        return f(t.c_str());
    } else if constexpr (std::is_same_v<bare_t<T>, std::string_view>) {
        const std::string copy(t);
        return f(copy.c_str());
    } else {
        return f(static_cast<const char *>(t));
    }
}

// Appends the child name = value to e; null on failure (errno from the
// library).
template <class N, class V> qn_elem_t *add_child(qn_elem_t *e, const N &name, const V &value)
{
    static_assert(is_text_v<N>, "quilan: an input name must be text "
                                "(const char *, std::string or std::string_view)");
    using T = bare_t<V>;
    return with_c_text(name, [&](const char *n) -> qn_elem_t * {
        if constexpr (std::is_same_v<T, bool>) {
            return qn_child_add_bool(e, n, value ? 1 : 0);
        } else if constexpr (is_char_v<T>) {
            static_assert(always_false<T>::value,
                          "quilan: a single character is not an input value: pass a text, "
                          "or cast it to an integer");
            return nullptr;
        } else if constexpr (is_integer_v<T> && std::is_signed_v<T>) {
            return qn_child_add_int64(e, n, static_cast<int64_t>(value));
        } else if constexpr (is_integer_v<T>) {
            return qn_child_add_uint64(e, n, static_cast<uint64_t>(value));
        } else if constexpr (std::is_same_v<T, double>) {
            // The shortest text that reads back as the same double.
            char buf[40];
            const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf - 1, value);
            if (r.ec != std::errc())
                return nullptr;
            *r.ptr = '\0';
            return qn_child_add_string(e, n, buf);
        } else if constexpr (is_text_v<V>) {
            return with_c_text(value, [&](const char *v) { return qn_child_add_string(e, n, v); });
        } else {
            static_assert(always_false<T>::value,
                          "quilan: an input value must be text (const char *, std::string, "
                          "std::string_view), an integer, bool or double");
            return nullptr;
        }
    });
}

inline bool add_pairs(qn_elem_t *) { return true; }
template <class N, class V, class... Rest>
bool add_pairs(qn_elem_t *e, const N &name, const V &value, const Rest &...rest)
{
    return add_child(e, name, value) && add_pairs(e, rest...);
}

// The process-wide count of Library owners.
struct LibraryState {
    std::mutex mu;
    long owners = 0;
    bool started_here = false;  // qn_shutdown is due when the last owner goes
};
inline LibraryState &library_state()
{
    static LibraryState state;
    return state;
}
}  // namespace detail

// A text handed out by the library (qn_elem_encode and friends).
using Text = std::unique_ptr<char, detail::TextFree>;

// A borrowed view of an element: reading and building, no ownership.
class ElemRef {
public:
    // A view of e (may be null: an empty view).
    ElemRef(qn_elem_t *e = nullptr) noexcept : e_(e) {}

    // The element viewed, or null.
    qn_elem_t *get() const noexcept { return e_; }
    // True when the view holds an element.
    explicit operator bool() const noexcept { return e_ != nullptr; }

    // The element's name; empty for an empty view.
    std::string_view name() const noexcept { return view(qn_elem_get_name(e_)); }
    // The element's content; empty without one.
    std::string_view content() const noexcept { return view(qn_elem_get_content(e_)); }
    // The value of the attribute name; empty when absent.
    std::string_view attr(const char *name) const noexcept { return view(qn_attr_get(e_, name)); }
    // Sets or replaces an attribute (qn_attr_set).
    bool set_attr(const char *name, const char *value) { return qn_attr_set(e_, name, value) != 0; }
    // Replaces the content by a copy of value (qn_elem_set_content).
    bool set_content(const char *value) { return qn_elem_set_content(e_, value) != 0; }

    // The first child named name; empty when there is none.
    ElemRef child(const char *name) const noexcept { return ElemRef(qn_elem_child(e_, name)); }
    // The content of the first child named name; empty when there is none.
    std::string_view child_string(const char *name) const noexcept
    {
        return view(qn_child_get_string(e_, name));
    }
    // The first child named name as a number (qn_child_get_int); deflt
    // without it.
    int child_int(const char *name, int deflt = 0) const noexcept
    {
        return qn_child_get_int(e_, name, deflt);
    }
    // As child_int, read as qn_child_get_int64 does.
    int64_t child_int64(const char *name, int64_t deflt = 0) const noexcept
    {
        return qn_child_get_int64(e_, name, deflt);
    }
    // As child_int, read as qn_child_get_uint64 does.
    uint64_t child_uint64(const char *name, uint64_t deflt = 0) const noexcept
    {
        return qn_child_get_uint64(e_, name, deflt);
    }
    // The first child named name as a truth value (qn_child_get_bool);
    // deflt without it.
    bool child_bool(const char *name, bool deflt = false) const noexcept
    {
        return qn_child_get_bool(e_, name, deflt) != 0;
    }

    // Appends the child name = value (see the value types at the top) and
    // returns it; empty on failure. Booleans are written "true"/"false",
    // integers in decimal, doubles as the shortest text that reads back the
    // same.
    template <class N, class V> ElemRef add(const N &name, const V &value)
    {
        return detail::add_child(e_, name, value);
    }
    // Appends a new empty child named name and returns it; empty on
    // failure.
    ElemRef add_element(const char *name)
    {
        qn_elem_t *c = qn_elem_new(name);
        if (c && !qn_child_add(e_, c)) {
            qn_elem_free(c);
            c = nullptr;
        }
        return c;
    }

    // Calls f(ElemRef) for every child, in order.
    template <class F> void each_child(F &&f) const
    {
        qn_elem_iter_t it = qn_child_iterator(e_);
        while (qn_elem_t *c = qn_iterator_next(&it))
            f(ElemRef(c));
    }

    // The XML text: indent >= 0 pretty, negative compact; empty on failure.
    std::string xml(int indent = 0, const char *ns = "") const
    {
        Text t(qn_elem_encode(e_, indent, ns));
        return t ? std::string(t.get()) : std::string();
    }

    // Reading a `results` element.

    // True when the result's "status" is "passed".
    bool passed() const noexcept { return qn_results_status(e_) != 0; }
    // The "errno" attribute; -1 when absent.
    int error_number() const noexcept { return qn_results_errno(e_); }
    // The reason of a failed result (qn_results_reason); empty for a passed
    // one.
    std::string reason() const
    {
        const char *r = qn_results_reason(e_);
        return r ? std::string(r) : std::string();
    }

private:
    static std::string_view view(const char *s) noexcept
    {
        return s ? std::string_view(s) : std::string_view();
    }
    qn_elem_t *e_;
};

// An owned element tree (a request, a reply, a result).
class Elem : public ElemRef {
public:
    // An empty owner.
    Elem() noexcept = default;
    // Takes over the tree adopt (may be null), which it frees.
    explicit Elem(qn_elem_t *adopt) noexcept : ElemRef(adopt), own_(adopt) {}
    // A new element named name; empty on failure.
    explicit Elem(const char *name) : Elem(qn_elem_new(name)) {}
    // A new "results" element (qn_results_new).
    static Elem results(const char *status, const char *reason = nullptr, int eno = -1)
    {
        return Elem(qn_results_new(status, reason, eno));
    }
    // The API element api with its inputs given as name and value pairs:
    // request("volume-create", "volume", name, "size", 10, "thin", true).
    // Empty when an element cannot be made.
    template <class... Args> static Elem request(detail::CText api, const Args &...pairs)
    {
        static_assert(sizeof...(Args) % 2 == 0, "quilan: inputs come as name and value pairs");
        Elem e(api.get());
        if constexpr (sizeof...(Args) % 2 == 0) {
            if (e && !detail::add_pairs(e.get(), pairs...))
                return Elem();
        }
        return e;
    }

    // Takes over o's tree; o is left empty.
    Elem(Elem &&o) noexcept : ElemRef(o.get()), own_(std::move(o.own_)) { o = ElemRef(); }
    // Frees the tree held, then takes over o's; o is left empty.
    Elem &operator=(Elem &&o) noexcept
    {
        if (this != &o) {
            own_ = std::move(o.own_);
            static_cast<ElemRef &>(*this) = ElemRef(own_.get());
            static_cast<ElemRef &>(o) = ElemRef();
        }
        return *this;
    }

    // Gives up ownership (for example to qn_child_add).
    qn_elem_t *release() noexcept
    {
        static_cast<ElemRef &>(*this) = ElemRef();
        return own_.release();
    }

private:
    using ElemRef::operator=;
    std::unique_ptr<qn_elem_t, detail::ElemFree> own_;
};

// A connection handle to one server. The setters return false (errno set)
// where the C setter of the same name fails; quilan/client.h says which
// settings go together.
class Server {
public:
    // A handle for host asking for API version major.minor
    // (qn_server_open); empty on failure.
    Server(const char *host, int major, int minor) : s_(qn_server_open(host, major, minor)) {}
    // True when the handle was opened.
    explicit operator bool() const noexcept { return s_ != nullptr; }
    // The C handle, for the settings this class does not wrap.
    qn_server_t *get() const noexcept { return s_.get(); }

    // Invokes the API element; the handle keeps req unchanged.
    Elem invoke(ElemRef req) { return Elem(qn_server_invoke_elem(s_.get(), req.get())); }
    // Invokes api with name and value pairs, as Elem::request builds them:
    // invoke("volume-list") or invoke("volume-create", "volume", name,
    // "size", 10). Empty when the request cannot be made (nothing is sent).
    template <class... Args> Elem invoke(detail::CText api, const Args &...pairs)
    {
        Elem req = Elem::request(api, pairs...);
        return req ? invoke(ElemRef(req)) : Elem();
    }

    // Transport: HTTP or HTTPS with a port, or QLP / QLP-S (which select the
    // session style) with a port.
    bool set_transport(qn_server_transport_t transport, int port)
    {
        if (transport == QN_SERVER_TRANSPORT_HTTP || transport == QN_SERVER_TRANSPORT_HTTPS)
            return qn_server_set_transport(s_.get(), transport, nullptr, port) != 0;
        return set_transport(transport) && set_port(port);
    }
    // The transport alone (a session transport resets the port to 0).
    bool set_transport(qn_server_transport_t transport)
    {
        return qn_server_set_transport_type(s_.get(), transport, nullptr) != 0;
    }
    // A port of 1 to 65535.
    bool set_port(int port) { return qn_server_set_port(s_.get(), port) != 0; }
    // Seconds, 0 for none.
    bool set_timeout(int seconds) { return qn_server_set_timeout(s_.get(), seconds) != 0; }
    // Keeps connections between calls (qn_server_set_keep_alive).
    bool set_keep_alive(bool on) { return qn_server_set_keep_alive(s_.get(), on ? 1 : 0) != 0; }
    // The deadline of a whole call in milliseconds; 0 for none.
    bool set_call_deadline(int milliseconds)
    {
        return qn_server_set_call_deadline(s_.get(), milliseconds) != 0;
    }
    // The largest reply body in bytes; 0 for none.
    bool set_max_reply_size(long bytes)
    {
        return qn_server_set_max_reply_size(s_.get(), bytes) != 0;
    }
    // The kind of server (qn_server_set_server_type).
    bool set_server_type(qn_server_type_t type)
    {
        return qn_server_set_server_type(s_.get(), type) != 0;
    }
    // The user name and password of Basic authentication.
    bool set_admin_user(detail::CText user, detail::CText password)
    {
        return qn_server_set_admin_user(s_.get(), user.get(), password.get()) != 0;
    }

    // TLS: CA certificates (PEM file) to verify the server against.
    bool set_ca_file(detail::CText ca_file)
    {
        return qn_server_set_ca_certs(s_.get(), ca_file.get()) != 0;
    }
    // The authentication style (quilan/client.h); the certificate style
    // selects HTTPS with every check on.
    void set_style(qn_style_t style) { qn_server_set_style(s_.get(), style); }
    // A client certificate; a null key file means the certificate file holds
    // the key too. It is presented in the certificate style only.
    bool set_client_cert(detail::CText cert_file, detail::CText key_file = nullptr,
                         detail::CText key_password = nullptr)
    {
        return qn_server_set_client_cert_and_key(s_.get(), cert_file.get(), key_file.get(),
                                                 key_password.get()) != 0;
    }
    // Verification of the server's chain (and with it of its host name).
    bool set_server_verification(bool on)
    {
        return qn_server_set_server_cert_verification(s_.get(), on ? 1 : 0) != 0;
    }
    // The host-name check alone; needs server verification on.
    bool set_hostname_verification(bool on)
    {
        return qn_server_set_hostname_verification(s_.get(), on ? 1 : 0) != 0;
    }

private:
    std::unique_ptr<qn_server_t, detail::ServerClose> s_;
};

// Keeps the library started while any owner lives, process-wide and from
// any thread: the first owner calls qn_startup, the last one qn_shutdown. A
// library that the program started itself through the C interface is left
// to it (no owner shuts it down).
class Library {
public:
    // Starts the library unless an owner or the program already did.
    Library()
    {
        detail::LibraryState &st = detail::library_state();
        std::lock_guard<std::mutex> lock(st.mu);
        if (st.owners == 0) {
            st.started_here = false;
            if (qn_is_started())
                ok_ = true;
            else
                ok_ = st.started_here = qn_startup(err_, sizeof err_) != 0;
        } else {
            ok_ = true;
        }
        if (ok_)
            ++st.owners;
    }
    // Shuts the library down when this is the last owner and an owner
    // started it.
    ~Library()
    {
        if (!ok_)
            return;
        detail::LibraryState &st = detail::library_state();
        std::lock_guard<std::mutex> lock(st.mu);
        if (--st.owners == 0 && st.started_here) {
            st.started_here = false;
            qn_shutdown();
        }
    }
    // Not copyable: each owner counts once.
    Library(const Library &) = delete;
    // Not assignable.
    Library &operator=(const Library &) = delete;
    // True when the library is started for this owner.
    bool ok() const noexcept { return ok_; }
    // Why qn_startup failed; empty otherwise.
    const char *error() const noexcept { return err_; }

private:
    bool ok_ = false;
    char err_[256] = {0};
};

}  // namespace quilan

#endif
