// The JSON form of a result tree (output.h), written while the tree is
// walked, on one line or indented.
#include "json_output.h"

#include <string>

#include "json_text.h"
#include "output.h"
#include "output_walk.h"

namespace invoke {
namespace {

class json_writer {
public:
    json_writer(FILE *out, bool pretty) : out_(out), pretty_(pretty) {}

    bool document(const qn_elem_t *root)
    {
        begin('{');
        item();
        key(elem_name(root));
        value(root);
        end('}');
        std::fputc('\n', out_);
        return !std::ferror(out_);
    }

private:
    void begin(char c)
    {
        std::fputc(c, out_);
        ++depth_;
        first_ = true;
    }
    // Before each member or element of the object or array open.
    void item()
    {
        if (!first_)
            std::fputc(',', out_);
        first_ = false;
        if (pretty_)
            newline();
    }
    void end(char c)
    {
        --depth_;
        if (pretty_ && !first_)
            newline();
        std::fputc(c, out_);
        first_ = false;
    }
    void newline()
    {
        std::fputc('\n', out_);
        for (int i = 0; i < depth_; ++i)
            std::fputs("  ", out_);
    }

    void string(std::string_view s)
    {
        std::fputc('"', out_);
        char hex[8];
        for (unsigned char c : s) {
            if (const char *escaped = qn_tools::json_escape(c, hex))
                std::fputs(escaped, out_);
            else
                std::fputc(c, out_);
        }
        std::fputc('"', out_);
    }

    void key(std::string_view name)
    {
        string(name);
        std::fputs(pretty_ ? ": " : ":", out_);
    }

    void value(const qn_elem_t *e)
    {
        begin('{');
        each_attribute(e, [&](const char *k, const char *v) {
            item();
            key(std::string("@") + k);
            string(unescape_attr(v));
        });
        const std::string_view text = elem_text(e);
        if (!text.empty() || !e->children) {
            item();
            key("#text");
            string(text);
        }
        child_groups groups(e);
        for (size_t g = 0; g < groups.size(); ++g) {
            item();
            key(groups.name(g));
            begin('[');
            for (size_t i = 0; i < groups.count(g); ++i) {
                item();
                value(groups.member(g, i));
            }
            end(']');
        }
        end('}');
    }

    FILE *out_;
    bool pretty_;
    int depth_ = 0;
    bool first_ = true;
};

}  // namespace

bool write_json(FILE *out, const qn_elem_t *root, bool pretty)
{
    return json_writer(out, pretty).document(root);
}

}  // namespace invoke
