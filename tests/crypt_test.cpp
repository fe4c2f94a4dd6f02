// Encrypted string children: the cipher, the hexadecimal text form, the
// default key and failures.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "quilan/crypt.h"
#include "elem/crypt_key.h"
#include "elem_alloc_sweep.h"

namespace {

// Checks a cipher and the string children built on it from the outside in: first the raw byte
// function against a known keystream, then children whose text must equal the hexadecimal digits
// of that function's output, then keys, refusals and failed allocations. The process-wide default
// key is the state the tests share, so the fixture clears it around each of them. Keys passed as
// strings must be exactly 16 characters long, and strings the library hands back are released with
// qn_free.
const char kKey[] = "0123456789abcdef";
const char kOtherKey[] = "fedcba9876543210";

class Crypt : public ::testing::Test {
protected:
    // Cleared on both sides, since a default key left behind would make the null-key calls in
    // DefaultKey succeed instead of being refused.
    void SetUp() override { quilan::detail::default_key_clear(); }
    void TearDown() override { quilan::detail::default_key_clear(); }
};

// Two digits a byte, high half first, so 0x9a becomes "9a". The digits come from the library's own
// table, which keeps the case equal to the text under test.
std::string hex_of(const unsigned char *p, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += qn_hexchars[p[i] >> 4];
        s += qn_hexchars[p[i] & 15];
    }
    return s;
}

}  // namespace

// Known-answer test: the first keystream bytes of the 128-bit key
// 01 02 ... 10 (the published RC4 test vectors).
TEST_F(Crypt, CipherMatchesPublishedKeystream)
{
    char key[17];
    for (int i = 0; i < 16; ++i)
        key[i] = static_cast<char>(i + 1);
    // The cipher takes the key's length from strlen, so the terminator is required; bytes 1 to 16
    // hold no zero that would shorten it.
    key[16] = '\0';
    // RC4 XORs its keystream into the input, so zeros as input give the bare keystream as output.
    unsigned char zeros[16] = {};
    unsigned char out[16];
    qn_encrypt_basic(key, zeros, out, sizeof out);
    EXPECT_EQ(hex_of(out, sizeof out), "9ac7cc9a609d1ef7b2932899cde41b97");

    // A fresh key schedule every call: the same input gives the same output,
    // and applying the cipher twice restores the input (in place, too).
    unsigned char again[16];
    qn_encrypt_basic(key, zeros, again, sizeof again);
    EXPECT_EQ(std::memcmp(out, again, sizeof out), 0);
    qn_encrypt_basic(key, again, again, sizeof again);
    EXPECT_EQ(std::memcmp(again, zeros, sizeof zeros), 0);
}

TEST_F(Crypt, RoundTripThroughChild)
{
    // The empty value must come back as an empty string, not null. The third is 14 bytes, hence 28
    // digits, with a two-byte character and markup; the last is 20 bytes, longer than the key.
    const char *values[] = {"", "secret", "p@ss w\xc3\xb6rd <&>", "0123456789abcdef0123"};
    for (const char *v : values) {
        qn_elem_t *p = qn_elem_new("p");
        qn_elem_t *c = qn_child_add_string_encrypted(p, "pw", v, kKey);
        ASSERT_NE(c, nullptr) << v;
        EXPECT_EQ(p->lastchild, c);
        const std::string text = qn_elem_get_content(c);
        EXPECT_EQ(text.size(), 2 * std::strlen(v));
        EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
        unsigned char raw[64];
        // Encrypting separately pins the stored form itself; a round trip alone would also pass if
        // both directions shared a mistake.
        qn_encrypt_basic(kKey, v, raw, std::strlen(v));
        EXPECT_EQ(text, hex_of(raw, std::strlen(v)));

        char *back = qn_child_get_string_encrypted(p, "pw", kKey);
        ASSERT_NE(back, nullptr) << v;
        EXPECT_STREQ(back, v);
        qn_free(back);
        qn_elem_free(p);
    }
}

