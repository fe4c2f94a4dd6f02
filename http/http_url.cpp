// URL schemes, URL parsing and the process-wide trace and debug switches
// of the HTTP client.
#include <cstdlib>
#include <cstring>

#include "http/http_internal.h"
#include "platform/support.h"
#include "platform/text.h"

using quilan::detail::text_is_digit;
using quilan::detail::text_skip_space;
using quilan::detail::text_starts_nocase;

extern "C" {

const char http_scheme_ipv6[] = "http://[";
const char https_scheme_ipv6[] = "https://[";
const char http_scheme_native[] = "http://";
const char https_scheme_native[] = "https://";
const int http_scheme_ipv6_len = 8;
const int https_scheme_ipv6_len = 9;
const int http_scheme_native_len = 7;
const int https_scheme_native_len = 8;

}  // extern "C"

namespace {

int snoop = 0;
int debug_switch = 0;

struct scheme_entry {
    const char *prefix;
    const int *len;
    http_type_t type;
};

const scheme_entry schemes[] = {
    {http_scheme_ipv6, &http_scheme_ipv6_len, HTTP_TYPE_PLAIN_IPV6},
    {https_scheme_ipv6, &https_scheme_ipv6_len, HTTP_TYPE_SSL_IPV6},
    {http_scheme_native, &http_scheme_native_len, HTTP_TYPE_PLAIN_NATIVE},
    {https_scheme_native, &https_scheme_native_len, HTTP_TYPE_SSL_NATIVE},
};

// The entry whose prefix starts url (case-insensitive), or null.
const scheme_entry *find_scheme(const char *url)
{
    if (url == nullptr || url[0] == '\0')
        return nullptr;
    for (const scheme_entry &s : schemes)
        if (text_starts_nocase(url, std::string_view(s.prefix, size_t(*s.len))))
            return &s;
    return nullptr;
}

// The decimal number at the start of text, as atoi reads it, kept in its
// low 16 bits.
uint16_t parse_port(const char *text)
{
    text = text_skip_space(text);
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    uint32_t value = 0;
    for (; text_is_digit(*text); ++text)
        value = (value * 10 + uint32_t(*text - '0')) & 0xFFFFu;
    if (negative)
        value = (0x10000u - value) & 0xFFFFu;
    return uint16_t(value);
}

}  // namespace

extern "C" {

int http_snoop_level(void) { return snoop; }

int http_set_snoop(int level)
{
    int old = snoop;
    snoop = level;
    return old;
}

int http_debug_enabled(void) { return debug_switch; }

int http_set_debug(int on)
{
    int old = debug_switch;
    // Stored as 0 or 1, unlike the snoop level, which is kept as given.
    debug_switch = on ? 1 : 0;
    return old;
}

http_type_t http_get_scheme(const char *url)
{
    const scheme_entry *s = find_scheme(url);
    return s != nullptr ? s->type : HTTP_TYPE_INVALID;
}

int http_parse_url(const char *url, http_url_t *purl)
{
    if (url == nullptr || purl == nullptr)
        return QN_HTTP_ERR_INVALID;
    // Parsing cuts this copy up with NULs and points the fields into it, so they last only until
    // http_free_url.
    char *copy = mempool_strdup(mempool_default(), url);
    if (copy == nullptr)
        return QN_HTTP_ERR_NO_MEMORY;
    purl->hu_url_copy = copy;
    purl->hu_host = nullptr;
    purl->hu_path = nullptr;
    purl->hu_username = nullptr;
    purl->hu_password = nullptr;
    purl->hu_port = 80;
    purl->hu_is_ssl = 0;

    const scheme_entry *scheme = find_scheme(copy);
    if (scheme == nullptr) {
        // Clearing the pointer after the release makes a later http_free_url on this result do
        // nothing.
        mempool_free(mempool_default(), copy);
        purl->hu_url_copy = nullptr;
        return QN_HTTP_ERR_INVALID;
    }
    const http_type_t type = scheme->type;
    if (type == HTTP_TYPE_SSL_IPV6 || type == HTTP_TYPE_SSL_NATIVE) {
        purl->hu_is_ssl = 1;
        purl->hu_port = 443;
    }
    bool bracketed = type == HTTP_TYPE_PLAIN_IPV6 || type == HTTP_TYPE_SSL_IPV6;

    char *host = copy + *scheme->len;
    if (char *at = strchr(host, '@')) {
        *at = '\0';
        purl->hu_username = host;
        if (char *colon = strchr(host, ':')) {
            *colon = '\0';
            purl->hu_password = colon + 1;
        }
        host = at + 1;
    }
    if (char *slash = strchr(host, '/')) {
        *slash = '\0';
        purl->hu_path = slash + 1;
    }
    if (!bracketed) {
        if (char *colon = strchr(host, ':')) {
            *colon = '\0';
            purl->hu_port = parse_port(colon + 1);
        }
    } else if (char *end = strstr(host, "]:")) {
        *end = '\0';
        purl->hu_port = parse_port(end + 2);
    } else if (char *bracket = strchr(host, ']')) {
        *bracket = '\0';
    }
    purl->hu_host = host;
    if (purl->hu_path == nullptr)
        purl->hu_path = "";
    return 0;
}

void http_free_url(http_url_t *purl)
{
    if (purl != nullptr && purl->hu_url_copy != nullptr) {
        mempool_free(mempool_default(), purl->hu_url_copy);
        purl->hu_url_copy = nullptr;
    }
}

}  // extern "C"
