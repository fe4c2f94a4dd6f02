// Encoders: Base64 and XML character escapes. The escape results are C
// runtime blocks, released with free() by their callers (counted and failed
// like pool blocks all the same); the other results come from the default
// pool.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <openssl/evp.h>

#include "platform/hex.h"
#include "platform/pool_seam.h"
#include "platform/support.h"

namespace {

constexpr size_t kMaxRefBody = 32;

struct named_ref {
    std::string_view name;
    char ch;
};
constexpr named_ref kNamedRefs[] = {
    {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''},
};

// The escape of c, or null when c stands for itself.
const char *escape_of(char c, bool line_ends)
{
    switch (c) {
        case '&': return "&amp;";
        case '<': return "&lt;";
        case '>': return "&gt;";
        case '"': return "&quot;";
        case '\'': return "&apos;";
        case '\n': return line_ends ? "&#10;" : nullptr;
        default: return nullptr;
    }
}

char *escape(const char *s, bool line_ends)
{
    if (!s) {
        errno = EINVAL;
        return nullptr;
    }
    size_t n = 0;
    for (const char *p = s; *p; ++p) {
        const char *e = escape_of(*p, line_ends);
        n += e ? std::strlen(e) : 1;
    }
    char *out = quilan::detail::pool_charge_allocation() ? nullptr
                                                         : static_cast<char *>(std::malloc(n + 1));
    if (!out) {
        errno = ENOMEM;
        return nullptr;
    }
    char *w = out;
    for (const char *p = s; *p; ++p) {
        if (const char *e = escape_of(*p, line_ends)) {
            size_t len = std::strlen(e);
            std::memcpy(w, e, len);
            w += len;
        } else {
            *w++ = *p;
        }
    }
    *w = '\0';
    return out;
}

// Code point of the numeric reference body ("#65", "#x41"), or -1.
long numeric_value(std::string_view body)
{
    if (body.size() < 2 || body[0] != '#')
        return -1;
    bool hex = body[1] == 'x' || body[1] == 'X';
    std::string_view digits = body;
    digits.remove_prefix(hex ? 2 : 1);
    if (digits.empty())
        return -1;
    long v = 0;
    for (char c : digits) {
        int d = hex ? quilan::detail::hex_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (d < 0)
            return -1;
        v = v * (hex ? 16 : 10) + d;
        if (v > 0x10FFFF)
            return -1;
    }
    if (v == 0 || (v >= 0xD800 && v <= 0xDFFF))
        return -1;
    return v;
}

char *put_utf8(char *w, long cp)
{
    auto u = static_cast<uint32_t>(cp);
    if (u < 0x80) {
        *w++ = static_cast<char>(u);
    } else if (u < 0x800) {
        *w++ = static_cast<char>(0xC0 | (u >> 6));
        *w++ = static_cast<char>(0x80 | (u & 0x3F));
    } else if (u < 0x10000) {
        *w++ = static_cast<char>(0xE0 | (u >> 12));
        *w++ = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
        *w++ = static_cast<char>(0x80 | (u & 0x3F));
    } else {
        *w++ = static_cast<char>(0xF0 | (u >> 18));
        *w++ = static_cast<char>(0x80 | ((u >> 12) & 0x3F));
        *w++ = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
        *w++ = static_cast<char>(0x80 | (u & 0x3F));
    }
    return w;
}

}  // namespace

extern "C" {

// The standard alphabet with padding, on one line: what the block encoder of
// the TLS library writes.
char *enc_base64(const unsigned char *data, size_t len)
{
    if (!data && len) {
        errno = EINVAL;
        return nullptr;
    }
    if (len > (SIZE_MAX - 1) / 4 * 3 - 2) {
        errno = ENOMEM;
        return nullptr;
    }
    char *out = static_cast<char *>(mempool_alloc(mempool_default(), (len + 2) / 3 * 4 + 1));
    if (!out)
        return nullptr;
    // The encoder takes an int length: longer inputs go in whole groups of 3.
    constexpr size_t kPiece = size_t(3) << 28;
    char *w = out;
    do {
        const size_t n = len < kPiece ? len : kPiece;
        w += EVP_EncodeBlock(reinterpret_cast<unsigned char *>(w), data, static_cast<int>(n));
        data += n;
        len -= n;
    } while (len);
    return out;
}

char *enc_xml_escape(const char *s) { return escape(s, false); }

char *enc_xml_escape_lf(const char *s) { return escape(s, true); }

// Every reference is at least as long as what it stands for, so the result
// never outgrows the input; malformed references are copied as written.
char *enc_xml_unescape(const char *s)
{
    if (!s) {
        errno = EINVAL;
        return nullptr;
    }
    size_t n = std::strlen(s);
    char *out = static_cast<char *>(mempool_alloc(mempool_default(), n + 1));
    if (!out)
        return nullptr;
    char *w = out;
    for (size_t i = 0; i < n;) {
        if (s[i] == '&') {
            // Longer bodies are not references; the bound keeps runs of '&'
            // without ';' linear.
            size_t window = n - i - 1 < kMaxRefBody + 1 ? n - i - 1 : kMaxRefBody + 1;
            const void *semi = std::memchr(s + i + 1, ';', window);
            if (semi) {
                std::string_view body(s + i + 1, static_cast<const char *>(semi) - (s + i + 1));
                bool done = false;
                for (const named_ref &r : kNamedRefs) {
                    if (body == r.name) {
                        *w++ = r.ch;
                        done = true;
                        break;
                    }
                }
                if (!done) {
                    long cp = numeric_value(body);
                    if (cp > 0) {
                        w = put_utf8(w, cp);
                        done = true;
                    }
                }
                if (done) {
                    i += body.size() + 2;
                    continue;
                }
            }
        }
        *w++ = s[i++];
    }
    *w = '\0';
    return out;
}

}  // extern "C"
