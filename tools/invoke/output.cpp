// Writing a result tree as XML, JSON or name=value text while walking it.
#include "output.h"

#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace invoke {
namespace {

// ---- Shared: attribute values and sibling names ---------------------------

struct group {
    std::string_view name;
    size_t count = 0;
};

// The names of e's children in order of first appearance with their
// counts; contiguous is false when a name's children are not next to each
// other.
std::vector<group> sibling_groups(const qn_elem_t *e, bool *contiguous)
{
    std::vector<group> groups;
    std::unordered_map<std::string_view, size_t> index;
    *contiguous = true;
    std::string_view last;
    for (const qn_elem_t *c = e->children; c; c = c->next) {
        std::string_view name = c->name ? c->name : "";
        auto [it, fresh] = index.emplace(name, groups.size());
        if (fresh)
            groups.push_back({name, 0});
        else if (name != last)
            *contiguous = false;
        groups[it->second].count++;
        last = name;
    }
    return groups;
}

bool has_attributes(const qn_elem_t *e) { return e->attr && strtab_size(e->attr) > 0; }

// Calls fn(name, value) for each attribute with a value, in table order.
template <typename Fn> void each_attribute(const qn_elem_t *e, Fn fn)
{
    if (!e->attr)
        return;
    for (const char *k = strtab_first(e->attr); k; k = strtab_next(e->attr))
        if (const char *v = strtab_get(e->attr, k))
            fn(k, v);
}

int entity(std::string_view s, size_t i, std::string *out)
{
    struct named {
        const char *text;
        char c;
    } names[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&apos;", '\''}, {"&quot;", '"'}};
    for (const named &n : names)
        if (s.compare(i, std::strlen(n.text), n.text) == 0) {
            out->push_back(n.c);
            return static_cast<int>(std::strlen(n.text));
        }
    if (s.compare(i, 2, "&#") != 0)
        return 0;
    size_t semi = s.find(';', i);
    if (semi == std::string_view::npos || semi - i > 10)
        return 0;
    std::string digits(s.substr(i + 2, semi - i - 2));
    char *end = nullptr;
    unsigned long cp = digits[0] == 'x' ? std::strtoul(digits.c_str() + 1, &end, 16)
                                        : std::strtoul(digits.c_str(), &end, 10);
    if (digits.empty() || *end != '\0' || cp == 0 || cp > 0x10FFFF)
        return 0;
    // UTF-8 of the code point.
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return static_cast<int>(semi - i + 1);
}

// ---- XML ---------------------------------------------------------------------

int put_piece(const char *piece, void *data)
{
    return std::fputs(piece, static_cast<FILE *>(data)) >= 0;
}

// ---- JSON ----------------------------------------------------------------------

class json_writer {
public:
    explicit json_writer(FILE *out) : out_(out) {}

    bool document(const qn_elem_t *root)
    {
        put("{");
        key(root->name);
        value(root);
        put("}\n");
        return !std::ferror(out_);
    }

private:
    void put(const char *s) { std::fputs(s, out_); }

    void string(std::string_view s)
    {
        std::fputc('"', out_);
        for (unsigned char c : s) {
            switch (c) {
                case '"': put("\\\""); break;
                case '\\': put("\\\\"); break;
                case '\n': put("\\n"); break;
                case '\r': put("\\r"); break;
                case '\t': put("\\t"); break;
                default:
                    if (c < 0x20)
                        std::fprintf(out_, "\\u%04x", c);
                    else
                        std::fputc(c, out_);
            }
        }
        std::fputc('"', out_);
    }

    void key(const char *name)
    {
        string(name ? name : "");
        put(":");
    }

    void value(const qn_elem_t *e)
    {
        const char *text = e->contents ? e->contents : "";
        if (!e->children && !has_attributes(e)) {
            string(text);
            return;
        }
        put("{");
        bool first = true;
        auto comma = [&] {
            if (!first)
                put(",");
            first = false;
        };
        each_attribute(e, [&](const char *k, const char *v) {
            comma();
            string(std::string("@") + k);
            put(":");
            string(unescape_attr(v));
        });
        if (*text) {
            comma();
            key("#text");
            string(text);
        }
        bool contiguous = true;
        std::vector<group> groups = sibling_groups(e, &contiguous);
        // Children of one name that are not next to each other are
        // gathered first (a pointer each); usually they follow each other.
        std::unordered_map<std::string_view, std::vector<const qn_elem_t *>> members;
        if (!contiguous)
            for (const qn_elem_t *m = e->children; m; m = m->next)
                members[m->name ? m->name : ""].push_back(m);
        const qn_elem_t *next = e->children;
        for (const group &g : groups) {
            comma();
            string(g.name);
            put(":");
            if (g.count > 1)
                put("[");
            for (size_t i = 0; i < g.count; ++i) {
                if (i)
                    put(",");
                if (contiguous) {
                    value(next);
                    next = next->next;
                } else {
                    value(members[g.name][i]);
                }
            }
            if (g.count > 1)
                put("]");
        }
        put("}");
    }

    FILE *out_;
};

// ---- Text ------------------------------------------------------------------------

class text_writer {
public:
    explicit text_writer(FILE *out) : out_(out) {}

    bool document(const qn_elem_t *root)
    {
        std::string path = root->name ? root->name : "";
        element(root, &path);
        return !std::ferror(out_);
    }

private:
    void line(const std::string &path, std::string_view v)
    {
        std::fputs(path.c_str(), out_);
        std::fputc('=', out_);
        for (char c : v) {
            switch (c) {
                case '\\': std::fputs("\\\\", out_); break;
                case '\n': std::fputs("\\n", out_); break;
                case '\r': std::fputs("\\r", out_); break;
                case '\t': std::fputs("\\t", out_); break;
                default: std::fputc(c, out_);
            }
        }
        std::fputc('\n', out_);
    }

    void element(const qn_elem_t *e, std::string *path)
    {
        const size_t len = path->size();
        each_attribute(e, [&](const char *k, const char *v) {
            path->append("/@").append(k);
            line(*path, unescape_attr(v));
            path->resize(len);
        });
        const char *text = e->contents ? e->contents : "";
        if (!e->children) {
            if (!has_attributes(e) || *text)
                line(*path, text);
            return;
        }
        if (*text) {
            path->append("/#text");
            line(*path, text);
            path->resize(len);
        }
        bool contiguous = true;
        std::unordered_map<std::string_view, size_t> repeated;  // name -> next place
        for (const group &g : sibling_groups(e, &contiguous))
            if (g.count > 1)
                repeated[g.name] = 0;
        for (const qn_elem_t *c = e->children; c; c = c->next) {
            std::string_view name = c->name ? c->name : "";
            path->append("/").append(name);
            auto it = repeated.find(name);
            if (it != repeated.end())
                path->append("[").append(std::to_string(it->second++)).append("]");
            element(c, path);
            path->resize(len);
        }
    }

    FILE *out_;
};

}  // namespace

std::string unescape_attr(const char *value)
{
    std::string out;
    std::string_view s = value;
    for (size_t i = 0; i < s.size();) {
        if (s[i] == '&') {
            if (int n = entity(s, i, &out)) {
                i += static_cast<size_t>(n);
                continue;
            }
        }
        out.push_back(s[i++]);
    }
    return out;
}

bool write_result(FILE *out, const qn_elem_t *e, output_format format)
{
    switch (format) {
        case output_format::json: return json_writer(out).document(e);
        case output_format::text: return text_writer(out).document(e);
        case output_format::xml: break;
    }
    const bool ok = qn_elem_encode_cb(e, 0, "", put_piece, out, 1);
    return ok && !std::ferror(out);
}

}  // namespace invoke
