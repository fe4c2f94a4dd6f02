// XML writer: hands the text form of an element tree, piece by piece, to an
// output callback; printers on top write to a stream or into memory.
#include <cerrno>
#include <cstring>

#include "elem/tree_walk.h"
#include "elem/writer_internal.h"
#include "platform/growbuf.h"
#include "platform/support.h"
#include "platform/text.h"
#include "quilan/elem.h"
#include "elem/elem_assert.h"

namespace {

using quilan::detail::copy_bytes;
using quilan::detail::grow;
using quilan::detail::growbuf_lease;
using quilan::detail::walk_stack;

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
    // Small enough that a child-writer hook calling back in, one writer per
    // level, stays light on the stack; content tails longer than this
    // bypass the buffer.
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
    size_t pos = 0;
    const char *value;
    for (const char *key; (key = strtab_next_pair(e->attr, &pos, &value));) {
        if (!value)
            continue;
        if (!w.put(" ") || !w.put(ns) || !w.put(key) || !w.put("=\"") || !w.put(value) ||
            !w.put("\""))
            return false;
    }
    return true;
}

// The start tag with the content and, for a block, its line feed; the whole
// element when it has neither content nor children.
bool put_head(piece_writer &w, const qn_elem_t *e, int indent, const char *ns, bool_t escape)
{
    const bool pretty = indent >= 0;
    if (!w.spaces(indent) || !put_start_tag(w, e, ns, e->name ? e->name : ""))
        return false;
    if (!e->contents && !e->children)
        return w.put("/>") && (!pretty || w.put("\n"));
    if (!w.put(">"))
        return false;
    if (e->contents && !put_content(w, e->contents, escape))
        return false;
    return !(e->children && !e->contents && pretty) || w.put("\n");
}

// The end tag of an element with content or children.
bool put_end(piece_writer &w, const qn_elem_t *e, int indent, const char *ns)
{
    const bool pretty = indent >= 0;
    if (e->children && !e->contents && pretty && !w.spaces(indent))
        return false;
    return w.put("</") && w.put(ns) && w.put(e->name ? e->name : "") && w.put(">") &&
           (!pretty || w.put("\n"));
}

// Writes the tree under root through w, its open elements on an explicit
// stack; false when a callback failed or memory ran out (ENOMEM). Kept out
// of line so that its frames stay off the stack of a hook's recursion.
__attribute__((noinline)) bool put_tree(piece_writer &w, const qn_elem_t *root, int indent,
                                        const char *ns, bool_t escape)
{
    walk_stack<const qn_elem_t *> open;
    const bool pretty = indent >= 0;
    const qn_elem_t *e = root;
    int at = indent;
    for (;;) {
        if (!put_head(w, e, at, ns, escape))
            return false;
        if (e->children) {
            if (!open.push(e))
                return false;
            e = e->children;
            if (pretty)
                at += 8;
            continue;
        }
        if (e->contents && !put_end(w, e, at, ns))
            return false;
        // e is complete: on to its next sibling, closing every element it ends.
        for (;;) {
            if (open.empty())
                return true;
            if (e->next) {
                e = e->next;
                break;
            }
            e = open.pop();
            if (pretty)
                at -= 8;
            if (!put_end(w, e, at, ns))
                return false;
        }
    }
}

// Stream output: every piece goes to the FILE; write errors are not seen.
int stream_output(const char *piece, void *data)
{
    QN_ELEM_ASSERT(data != nullptr, "0 != fp");
    std::fputs(piece, static_cast<FILE *>(data));
    return 1;
}

// ---- In-memory printer ---------------------------------------------------

// Writes the text form straight into a growing text, without the piece
// callbacks: the same bytes as qn_elem_encode_cb_common produces. The text
// is handed back to the caller's fields when the writer goes, terminated;
// on failure it keeps the bytes written.
class text_writer {
    // Names up to this long are measured while they are copied.
    static constexpr size_t kShortName = 32;
    // The first block of a new text.
    static constexpr size_t kFirstBlock = 256;

public:
    // *strp (null, or a pool text of *lenp bytes) grows; cap: the allocated
    // size of *strp, kept up to date, or null when it is not known.
    text_writer(char **strp, size_t *lenp, size_t *cap = nullptr)
        : out_(strp, lenp, cap, kFirstBlock)
    {}
    ~text_writer() { out_->terminate(); }
    text_writer(const text_writer &) = delete;
    text_writer &operator=(const text_writer &) = delete;

