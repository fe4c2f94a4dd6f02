// The PATH=value text form of a result tree (output.h), written while the
// tree is walked.
#include "text_output.h"

#include <string>
#include <string_view>
#include <unordered_map>

#include "output.h"
#include "output_walk.h"

namespace invoke {
namespace {

class text_writer {
public:
    explicit text_writer(FILE *out) : out_(out) {}

    bool document(const qn_elem_t *root)
    {
        std::string path;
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

    // Appends "/part" to path, or "part" to the root's empty path.
    static void step(std::string *path, std::string_view part)
    {
        if (!path->empty())
            path->push_back('/');
        path->append(part);
    }

    void element(const qn_elem_t *e, std::string *path)
    {
        const size_t len = path->size();
        each_attribute(e, [&](const char *k, const char *v) {
            step(path, "@");
            path->append(k);
            line(*path, unescape_attr(v));
            path->resize(len);
        });
        const std::string_view text = elem_text(e);
        if (!e->children && !path->empty()) {
            line(*path, text);
            return;
        }
        if (!text.empty() || !e->children) {
            step(path, "#text");
            line(*path, text);
            path->resize(len);
        }
        std::unordered_map<std::string_view, size_t> places;  // name -> next place
        for (const qn_elem_t *c = e->children; c; c = c->next) {
            step(path, elem_name(c));
            path->append("[").append(std::to_string(places[elem_name(c)]++)).append("]");
            element(c, path);
            path->resize(len);
        }
    }

    FILE *out_;
};

}  // namespace

bool write_text(FILE *out, const qn_elem_t *root) { return text_writer(out).document(root); }

}  // namespace invoke
