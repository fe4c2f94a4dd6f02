// C++ layer over the C interface: RAII owners for elements, connection
// handles and library texts, builders for typed children, and accessors of
// results. Header-only; it adds no symbol to the library.
#ifndef QUILAN_QUILAN_HPP
#define QUILAN_QUILAN_HPP

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "quilan/quilan.h"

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
} // namespace detail

// A text handed out by the library (qn_elem_encode and friends).
using Text = std::unique_ptr<char, detail::TextFree>;

// A borrowed view of an element: reading and building, no ownership.
class ElemRef {
public:
    ElemRef(qn_elem_t *e = nullptr) noexcept : e_(e) {}

    qn_elem_t *get() const noexcept { return e_; }
    explicit operator bool() const noexcept { return e_ != nullptr; }

    std::string_view name() const noexcept { return view(qn_elem_get_name(e_)); }
    std::string_view content() const noexcept { return view(qn_elem_get_content(e_)); }
    std::string_view attr(const char *name) const noexcept { return view(qn_attr_get(e_, name)); }
    bool set_attr(const char *name, const char *value) { return qn_attr_set(e_, name, value) != 0; }
    bool set_content(const char *value) { return qn_elem_set_content(e_, value) != 0; }

    ElemRef child(const char *name) const noexcept { return ElemRef(qn_elem_child(e_, name)); }
    std::string_view child_string(const char *name) const noexcept
    {
        return view(qn_child_get_string(e_, name));
    }
    int child_int(const char *name, int deflt = 0) const noexcept
    {
        return qn_child_get_int(e_, name, deflt);
    }
    int64_t child_int64(const char *name, int64_t deflt = 0) const noexcept
    {
        return qn_child_get_int64(e_, name, deflt);
    }
    uint64_t child_uint64(const char *name, uint64_t deflt = 0) const noexcept
    {
        return qn_child_get_uint64(e_, name, deflt);
    }
    bool child_bool(const char *name, bool deflt = false) const noexcept
    {
        return qn_child_get_bool(e_, name, deflt) != 0;
    }

    // Builders: each appends a child and returns it (empty on failure).
    ElemRef add(const char *name, const char *value) { return qn_child_add_string(e_, name, value); }
    ElemRef add(const char *name, const std::string &value) { return add(name, value.c_str()); }
    ElemRef add(const char *name, bool value) { return qn_child_add_bool(e_, name, value); }
    ElemRef add(const char *name, int value) { return qn_child_add_int(e_, name, value); }
    ElemRef add(const char *name, uint32_t value) { return qn_child_add_uint32(e_, name, value); }
    ElemRef add(const char *name, int64_t value) { return qn_child_add_int64(e_, name, value); }
    ElemRef add(const char *name, uint64_t value) { return qn_child_add_uint64(e_, name, value); }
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
    bool passed() const noexcept { return qn_results_status(e_) != 0; }
    int error_number() const noexcept { return qn_results_errno(e_); }
    std::string reason() const
    {
        const char *r = qn_results_reason(e_);
        return r ? std::string(r) : std::string();
    }

private:
    static std::string_view view(const char *s) noexcept { return s ? std::string_view(s) : std::string_view(); }
    qn_elem_t *e_;
};

// An owned element tree (a request, a reply, a result).
class Elem : public ElemRef {
public:
    Elem() noexcept = default;
    explicit Elem(qn_elem_t *adopt) noexcept : ElemRef(adopt), own_(adopt) {}
    explicit Elem(const char *name) : Elem(qn_elem_new(name)) {}
    static Elem results(const char *status, const char *reason = nullptr, int eno = -1)
    {
        return Elem(qn_results_new(status, reason, eno));
    }

    Elem(Elem &&o) noexcept : ElemRef(o.get()), own_(std::move(o.own_)) { o = ElemRef(); }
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

// A connection handle to one server.
class Server {
public:
    Server(const char *host, int major, int minor) : s_(qn_server_open(host, major, minor)) {}
    explicit operator bool() const noexcept { return s_ != nullptr; }
    qn_server_t *get() const noexcept { return s_.get(); }

    // Invokes the API element; the handle keeps req unchanged.
    Elem invoke(ElemRef req) { return Elem(qn_server_invoke_elem(s_.get(), req.get())); }
    // Invokes api with name/value pairs: invoke("volume-list") or
    // invoke("volume-create", "name", "v1", "size", "10").
    template <class... Args> Elem invoke(const char *api, Args... pairs)
    {
        return Elem(qn_server_invoke(s_.get(), api, pairs..., static_cast<const char *>(nullptr)));
    }

private:
    std::unique_ptr<qn_server_t, detail::ServerClose> s_;
};

// Starts the library for the lifetime of the object.
class Library {
public:
    Library() { ok_ = qn_startup(err_, sizeof err_) != 0; }
    ~Library()
    {
        if (ok_)
            qn_shutdown();
    }
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;
    bool ok() const noexcept { return ok_; }
    const char *error() const noexcept { return err_; }

private:
    bool ok_ = false;
    char err_[256] = {0};
};

} // namespace quilan

#endif
