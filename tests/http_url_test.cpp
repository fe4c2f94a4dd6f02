// URL schemes and URL parsing of the HTTP client.
#include <gtest/gtest.h>

#include <string>

#include "http/http_internal.h"
#include "platform/support.h"

namespace {

// Checks how the HTTP client classifies a URL by its prefix and splits it into host, port, path
// and user information. Tables of URLs with their expected parts run through http_get_scheme and
// http_parse_url, and each successful parse is followed by http_free_url. The later tests cover
// refused arguments, a failing allocation and the snoop level, and they put the allocation failure
// setting and the level back before they end.
TEST(HttpScheme, RecognisesPrefixesWithoutRegardToCase)
{
    struct Case {
        const char *url;
        // Depends on two things: http or https in the prefix, and whether a "[" follows the two
        // slashes.
        http_type_t type;
    } cases[] = {
        {"http://[::1]/", HTTP_TYPE_PLAIN_IPV6},
        {"HTTPS://[::1]", HTTP_TYPE_SSL_IPV6},
        {"http://host", HTTP_TYPE_PLAIN_NATIVE},
        {"hTtPs://host", HTTP_TYPE_SSL_NATIVE},
        {"https:/host", HTTP_TYPE_INVALID},
        {"ftp://host", HTTP_TYPE_INVALID},
        {"", HTTP_TYPE_INVALID},
        {nullptr, HTTP_TYPE_INVALID},
    };
    for (const Case &c : cases)
        EXPECT_EQ(http_get_scheme(c.url), c.type) << (c.url ? c.url : "(null)");
}

struct UrlCase {
    const char *url;
    const char *host;
    // Defaults to 80 or 443 by scheme; a given number is kept modulo 65536, so 70000 gives 70000 -
    // 65536 = 4464 and -1 gives 65535.
    unsigned port;
    // Without its leading slash but with the query; a URL that has no path gives "", not null.
    const char *path;
    const char *user;      // null: no user name
    const char *password;  // null: no password
    bool ssl;
};

TEST(HttpParseUrl, SplitsTheParts)
{
    const UrlCase cases[] = {
        {"HTTP://example.com:8080/a/b?x=1&y=2", "example.com", 8080, "a/b?x=1&y=2", nullptr,
         nullptr, false},
        {"https://example.com", "example.com", 443, "", nullptr, nullptr, true},
        {"http://[fe80::1]:8080/p", "fe80::1", 8080, "p", nullptr, nullptr, false},
        {"http://[fe80::1]/p", "fe80::1", 80, "p", nullptr, nullptr, false},
        {"https://[fe80::1]", "fe80::1", 443, "", nullptr, nullptr, true},
        {"http://joe:secret@h:81/x", "h", 81, "x", "joe", "secret", false},
        {"http://joe@h/x", "h", 80, "x", "joe", nullptr, false},
        {"http://joe:@h", "h", 80, "", "joe", "", false},
        // User information of a bracketed URL stands after the "[".
        {"https://[u:p@::1]:8443/q", "::1", 8443, "q", "u", "p", true},
        // An "@" in the path ends the user information.
        {"http://h/a@b/c", "b", 80, "c", "h/a", nullptr, false},
        {"http://h:70000/", "h", 4464, "", nullptr, nullptr, false},
        {"http://h:x/", "h", 0, "", nullptr, nullptr, false},
        {"http://h:-1/", "h", 65535, "", nullptr, nullptr, false},
        {"http:///p", "", 80, "p", nullptr, nullptr, false},
    };
    for (const UrlCase &c : cases) {
        SCOPED_TRACE(c.url);
        // Left unset on purpose: the parser itself must fill every field checked below.
        http_url_t u;
        ASSERT_EQ(http_parse_url(c.url, &u), 0);
        EXPECT_STREQ(u.hu_host, c.host);
        EXPECT_EQ(u.hu_port, c.port);
        ASSERT_NE(u.hu_path, nullptr);
        EXPECT_STREQ(u.hu_path, c.path);
        // Null and empty differ: "joe@h" has a null password, "joe:@h" an empty one.
        if (c.user)
            EXPECT_STREQ(u.hu_username, c.user);
        else
            EXPECT_EQ(u.hu_username, nullptr);
        if (c.password)
            EXPECT_STREQ(u.hu_password, c.password);
        else
            EXPECT_EQ(u.hu_password, nullptr);
        EXPECT_EQ(bool(u.hu_is_ssl), c.ssl);
        http_free_url(&u);
        EXPECT_EQ(u.hu_url_copy, nullptr);
    }
}

TEST(HttpParseUrl, RefusesBadArgumentsWithoutLeaking)
{
    http_url_t u;
    EXPECT_EQ(http_parse_url("gopher://h/", &u), -22);
    // Since u was never initialised, a null here shows that a refused parse still writes this
    // field.
    EXPECT_EQ(u.hu_url_copy, nullptr);
    EXPECT_EQ(http_parse_url("", &u), -22);
    EXPECT_EQ(u.hu_url_copy, nullptr);
    EXPECT_EQ(http_parse_url(nullptr, &u), -22);
    EXPECT_EQ(http_parse_url("http://h/", nullptr), -22);
    http_free_url(nullptr);

    // Makes the next allocation fail; the 0 below turns this off again, so that later tests can
    // allocate.
    mempool_fail_at(1);
    EXPECT_EQ(http_parse_url("http://h/", &u), -12);
    mempool_fail_at(0);
}

TEST(HttpSnoop, ReturnsThePreviousLevel)
{
    int old = http_set_snoop(3);
    // One call does two jobs: it restores the old level, and its return value proves that 3 had
    // been stored.
    EXPECT_EQ(http_set_snoop(old), 3);
    EXPECT_EQ(http_snoop_level(), old);
}

}  // namespace
