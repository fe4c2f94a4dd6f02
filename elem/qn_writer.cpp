// XML writer: hands the text form of an element tree, piece by piece, to an
// output callback; printers on top write to a stream or into memory.
#include <cerrno>
#include <cstring>

#include "quilan/elem.h"
#include "elem/elem_assert.h"

namespace {

// The entity that replaces a special byte of content, or null.
constexpr const char *content_entity(unsigned char c)
{
    switch (c) {
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '&': return "&amp;";
    case '\'': return "&apos;";
    case '"': return "&quot;";
    default: return nullptr;
    }
}

constexpr char kCdataStart[] = "<![CDATA[";

// Collects the small pieces of one element into a buffer and hands them to the
// callback in runs; long runs that end a null-terminated text go out as they
// are. A callback that returns 0 makes every later operation fail.
class piece_writer {
public:
    piece_writer(qn_elem_output_cb_t cb, void *data) : cb_(cb), data_(data) {}

    bool put(const char *s, size_t n)
    {
        while (n > 0) {
            size_t room = kCapacity - len_;
            if (room == 0) {
                if (!flush())
                    return false;
                room = kCapacity;
            }
            const size_t take = n < room ? n : room;
            std::memcpy(buf_ + len_, s, take);
            len_ += take;
            s += take;
            n -= take;
        }
        return true;
    }

    bool put(const char *s) { return put(s, std::strlen(s)); }

    // s is null-terminated after n bytes: a long tail is handed out directly.
    bool put_tail(const char *s, size_t n)
    {
        if (n < kCapacity)
            return put(s, n);
        return flush() && cb_(s, data_) != 0;
    }

    bool spaces(int count)
    {
        static constexpr char kSpaces[] = "                                ";
        constexpr int kRun = static_cast<int>(sizeof kSpaces - 1);
        while (count > 0) {
            const int take = count < kRun ? count : kRun;
            if (!put(kSpaces, static_cast<size_t>(take)))
                return false;
            count -= take;
        }
        return true;
    }

    bool flush()
    {
        if (len_ == 0)
            return true;
        buf_[len_] = '\0';
        len_ = 0;
        return cb_(buf_, data_) != 0;
    }

private:
    // Small enough that deep trees, one writer per level, stay light on the
    // stack; content tails longer than this bypass the buffer.
    static constexpr size_t kCapacity = 511;
    qn_elem_output_cb_t cb_;
    void *data_;
    size_t len_ = 0;
    char buf_[kCapacity + 1];
};

// Content with the five special characters replaced by their entities.
bool put_escaped(piece_writer &w, const char *s)
{
    const char *run = s;
    for (const char *p = s; *p; ++p) {
        const char *entity = content_entity(static_cast<unsigned char>(*p));
        if (!entity)
            continue;
        if (!w.put(run, static_cast<size_t>(p - run)) || !w.put(entity))
            return false;
        run = p + 1;
    }
    return w.put_tail(run, std::strlen(run));
}

bool put_content(piece_writer &w, const char *content, bool_t escape)
{
    if (!escape || std::strncmp(content, kCdataStart, sizeof kCdataStart - 1) == 0)
        return w.put_tail(content, std::strlen(content));
    return put_escaped(w, content);
}

bool put_start_tag(piece_writer &w, const qn_elem_t *e, const char *ns, const char *name)
{
    if (!w.put("<") || !w.put(ns) || !w.put(name))
        return false;
    if (!e->attr)
        return true;
    for (const char *key = strtab_first(e->attr); key; key = strtab_next(e->attr)) {
        const char *value = strtab_get(e->attr, key);
        if (!value)
            continue;
        if (!w.put(" ") || !w.put(ns) || !w.put(key) || !w.put("=\"") || !w.put(value) ||
            !w.put("\""))
            return false;
    }
    return true;
}

// Stream output: every piece goes to the FILE; write errors are not seen.
int stream_output(const char *piece, void *data)
{
    QN_ELEM_ASSERT(data != nullptr, "0 != fp");
    std::fputs(piece, static_cast<FILE *>(data));
    return 1;
}

// ---- In-memory printer ---------------------------------------------------

mempool_t *pool() { return mempool_default(); }

// Gives the text at least `need` bytes, growing geometrically; the text keeps
// its bytes on failure.
bool sprint_reserve(qn_sprint_data_t *d, size_t need)
{
    if (*d->initial_sizep >= need)
        return true;
    size_t grown = *d->initial_sizep * 2;
    if (grown < need)
        grown = need;
    char *text = *d->strp ? static_cast<char *>(mempool_realloc(pool(), *d->strp, grown))
                          : static_cast<char *>(mempool_alloc(pool(), grown));
    if (!text)
        return false;
    if (!*d->strp)
        text[*d->sizep] = '\0';
    *d->strp = text;
    *d->initial_sizep = grown;
    return true;
}

int sprint_output(const char *piece, void *data)
{
    auto *d = static_cast<qn_sprint_data_t *>(data);
    if (!piece)
        return 0;
    const size_t n = std::strlen(piece);
    if (*d->sizep + n >= *d->initial_sizep && !sprint_reserve(d, *d->sizep + n + 1))
        return 0;
    std::memcpy(*d->strp + *d->sizep, piece, n + 1);
    *d->sizep += n;
    return 1;
}

// Child writer of the in-memory printer: reserves room for the element's
// tags and content before writing it.
bool_t sprint_element(const qn_elem_t *e, int indent, const char *ns, qn_elem_output_cb_t cb,
                      void *data, bool_t escape)
{
    auto *d = static_cast<qn_sprint_data_t *>(data);
    if (e && ns && d) {
        const size_t name_len = e->name ? std::strlen(e->name) : 0;
        const size_t content_len = e->contents ? std::strlen(e->contents) : 0;
        const size_t tags = 6 + content_len + 2 * name_len + 2 * std::strlen(ns);
        const size_t lead = indent > 0 ? static_cast<size_t>(indent) : 0;
        if (!sprint_reserve(d, *d->sizep + lead + tags))
            return 0;
    }
    return qn_elem_encode_cb_common(e, indent, ns, cb, data, escape, sprint_element);
}

// Appends the element to the text described by strp/sizep.
bool sprint_into(char **strp, size_t *sizep, const qn_elem_t *e, int indent, const char *ns)
{
    size_t reserved = 0;
    if (!*strp)
        *sizep = 0;
    qn_sprint_data_t d{strp, sizep, &reserved};
    return sprint_element(e, indent, ns, sprint_output, &d, 1) != 0;
}

}  // namespace