    // Writes the tree under root, its open elements on an explicit stack.
    bool tree(const qn_elem_t *root, int indent, const char *ns, size_t ns_len)
    {
        struct open_elem {
            const qn_elem_t *e;
            size_t name_len;
        };
        walk_stack<open_elem> open;
        const bool pretty = indent >= 0;
        const qn_elem_t *e = root;
        int at = indent;
        for (;;) {
            size_t name_len;
            if (!start(e, at, ns, ns_len, name_len))
                return false;
            if (e->children) {
                if (!open.push({e, name_len}))
                    return false;
                e = e->children;
                if (pretty)
                    at += 8;
                continue;
            }
            if (e->contents && !end(e, at, ns, ns_len, name_len))
                return false;
            // e is complete: on to its next sibling, closing every element it ends.
            for (;;) {
                if (open.empty())
                    return true;
                if (e->next) {
                    e = e->next;
                    break;
                }
                const open_elem parent = open.pop();
                if (pretty)
                    at -= 8;
                e = parent.e;
                if (!end(e, at, ns, ns_len, parent.name_len))
                    return false;
            }
        }
    }

private:
    // The start tag with the content and, for a block, its line feed; the
    // whole element when it has neither content nor children. name_len
    // receives the length of the name.
    bool start(const qn_elem_t *e, int indent, const char *ns, size_t ns_len, size_t &name_len)
    {
        const bool pretty = indent >= 0;
        const char *name = e->name ? e->name : "";
        const size_t lead = indent > 0 ? static_cast<size_t>(indent) : 0;
        // Both tags with their punctuation, so that most pieces need no
        // check; a short name is measured while it is copied.
        if (!room(lead + 2 * (ns_len + kShortName) + 8))
            return false;
        spaces(lead);
        out_->add('<');
        copy(ns, ns_len);
        name_len = 0;
        for (char *d = out_->end(); name_len < kShortName && name[name_len]; ++name_len)
            d[name_len] = name[name_len];
        if (name_len == kShortName && name[name_len]) {
            name_len = std::strlen(name);
            if (!room(lead + 2 * (ns_len + name_len) + 8))
                return false;
            copy(name, name_len);
        } else {
            out_->added(name_len);
        }
        if (e->attr) {
            size_t pos = 0;
            const char *value;
            for (const char *key; (key = strtab_next_pair(e->attr, &pos, &value));) {
                if (!value)
                    continue;
                const size_t key_len = std::strlen(key);
                const size_t value_len = std::strlen(value);
                if (!room(ns_len + key_len + value_len + 4 + 2 * (ns_len + name_len) + 8))
                    return false;
                out_->add(' ');
                copy(ns, ns_len);
                copy(key, key_len);
                out_->add('=');
                out_->add('"');
                copy(value, value_len);
                out_->add('"');
            }
        }
        if (!e->contents && !e->children) {
            out_->add('/');
            out_->add('>');
            if (pretty)
                out_->add('\n');
            return true;
        }
        out_->add('>');
        if (e->contents && !content(e->contents))
            return false;
        if (e->children && !e->contents && pretty && !put('\n'))
            return false;
        return true;
    }

    // The end tag of an element with content or children.
    bool end(const qn_elem_t *e, int indent, const char *ns, size_t ns_len, size_t name_len)
    {
        const bool pretty = indent >= 0;
        const bool block = e->children && !e->contents;
        const size_t lead = block && indent > 0 ? static_cast<size_t>(indent) : 0;
        if (!room(lead + ns_len + name_len + 4))
            return false;
        spaces(lead);
        out_->add('<');
        out_->add('/');
        copy(ns, ns_len);
        copy(e->name ? e->name : "", name_len);
        out_->add('>');
        if (pretty)
            out_->add('\n');
        return true;
    }

