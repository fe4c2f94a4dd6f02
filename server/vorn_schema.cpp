// Schema validation of an API call's inputs and a result's outputs.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/text.h"
#include "quilan/results.h"
#include "server/vorn_internal.h"

namespace {

// The reason text: at most 255 characters, cut where it no longer fits
// (never inside a character), and nothing is added after the cut.
class reason_text {
public:
    void add(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        size_t room = sizeof text_ - len_;
        if (cut_ || room <= 1)
            return;
        va_list ap;
        va_start(ap, fmt);
        int n = std::vsnprintf(text_ + len_, room, fmt, ap);
        va_end(ap);
        if (n < 0) {
            text_[len_] = '\0';
            return;
        }
        if (static_cast<size_t>(n) < room) {
            len_ += static_cast<size_t>(n);
            return;
        }
        cut_ = true;
        len_ = qn_vorn_utf8_cut(text_, sizeof text_ - 1);
        text_[len_] = '\0';
    }
    bool empty() const { return len_ == 0; }
    size_t length() const { return len_; }
    const char *text() const { return text_; }

private:
    char text_[256] = {0};
    size_t len_ = 0;
    bool cut_ = false;
};

enum class element_direction {
    input,
    output,
    other
};

element_direction direction_of(const char *direction)
{
    if (std::strcmp(direction, "output") == 0)
        return element_direction::output;
    if (std::strcmp(direction, "input") == 0)
        return element_direction::input;
    return element_direction::other;
}

bool belongs(const vorn_apielement_t &e, element_direction direction)
{
    if (direction == element_direction::output)
        return (e.flags & VORN_F_OUTPUT) != 0;
    if (direction == element_direction::input)
        return (e.flags & VORN_F_OUTPUT) == 0;
    return false;
}

bool simple_type(const char *type)
{
    return type && (std::strcmp(type, "integer") == 0 || std::strcmp(type, "boolean") == 0 ||
                    std::strcmp(type, "string") == 0);
}

const vorn_apielement_t *find_element(const vorn_apielement_t *schema, const char *name)
{
    for (const vorn_apielement_t *e = schema; e->name; ++e)
        if (std::strcmp(e->name, name) == 0)
            return e;
    return nullptr;
}

bool is_integer(const char *v)
{
    if (*v == '-')
        ++v;
    for (; *v; ++v)
        if (!quilan::detail::text_is_digit(*v))
            return false;
    return true;
}

// The checks of one input value; writes at most one message.
void check_value(reason_text &reason, const vorn_apielement_t &e, const char *name,
                 const char *content, uint32_t allow)
{
    const char *v = content ? content : "";
    v = quilan::detail::text_skip_space(v);
    bool empty = *v == '\0';
    const char *sep = reason.empty() ? "" : "; ";
    if (empty && !(allow & VORN_ALLOW_EMPTY_INTEGER) &&
        (e.flags & (VORN_F_NONEMPTY | VORN_F_INTEGER))) {
        reason.add("%sInvalid empty value for input - %s", sep, name);
        return;
    }
    if (empty && !(allow & VORN_ALLOW_EMPTY_BOOLEAN) &&
        (e.flags & (VORN_F_NONEMPTY | VORN_F_BOOLEAN))) {
        reason.add("%sInvalid empty value for input - %s", sep, name);
        return;
    }
    if (!(e.flags & VORN_F_VALIDATE))
        return;
    if (empty && (allow & (VORN_ALLOW_EMPTY_INTEGER | VORN_ALLOW_EMPTY_BOOLEAN)))
        return;
    if (e.flags & VORN_F_INTEGER) {
        if (!is_integer(v))
            reason.add("%sInvalid integer value for input - %s", sep, name);
    } else if (e.flags & VORN_F_BOOLEAN) {
        if (qn_validate_bool(v) == -1)
            reason.add("%s Invalid boolean value for input - %s", sep, name);
    }
}

}  // namespace

extern "C" {

int vorn_check_schema_elements(vorn_t *ctx, qn_elem_t *elem, qn_elem_t *target,
                               const char *direction)
{
    VORN_REQUIRE(ctx && ctx->api, "0 != ctx && 0 != ctx->api");
    VORN_REQUIRE(ctx->api->elements, "0 != ctx->api->elements");
    const vorn_apielement_t *schema = ctx->api->elements;
    const vorn_server_t *s = ctx->server;
    bool strict = qn_vorn_schema_validator(s);
    const element_direction dir = direction_of(direction);
    const bool input = dir == element_direction::input;
    reason_text reason;

    for (const vorn_apielement_t *e = schema; e->name; ++e) {
        if (!belongs(*e, dir) || (e->flags & VORN_F_OPTIONAL))
            continue;
        if (elem && qn_elem_child(elem, e->name))
            continue;
        if (reason.empty())
            reason.add("Missing required %s(s) - ", direction);
        else
            reason.add(", ");
        reason.add("%s", e->name);
    }

    const size_t extra_mark = reason.length();
    const bool missing = !reason.empty();
    bool extra = false;
    for (qn_elem_t *child = elem ? elem->children : nullptr; child; child = child->next) {
        if (!child->name)
            continue;
        const vorn_apielement_t *e = find_element(schema, child->name);
        if (!e) {
            if (reason.length() == extra_mark)
                reason.add(missing ? ";Extra %s(s) - " : "Extra %s(s) - ", direction);
            else
                reason.add(", ");
            reason.add("%s", child->name);
            extra = true;
            continue;
        }
        if (!simple_type(e->type) && belongs(*e, dir) && strict)
            continue;
        if (!input)
            continue;
        check_value(reason, *e, child->name, child->contents, s->validate_empty_flags);
    }

    if (reason.empty())
        return 1;
    int number = extra ? QN_API_ERR_INVALID : QN_API_ERR_SCHEMA;
    if (input) {
        if (target)
            qn_results_set_failed(target, number, reason.text());
    } else if (dir == element_direction::output) {
        qn_results_set_failed(elem, number, reason.text());
    }
    return 0;
}

int vorn_check_inputs(vorn_t *ctx, qn_elem_t *call, qn_elem_t *result)
{
    return vorn_check_schema_elements(ctx, call, result, "input");
}

int vorn_check_outputs(vorn_t *ctx, qn_elem_t *result)
{
    return vorn_check_schema_elements(ctx, result, nullptr, "output");
}

void vorn_check_missing_array_typedef_elements(const char *, qn_elem_t *, char **, const char *) {}

void vorn_check_extra_array_typedef_elements(const char *, qn_elem_t *, char **) {}

}  // extern "C"