extern "C" {

QN_EXPORT bool_t qn_elem_encode_cb_common(const qn_elem_t *e, int indent, const char *ns,
                                          qn_elem_output_cb_t cb, void *data,
                                          bool_t encode_special_char,
                                          qn_elem_writer_t child_writer)
{
    if (!e || !ns || !cb || !child_writer) {
        errno = EINVAL;
        return 0;
    }
    const bool pretty = indent >= 0;
    const char *name = e->name ? e->name : "";
    piece_writer w(cb, data);

    if (!w.spaces(indent) || !put_start_tag(w, e, ns, name))
        return 0;
    if (!e->contents && !e->children) {
        if (!w.put("/>") || (pretty && !w.put("\n")))
            return 0;
        return w.flush();
    }
    if (!w.put(">"))
        return 0;
    if (e->contents && !put_content(w, e->contents, encode_special_char))
        return 0;
    const bool block = e->children && !e->contents;
    if (block && pretty && !w.put("\n"))
        return 0;
    if (e->children) {
        if (!w.flush())
            return 0;
        for (const qn_elem_t *c = e->children; c; c = c->next) {
            if (!child_writer(c, pretty ? indent + 8 : -1, ns, cb, data, encode_special_char))
                return 0;
        }
    }
    if (block && pretty && !w.spaces(indent))
        return 0;
    if (!w.put("</") || !w.put(ns) || !w.put(name) || !w.put(">"))
        return 0;
    if (pretty && !w.put("\n"))
        return 0;
    return w.flush();
}

QN_EXPORT bool_t qn_elem_encode_cb(const qn_elem_t *e, int indent, const char *ns,
                                   qn_elem_output_cb_t cb, void *data,
                                   bool_t encode_special_char)
{
    return qn_elem_encode_cb_common(e, indent, ns, cb, data, encode_special_char,
                                    qn_elem_encode_cb);
}

QN_EXPORT char *qn_elem_encode(const qn_elem_t *e, int indent, const char *ns)
{
    if (!e || !ns) {
        errno = EINVAL;
        return nullptr;
    }
    char *text = nullptr;
    size_t len = 0;
    if (!sprint_into(&text, &len, e, indent, ns)) {
        qn_free(text);
        return nullptr;
    }
    return text;
}

QN_EXPORT char *qn_elem_sprintf(const qn_elem_t *e)
{
    return qn_elem_encode(e, 0, "");
}

QN_EXPORT bool_t qn_elem_sprintf_compact(char **strp, size_t *sizep, const qn_elem_t *e)
{
    if (!strp || !sizep || !e) {
        errno = EINVAL;
        return 0;
    }
    return sprint_into(strp, sizep, e, -1, "");
}

QN_EXPORT bool_t qn_elem_printf_pretty(FILE *fp, const qn_elem_t *e)
{
    if (!fp || !e) {
        errno = EINVAL;
        return 0;
    }
    qn_elem_encode_cb(e, 0, "", stream_output, fp, 1);
    return 1;
}

QN_EXPORT bool_t qn_elem_printf_stdout(const qn_elem_t *e)
{
    return qn_elem_printf_pretty(stdout, e);
}

}  // extern "C"
