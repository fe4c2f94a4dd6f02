// UTF-8 check and repair of a handler's result tree.
#include <cstring>
#include <cstdio>

#include "elem/tree_walk.h"
#include "platform/support.h"
#include "server/vorn_internal.h"

namespace {

mempool_t *pool() { return mempool_default(); }

constexpr unsigned char kReplacement[] = {0xEF, 0xBF, 0xBD};

bool is_continuation(unsigned char b) { return b >= 0x80 && b <= 0xBF; }

// Length of the sequence a lead byte starts, 0 for a byte that cannot lead.
int sequence_length(unsigned char b)
{
    if (b >= 0x01 && b <= 0x7F)
        return 1;
    if (b >= 0xC0 && b <= 0xDF)
        return 2;
    if (b >= 0xE0 && b <= 0xEF)
        return 3;
    if (b >= 0xF0 && b <= 0xF4)
        return 4;
    return 0;
}

// Finds the first invalid sequence: true and its bounds when there is one.
bool find_invalid(const char *text, int &begin, int &end)
{
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    for (int i = 0; s[i];) {
        int n = sequence_length(s[i]);
        if (n == 0) {
            begin = end = i;
            return true;
        }
        for (int k = 1; k < n; ++k) {
            if (!is_continuation(s[i + k])) {  // also stops at the NUL
                begin = i;
                end = i + k;
                return true;
            }
        }
        i += n;
    }
    return false;
}

// A repaired pool copy of an invalid text: every broken sequence becomes
// U+FFFD. Null when memory runs out.
char *repaired_copy(const char *text)
{
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    size_t len = std::strlen(text);
    // Each input byte yields at most three output bytes.
    auto *out = static_cast<unsigned char *>(mempool_alloc(pool(), len * 3 + 1));
    if (!out)
        return nullptr;
    size_t o = 0;
    unsigned char seq[4];
    int want = 0, have = 0;
    auto replace = [&] {
        std::memcpy(out + o, kReplacement, sizeof kReplacement);
        o += sizeof kReplacement;
    };
    for (size_t i = 0; i < len; ++i) {
        unsigned char b = s[i];
        if (want) {
            if (is_continuation(b)) {
                seq[have++] = b;
                if (have == want) {
                    std::memcpy(out + o, seq, have);
                    o += have;
                    want = 0;
                }
                continue;
            }
            replace();
            want = 0;
        }
        int n = sequence_length(b);
        if (n == 1) {
            out[o++] = b;
        } else if (n == 0) {
            replace();
        } else {
            want = n;
            have = 1;
            seq[0] = b;
        }
    }
    if (want)
        replace();
    out[o] = '\0';
    return reinterpret_cast<char *>(out);
}

bool valid(const char *text)
{
    int b, e;
    return !text || !find_invalid(text, b, e);
}

// Repairs the attribute table; false when a copy cannot be made.
bool repair_attributes(strtab_t *t)
{
    const char *key = strtab_first(t);
    while (key) {
        const char *value = strtab_get(t, key);
        bool bad_name = !valid(key);
        if (!bad_name && valid(value)) {
            key = strtab_next(t);
            continue;
        }
        char *name = nullptr;
        if (bad_name && !(name = repaired_copy(key)))
            return false;
        char *val = nullptr;
        if (value) {
            val = valid(value) ? mempool_strdup(pool(), value) : repaired_copy(value);
            if (!val) {
                mempool_free(pool(), name);
                return false;
            }
        }
        // The repaired entry goes in before the old one goes out, so a
        // failure loses nothing.
        bool stored = strtab_add(t, bad_name ? name : key, val ? val : "") == 0;
        if (stored && bad_name)
            strtab_remove(t, key);
        mempool_free(pool(), name);
        mempool_free(pool(), val);
        if (!stored)
            return false;
        // A renamed attribute changes the table's shape: walk it again.
        key = bad_name ? strtab_first(t) : strtab_next(t);
    }
    return true;
}

}  // namespace

extern "C" {

void qn_vorn_log_utf_error(vorn_t *ctx, const char *text, int begin, int end)
{
    if (!ctx || !text)
        return;
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    const char *api = ctx->api && ctx->api->apiname ? ctx->api->apiname : "";
    char *line = nullptr;
    size_t size = 0;
    int rc = strbuf_append(&line, &size, "Invalid UTF-8 sequence in %s:", api);
    if (begin > 3)
        rc |= strbuf_append(&line, &size, " ...");
    for (int i = begin - 3; i <= end + 3; ++i) {
        if (i < 0)
            continue;
        rc |= strbuf_append(&line, &size, " %s0x%02X%s", i == begin ? ">" : "", s[i],
                            i == end ? "<" : "");
        if (s[i] == 0)
            break;
        if (i == end + 3)
            rc |= strbuf_append(&line, &size, " ...");
    }
    if (rc == 0)
        qn_vorn_log(ctx, VORN_LOG_FAILURE, line);
    mempool_free(pool(), line);
}

size_t qn_vorn_utf8_cut(const char *text, size_t len)
{
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    // The last lead byte within the longest sequence's reach decides.
    for (size_t back = 1; back <= 4 && back <= len; ++back) {
        unsigned char b = s[len - back];
        if (is_continuation(b))
            continue;
        return static_cast<size_t>(sequence_length(b)) > back ? len - back : len;
    }
    return len;
}

bool_t qn_valid_utf8(vorn_t *ctx, const char *text)
{
    int begin, end;
    if (!text || !find_invalid(text, begin, end))
        return 1;
    if (ctx)
        qn_vorn_log_utf_error(ctx, text, begin, end);
    return 0;
}

bool_t qn_elem_valid_utf8(vorn_t *ctx, qn_elem_t *elem)
{
    if (!elem)
        return 1;
    // The first invalid text is logged once the walk has put the tree back.
    const char *bad = nullptr;
    int begin = 0, end = 0;
    auto check = [&](const char *text) {
        if (!text || !find_invalid(text, begin, end))
            return true;
        bad = text;
        return false;
    };
    quilan::detail::walk_threaded(elem, [&](qn_elem_t *e) {
        if (!check(e->name) || !check(e->contents))
            return false;
        if (e->attr) {
            size_t pos = 0;
            const char *value = nullptr;
            while (const char *key = strtab_next_pair(e->attr, &pos, &value))
                if (!check(key) || !check(value))
                    return false;
        }
        return true;
    });
    if (!bad)
        return 1;
    if (ctx)
        qn_vorn_log_utf_error(ctx, bad, begin, end);
    return 0;
}

bool_t qn_substitute_utf8(char **pstr)
{
    VORN_REQUIRE(0 != pstr, "0 != pstr");
    if (valid(*pstr))
        return 1;
    char *copy = repaired_copy(*pstr);
    if (!copy)
        return 0;
    mempool_free(pool(), *pstr);
    *pstr = copy;
    return 1;
}

bool_t qn_elem_substitute_utf8(qn_elem_t *elem)
{
    if (!elem)
        return 1;
    return quilan::detail::walk_threaded(elem, [](qn_elem_t *e) {
        if (!valid(e->name)) {
            char *name = repaired_copy(e->name);
            if (!name)
                return false;
            if (!e->name_is_const)
                mempool_free(pool(), const_cast<char *>(e->name));
            e->name = name;
            e->name_is_const = 0;
        }
        if (!qn_substitute_utf8(&e->contents))
            return false;
        return !e->attr || repair_attributes(e->attr);
    });
}

}  // extern "C"
