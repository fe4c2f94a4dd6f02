// The APIs of fixed cost and the scan of a request document's calls.
#include "bounded_calls.h"
#include "platform/text.h"

#include <cctype>

namespace serve {
namespace {

// APIs whose handlers touch no stored data and take no model lock.
constexpr std::string_view kFixedCost[] = {"server-version"};

bool fixed_cost(std::string_view api)
{
    for (std::string_view name : kFixedCost)
        if (api == name)
            return true;
    return false;
}

bool name_char(char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    return u >= 0x80 || quilan::detail::text_is_alnum(c) || c == '-' || c == '_' || c == '.' ||
           c == ':';
}

// The end of the tag starting at d[i] ('<'), past its '>', with quoted
// attribute values skipped; npos when it does not end. *empty: "/>".
size_t tag_end(std::string_view d, size_t i, bool *empty)
{
    char quote = 0;
    for (size_t k = i + 1; k < d.size(); ++k) {
        char c = d[k];
        if (quote != 0) {
            if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            *empty = d[k - 1] == '/';
            return k + 1;
        }
    }
    return std::string_view::npos;
}

}  // namespace

bool runs_on_loop(std::string_view d)
{
    if (d.size() > kLoopDocument)
        return false;
    int depth = 0;
    bool root = false;  // the root has begun
    for (size_t i = d.find('<'); i != std::string_view::npos; i = d.find('<', i)) {
        if (i + 1 >= d.size())
            return false;
        const char next = d[i + 1];
        const bool comment = d.compare(i, 4, "<!--") == 0;
        if (comment || next == '?') {
            // Before the root only: comments and instructions inside it
            // are not scanned.
            if (root)
                return false;
            const size_t end = d.find(comment ? "-->" : "?>", i + (comment ? 4 : 2));
            if (end == std::string_view::npos)
                return false;
            i = end + (comment ? 3 : 2);
            continue;
        }
        bool empty = false;
        const size_t end = tag_end(d, i, &empty);
        if (end == std::string_view::npos)
            return false;
        if (next == '!') {
            // A document type before the root, without an internal subset.
            if (root || d.substr(i, end - i).find('[') != std::string_view::npos)
                return false;
        } else if (next == '/') {
            if (depth == 0)
                return false;
            if (--depth == 0)
                return true;  // the root ended: what follows makes no call
        } else {
            size_t name_end = i + 1;
            while (name_end < d.size() && name_char(d[name_end]))
                ++name_end;
            // The root's children are the calls; deeper elements are their
            // inputs, bounded by the document's size.
            if (depth == 1 && !fixed_cost(d.substr(i + 1, name_end - i - 1)))
                return false;
            root = true;
            if (!empty)
                ++depth;
            else if (depth == 0)
                return true;  // an empty root: no call at all
        }
        i = end;
    }
    return false;
}

}  // namespace serve