TEST_F(Crypt, DecodingRules)
{
    qn_elem_t *p = qn_elem_new("p");
    qn_child_add_string_encrypted(p, "v", "hi", kKey);
    const std::string lower = qn_child_get_string(p, "v");
    std::string upper = lower;
    for (char &ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

    // "hi" is stored as four digits. A fifth is half a byte and is dropped, leaving two bytes,
    // while a non-digit inside a pair refuses the whole text.
    struct {
        std::string text;
        const char *plain;  // null: refused
    } cases[] = {
        {upper, "hi"},
        {lower + "7", "hi"},  // a last odd digit is ignored
        {lower.substr(0, 1) + "g" + lower.substr(2), nullptr},
        {"", ""},
    };
    for (const auto &c : cases) {
        qn_elem_t *q = qn_elem_new("q");
        qn_child_add_string(q, "v", c.text.c_str());
        errno = 0;
        char *got = qn_child_get_string_encrypted(q, "v", kKey);
        if (c.plain) {
            ASSERT_NE(got, nullptr) << c.text;
            EXPECT_STREQ(got, c.plain) << c.text;
        } else {
            EXPECT_EQ(got, nullptr) << c.text;
            // Malformed text gives null with errno still 0, the same as a missing child, which
            // sets it apart from bad arguments (EINVAL) and lack of memory (ENOMEM).
            EXPECT_EQ(errno, 0);
        }
        qn_free(got);
        qn_elem_free(q);
    }

    // Another key gives other bytes, cut at the first zero byte if any.
    char *wrong = qn_child_get_string_encrypted(p, "v", kOtherKey);
    ASSERT_NE(wrong, nullptr);
    EXPECT_STRNE(wrong, "hi");
    // Only an upper bound holds: four digits decode to two bytes, and a zero among them shortens
    // the string.
    EXPECT_LE(std::strlen(wrong), 2u);
    qn_free(wrong);

    errno = 0;
    EXPECT_EQ(qn_child_get_string_encrypted(p, "missing", kKey), nullptr);
    EXPECT_EQ(errno, 0);
    qn_elem_free(p);
}

TEST_F(Crypt, DefaultKey)
{
    qn_elem_t *p = qn_elem_new("p");
    // No key at all: refused, nothing added, output untouched.
    errno = 0;
    EXPECT_EQ(qn_child_add_string_encrypted(p, "v", "x", nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(p->children, nullptr);
    // The output starts as 7s so that any write by the refused call would show.
    unsigned char in[2] = {1, 2}, out[2] = {7, 7};
    errno = 0;
    qn_encrypt_basic(nullptr, in, out, 2);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(out[1], 7);

    const auto *key = reinterpret_cast<const unsigned char *>(kKey);
    errno = 0;
    // Returns 0 when refused and 1 when set; the length is passed explicitly, and 15 is refused
    // although the buffer holds 16 characters.
    EXPECT_EQ(qn_set_default_key(key, 15), 0);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(qn_set_default_key(nullptr, 16), 0);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(qn_set_default_key(key, 16), 1);

    // The default key is the same as passing it.
    ASSERT_NE(qn_child_add_string_encrypted(p, "v", "value", nullptr), nullptr);
    // Reading with the explicit key first proves which key the null-key add used; reading with
    // null alone would only show that both calls agree.
    char *back = qn_child_get_string_encrypted(p, "v", kKey);
    EXPECT_STREQ(back, "value");
    qn_free(back);
    back = qn_child_get_string_encrypted(p, "v", nullptr);
    EXPECT_STREQ(back, "value");
    qn_free(back);
    qn_elem_free(p);
}

TEST_F(Crypt, NullArgumentsAndKeyLength)
{
    qn_elem_t *p = qn_elem_new("p");
    errno = 0;
    EXPECT_EQ(qn_child_add_string_encrypted(p, "v", nullptr, kKey), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(qn_child_add_string_encrypted(p, nullptr, "x", kKey), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(qn_child_get_string_encrypted(nullptr, "v", kKey), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(p->children, nullptr);
    unsigned char out[1];
    // A wrong key length ends the process rather than setting errno. The death test runs the call
    // in a child process, so the code after it still runs here.
    EXPECT_DEATH(qn_encrypt_basic("short", "a", out, 1), "strlen\\(key\\) == 16");
    qn_elem_free(p);
}

TEST_F(Crypt, OutOfMemory)
{
    qn_elem_t *p = qn_elem_new("p");
    alloc_failure_sweep([p] { return qn_child_add_string_encrypted(p, "v", "text", kKey); },
                        [p](qn_elem_t *c, bool failed, long n) {
                            if (failed) {
                                EXPECT_EQ(c, nullptr) << n;
                                EXPECT_EQ(errno, ENOMEM) << n;
                                // A failed add must leave no half-built child on the parent.
                                EXPECT_EQ(p->children, nullptr) << n;
                            } else {
                                EXPECT_EQ(p->lastchild, c);
                            }
                        });
    // Reads the child left by the successful run of the sweep above, so the order of the two
    // matters.
    alloc_failure_sweep([p] { return qn_child_get_string_encrypted(p, "v", kKey); },
                        [](char *plain, bool failed, long n) {
                            if (failed) {
                                EXPECT_EQ(plain, nullptr) << n;
                                EXPECT_EQ(errno, ENOMEM) << n;
                            } else {
                                EXPECT_STREQ(plain, "text");
                            }
                            qn_free(plain);
                        });
    qn_elem_free(p);
}
