// Typed child accessors: leaf children holding one string, boolean or
// integer, added in one call and read back with a default.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "quilan/elem.h"
#include "elem/decimal.h"
#include "elem/node.h"
#include "platform/text.h"

namespace {

using quilan::detail::read_int;
using quilan::detail::read_int64;
using quilan::detail::read_uint64;
using quilan::detail::text_equals_nocase;

constexpr const char *boolean_true_values[] = {"true", "1", "t"};
constexpr const char *boolean_false_values[] = {"false", "0", "f"};
// Texts that qn_child_get_bool reads as false; everything else is true.
constexpr const char *child_bool_false_values[] = {"0", "no", "off", "false"};

// Creates the child (copied or borrowed name), gives it a copy of value as
// content and appends it; the half-built child is freed on failure.
qn_elem_t *add_string_child(qn_elem_t *parent, const char *name, const char *value,
                            bool borrow_name)
{
    if (!parent || !name || !value) {
        errno = EINVAL;
        return nullptr;
    }
    qn_elem_t *c = quilan::detail::node_new(borrow_name ? nullptr : name, value);
    if (!c)
        return nullptr;
    if (borrow_name) {
        c->name = name;
        c->name_is_const = 1;
    }
    if (!qn_child_add(parent, c)) {
        qn_elem_free(c);
        return nullptr;
    }
    return c;
}

// Room for any 64-bit decimal with its sign and terminator.
struct number_text {
    char buf[24];
};

// The decimal digits of magnitude, after a minus sign when negative: what
// printf writes, without its format parsing.
number_text decimal_text(uint64_t magnitude, bool negative)
{
    char digits[24];
    char *p = digits + sizeof digits;
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative)
        *--p = '-';
    number_text t;
    const size_t n = static_cast<size_t>(digits + sizeof digits - p);
    std::memcpy(t.buf, p, n);
    t.buf[n] = '\0';
    return t;
}

number_text signed_text(int64_t v)
{
    // The magnitude in unsigned arithmetic, so that INT64_MIN needs no negation.
    const uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    return decimal_text(magnitude, v < 0);
}

number_text unsigned_text(uint64_t v) { return decimal_text(v, false); }

// The content of the first child named name, or null (errno EINVAL for a
// null argument, untouched for a missing child).
const char *child_text(const qn_elem_t *e, const char *name)
{
    if (!e || !name) {
        errno = EINVAL;
        return nullptr;
    }
    const qn_elem_t *c = qn_elem_child(e, name);
    return c ? qn_elem_get_content(c) : nullptr;
}

}  // namespace

extern "C" {

qn_elem_t *qn_child_add_string(qn_elem_t *parent, const char *name, const char *value)
{
    return add_string_child(parent, name, value, false);
}

qn_elem_t *qn_child_const_add_string(qn_elem_t *parent, const char *name, const char *value)
{
    return add_string_child(parent, name, value, true);
}

qn_elem_t *qn_child_add_bool(qn_elem_t *parent, const char *name, bool_t value)
{
    return add_string_child(parent, name, value ? "true" : "false", false);
}

qn_elem_t *qn_child_const_add_bool(qn_elem_t *parent, const char *name, bool_t value)
{
    return add_string_child(parent, name, value ? "true" : "false", true);
}

qn_elem_t *qn_child_add_int(qn_elem_t *parent, const char *name, int value)
{
    return add_string_child(parent, name, signed_text(value).buf, false);
}

qn_elem_t *qn_child_const_add_int(qn_elem_t *parent, const char *name, int value)
{
    return add_string_child(parent, name, signed_text(value).buf, true);
}

qn_elem_t *qn_child_add_uint32(qn_elem_t *parent, const char *name, uint32_t value)
{
    return add_string_child(parent, name, unsigned_text(value).buf, false);
}

qn_elem_t *qn_child_const_add_uint32(qn_elem_t *parent, const char *name, uint32_t value)
{
    return add_string_child(parent, name, unsigned_text(value).buf, true);
}

qn_elem_t *qn_child_add_int64(qn_elem_t *parent, const char *name, int64_t value)
{
    return add_string_child(parent, name, signed_text(value).buf, false);
}

qn_elem_t *qn_child_const_add_int64(qn_elem_t *parent, const char *name, int64_t value)
{
    return add_string_child(parent, name, signed_text(value).buf, true);
}

qn_elem_t *qn_child_add_uint64(qn_elem_t *parent, const char *name, uint64_t value)
{
    return add_string_child(parent, name, unsigned_text(value).buf, false);
}

qn_elem_t *qn_child_const_add_uint64(qn_elem_t *parent, const char *name, uint64_t value)
{
    return add_string_child(parent, name, unsigned_text(value).buf, true);
}

const char *qn_child_get_string(const qn_elem_t *e, const char *name)
{
    return child_text(e, name);
}

int qn_child_get_int(const qn_elem_t *e, const char *name, int deflt)
{
    const char *s = child_text(e, name);
    return s ? read_int(s) : deflt;
}

uint32_t qn_child_get_uint32(const qn_elem_t *e, const char *name, uint32_t deflt)
{
    const char *s = child_text(e, name);
    return s ? static_cast<uint32_t>(read_uint64(s)) : deflt;
}

int64_t qn_child_get_int64(const qn_elem_t *e, const char *name, int64_t deflt)
{
    const char *s = child_text(e, name);
    return s ? read_int64(s) : deflt;
}

uint64_t qn_child_get_uint64(const qn_elem_t *e, const char *name, uint64_t deflt)
{
    const char *s = child_text(e, name);
    return s ? read_uint64(s) : deflt;
}

bool_t qn_child_get_bool(const qn_elem_t *e, const char *name, bool_t deflt)
{
    const char *s = child_text(e, name);
    if (!s)
        return deflt;
    for (const char *f : child_bool_false_values) {
        if (text_equals_nocase(s, f))
            return 0;
    }
    return 1;
}

int qn_validate_bool(const char *s)
{
    if (!s) {
        errno = EINVAL;
        return -1;
    }
    for (const char *t : boolean_true_values) {
        if (text_equals_nocase(s, t))
            return 1;
    }
    for (const char *f : boolean_false_values) {
        if (text_equals_nocase(s, f))
            return 0;
    }
    return -1;
}

}  // extern "C"
