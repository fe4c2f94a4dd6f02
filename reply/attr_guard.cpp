// The attribute count of start tags, scanned as a document's bytes are
// pushed (attr_guard.h).
#include "reply/attr_guard.h"

#include "reply/reply_internal.h"

namespace quilan::detail {

namespace {

int g_reader_max_attributes = 0;

bool blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool quote(unsigned char c) { return c == '"' || c == '\''; }

}  // namespace

void reader_max_attributes_set(int limit)
{
    __atomic_store_n(&g_reader_max_attributes, limit > 0 ? limit : 0, __ATOMIC_RELAXED);
}

int reader_max_attributes() { return __atomic_load_n(&g_reader_max_attributes, __ATOMIC_RELAXED); }

bool attr_guard::scan(const char *bytes, size_t n)
{
    if (state_ == at::refused)
        return false;
    const auto *p = reinterpret_cast<const unsigned char *>(bytes);
    for (size_t i = 0; i < n; ++i)
        if (!step(p[i])) {
            state_ = at::refused;
            return false;
        }
    return true;
}

bool attr_guard::step(unsigned char c)
{
    // Ends a construct at '>' after at least `need` of `mark` in a row.
    auto closes = [this, c](unsigned char mark, int need) {
        if (c == '>' && run_ >= need)
            return true;
        run_ = c == mark ? run_ + 1 : 0;
        return false;
    };
    switch (state_) {
        case at::text:
            if (c == '<')
                state_ = at::lt;
            break;
        case at::lt:
            run_ = 0;
            if (c == '!')
                state_ = at::bang;
            else if (c == '?')
                state_ = at::pi;
            else if (c == '/')
                state_ = at::end_tag;
            else if (c == '<')
                state_ = at::lt;
            else if (c == '>' || blank(c))
                state_ = at::text;
            else {
                count_ = 0;
                state_ = at::tag_name;
            }
            break;
        case at::tag_name:
            if (c == '>')
                state_ = at::text;
            else if (blank(c) || c == '/')
                state_ = at::tag_space;
            else if (quote(c)) {
                quote_ = static_cast<char>(c);
                state_ = at::value;
            }
            break;
        case at::tag_space:
        case at::after_name:
            if (c == '>')
                state_ = at::text;
            else if (c == '=')
                state_ = at::eq;
            else if (quote(c)) {
                quote_ = static_cast<char>(c);
                state_ = at::value;
            } else if (c == '/')
                state_ = at::tag_space;
            else if (!blank(c)) {
                if (++count_ > limit_)
                    return false;
                state_ = at::attr_name;
            }
            break;
        case at::attr_name:
            if (c == '>')
                state_ = at::text;
            else if (c == '=')
                state_ = at::eq;
            else if (blank(c))
                state_ = at::after_name;
            else if (c == '/')
                state_ = at::tag_space;
            else if (quote(c)) {
                quote_ = static_cast<char>(c);
                state_ = at::value;
            }
            break;
        case at::eq:
            if (c == '>')
                state_ = at::text;
            else if (quote(c)) {
                quote_ = static_cast<char>(c);
                state_ = at::value;
            } else if (!blank(c))
                state_ = at::attr_name;  // an unquoted value: not well-formed
            break;
        case at::value:
            if (c == static_cast<unsigned char>(quote_))
                state_ = at::tag_space;
            break;
        case at::end_tag:
            if (c == '>')
                state_ = at::text;
            break;
        case at::bang:
            if (c == '-')
                state_ = at::bang_dash;
            else if (c == '[')
                state_ = at::cdata;
            else if (c == '>')
                state_ = at::text;
            else
                state_ = at::decl;
            break;
        case at::bang_dash:
            state_ = c == '-' ? at::comment : at::decl;
            run_ = 0;
            break;
        case at::comment:
            if (closes('-', 2))
                state_ = at::text;
            break;
        case at::cdata:
            if (closes(']', 2))
                state_ = at::text;
            break;
        case at::pi:
            if (closes('?', 1))
                state_ = at::text;
            break;
        case at::decl:
            if (c == '>')
                state_ = at::text;
            else if (c == '[')
                state_ = at::subset;
            else if (quote(c)) {
                quote_ = static_cast<char>(c);
                state_ = at::decl_quote;
            }
            break;
        case at::decl_quote:
            if (c == static_cast<unsigned char>(quote_))
                state_ = at::decl;
            break;
        case at::subset:
            if (c == ']')
                state_ = at::decl;
            else if (c == '<')
                state_ = at::subset_lt;
            break;
        case at::subset_lt:
            run_ = 0;
            state_ = c == '!' ? at::subset_bang : c == '?' ? at::subset_pi : at::subset_markup;
            break;
        case at::subset_bang: state_ = c == '-' ? at::subset_dash : at::subset_markup; break;
        case at::subset_dash:
            state_ = c == '-' ? at::subset_comment : at::subset_markup;
            run_ = 0;
            break;
        case at::subset_comment:
            if (closes('-', 2))
                state_ = at::subset;
            break;
        case at::subset_pi:
            if (closes('?', 1))
                state_ = at::subset;
            break;
        case at::subset_markup:
            if (c == '>')
                state_ = at::subset;
            else if (quote(c)) {
                quote_ = static_cast<char>(c);
                state_ = at::subset_quote;
            }
            break;
        case at::subset_quote:
            if (c == static_cast<unsigned char>(quote_))
                state_ = at::subset_markup;
            break;
        case at::refused: return false;
    }
    return true;
}

int guard_refuse(xmlParserCtxtPtr parser, const attr_guard &guard)
{
    if (parser->sax && parser->sax->error)
        parser->sax->error(parser->userData, "Start tag with more than %d attributes",
                           guard.limit());
    push_parser_stop_deep(parser);
    return XML_ERR_DEEP_NESTED;
}

int guarded_push(xmlParserCtxtPtr parser, attr_guard &guard, const char *chunk, int size,
                 int terminate)
{
    if (size > 0 && !guard.scan(chunk, static_cast<size_t>(size)))
        return guard_refuse(parser, guard);
    return xmlParseChunk(parser, chunk, size, terminate);
}

}  // namespace quilan::detail