    bool content(const char *s)
    {
        if (s[0] == '<' && std::strncmp(s, kCdataStart, sizeof kCdataStart - 1) == 0)
            return put(s, std::strlen(s));
        // strcspn scans many bytes at a time; runs between specials are copied whole.
        for (;;) {
            const size_t run = std::strcspn(s, "<>&'\"");
            if (!room(run + 8))
                return false;
            copy(s, run);
            if (s[run] == '\0')
                return true;
            const char *entity = content_entity(static_cast<unsigned char>(s[run]));
            copy_entity(entity, std::strlen(entity));
            s += run + 1;
        }
    }

    // Copies n bytes into room already made.
    void copy(const char *s, size_t n)
    {
        char *d = out_->end();
        out_->added(n);
        copy_bytes(d, s, n);
    }

    // An entity (4 to 6 bytes) into room already made.
    void copy_entity(const char *s, size_t n)
    {
        char *d = out_->end();
        out_->added(n);
        std::memcpy(d, s, 4);
        std::memcpy(d + n - 4, s + n - 4, 4);
    }

    bool put(char c)
    {
        if (!room(1))
            return false;
        out_->add(c);
        return true;
    }

    bool put(const char *s, size_t n)
    {
        if (!room(n))
            return false;
        copy(s, n);
        return true;
    }

    // Room for n more bytes and the terminator.
    bool room(size_t n) { return out_->ensure(n) == grow::ok; }

    // Indentation into room already made.
    void spaces(size_t n)
    {
        if (n == 0)
            return;
        std::memset(out_->end(), ' ', n);
        out_->added(n);
    }

    growbuf_lease out_;
};

// Appends the element to the text described by strp/sizep.
bool sprint_into(char **strp, size_t *sizep, const qn_elem_t *e, int indent, const char *ns)
{
    text_writer w(strp, sizep);
    return w.tree(e, indent, ns, std::strlen(ns));
}

}  // namespace

namespace quilan::detail {

bool append_compact(char **text, size_t *len, size_t *cap, const qn_elem_t *e)
{
    text_writer w(text, len, cap);
    return w.tree(e, -1, "", 0);
}

}  // namespace quilan::detail

extern "C" {

bool_t qn_elem_encode_cb_common(const qn_elem_t *e, int indent, const char *ns,
                                qn_elem_output_cb_t cb, void *data, bool_t encode_special_char,
                                qn_elem_writer_t child_writer)
{
    if (!e || !ns || !cb || !child_writer) {
        errno = EINVAL;
        return 0;
    }
    piece_writer w(cb, data);
    // The library's own writer as the hook: the whole tree in one walk.
    if (child_writer == qn_elem_encode_cb)
        return put_tree(w, e, indent, ns, encode_special_char) && w.flush();
    const bool pretty = indent >= 0;
    if (!put_head(w, e, indent, ns, encode_special_char))
        return 0;
    if (e->children) {
        if (!w.flush())
            return 0;
        for (const qn_elem_t *c = e->children; c; c = c->next) {
            if (!child_writer(c, pretty ? indent + 8 : -1, ns, cb, data, encode_special_char))
                return 0;
        }
    }
    if ((e->contents || e->children) && !put_end(w, e, indent, ns))
        return 0;
    return w.flush();
}

bool_t qn_elem_encode_cb(const qn_elem_t *e, int indent, const char *ns, qn_elem_output_cb_t cb,
                         void *data, bool_t encode_special_char)
{
    return qn_elem_encode_cb_common(e, indent, ns, cb, data, encode_special_char,
                                    qn_elem_encode_cb);
}

char *qn_elem_encode(const qn_elem_t *e, int indent, const char *ns)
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

char *qn_elem_sprintf(const qn_elem_t *e) { return qn_elem_encode(e, 0, ""); }

bool_t qn_elem_sprintf_compact(char **strp, size_t *sizep, const qn_elem_t *e)
{
    if (!strp || !sizep || !e) {
        errno = EINVAL;
        return 0;
    }
    return sprint_into(strp, sizep, e, -1, "");
}

bool_t qn_elem_printf_pretty(FILE *fp, const qn_elem_t *e)
{
    if (!fp || !e) {
        errno = EINVAL;
        return 0;
    }
    // The stream callback never fails: 0 only when memory for the walk ran out.
    return qn_elem_encode_cb(e, 0, "", stream_output, fp, 1);
}

bool_t qn_elem_printf_stdout(const qn_elem_t *e) { return qn_elem_printf_pretty(stdout, e); }

}  // extern "C"
