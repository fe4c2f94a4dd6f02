// Encrypted string children: RC4 with a 16-byte key, carried as lower-case
// hexadecimal text.
#include <cerrno>
#include <cstring>

#include "quilan/crypt.h"
#include "elem/crypt_key.h"
#include "elem/elem_assert.h"
#include "platform/hex.h"
#include "elem/owned_elem.h"

namespace quilan::detail {
namespace {

// Guards g_key and g_key_set together. The flag, not the bytes, tells whether a default key is
// configured.
static_mutex g_key_mutex;
bool g_key_set = false;
unsigned char g_key[kCryptKeyLength];

mempool_t *pool() { return mempool_default(); }

// Key schedule: fills the state with 0 to 255, then swaps entries as the key directs, so it stays
// a permutation. len must not be zero, since it is the divisor in key[i % len].
void rc4_init(qn_rc4_context_t *ctx, const unsigned char *key, size_t len)
{
    for (int i = 0; i < 256; ++i)
        ctx->state[i] = static_cast<unsigned char>(i);
    unsigned char j = 0;
    for (int i = 0; i < 256; ++i) {
        // The cast keeps j within 0 to 255: 200 + 100 gives 44.
        j = static_cast<unsigned char>(j + ctx->state[i] + key[i % len]);
        const unsigned char t = ctx->state[i];
        ctx->state[i] = ctx->state[j];
        ctx->state[j] = t;
    }
    ctx->x = 0;
    ctx->y = 0;
}

// XORs the input with the keystream. Each input byte is read before its output byte is written, so
// in and out may be the same buffer.
void rc4_apply(qn_rc4_context_t *ctx, const unsigned char *in, unsigned char *out, size_t n)
{
    unsigned char x = ctx->x, y = ctx->y;
    for (size_t k = 0; k < n; ++k) {
        x = static_cast<unsigned char>(x + 1);
        y = static_cast<unsigned char>(y + ctx->state[x]);
        const unsigned char t = ctx->state[x];
        ctx->state[x] = ctx->state[y];
        ctx->state[y] = t;
        out[k] = in[k] ^ ctx->state[static_cast<unsigned char>(ctx->state[x] + ctx->state[y])];
    }
    // Storing the positions lets a further call on this context continue the keystream.
    ctx->x = x;
    ctx->y = y;
}

// The 16 key bytes to use: the caller's key (checked by assertion) or the
// default one. False with EINVAL when there is neither.
bool resolve_key(const char *key, unsigned char out[kCryptKeyLength])
{
    if (key) {
        // The bounded scan looks at no more than 17 bytes; a longer key yields 17 and stops the
        // process, as a shorter one does.
        QN_ELEM_ASSERT(strnlen(key, kCryptKeyLength + 1) == kCryptKeyLength, "strlen(key) == 16");
        std::memcpy(out, key, kCryptKeyLength);
        return true;
    }
    if (default_key_copy(out))
        return true;
    errno = EINVAL;
    return false;
}

// Encrypts and decrypts alike, because XOR with the same keystream undoes itself. Each call starts
// a new keystream from the key.
void cipher(const unsigned char key[kCryptKeyLength], const void *input, void *output,
            size_t nbytes)
{
    qn_rc4_context_t ctx;
    rc4_init(&ctx, key, kCryptKeyLength);
    rc4_apply(&ctx, static_cast<const unsigned char *>(input), static_cast<unsigned char *>(output),
              nbytes);
    // The state is derived from the key, so it is wiped as well.
    wipe_secret(&ctx, sizeof ctx);
}

// Key bytes of one call, wiped on scope exit.
using key_bytes = secret_bytes<kCryptKeyLength>;

// Scratch block of the default pool.
pool_ptr<unsigned char> scratch(size_t n)
{
    return pool_ptr<unsigned char>(static_cast<unsigned char *>(mempool_alloc(pool(), n)));
}

}  // namespace

bool default_key_copy(unsigned char out[kCryptKeyLength])
{
    mutex_hold lock(g_key_mutex);
    if (!g_key_set)
        return false;
    // Copied under the lock, so a concurrent qn_set_default_key cannot leave the caller with a mix
    // of two keys.
    std::memcpy(out, g_key, kCryptKeyLength);
    return true;
}

void default_key_clear()
{
    mutex_hold lock(g_key_mutex);
    wipe_secret(g_key, sizeof g_key);
    g_key_set = false;
}

}  // namespace quilan::detail

using namespace quilan::detail;

extern "C" {

const char qn_hexchars[17] = QN_HEX_DIGITS;

int qn_set_default_key(const unsigned char *key, size_t len)
{
    // The length is passed explicitly, so a default key may contain zero bytes, unlike a caller's
    // key, which is measured as a string.
    if (!key || len != kCryptKeyLength) {
        errno = EINVAL;
        return 0;
    }
    mutex_hold lock(g_key_mutex);
    std::memcpy(g_key, key, kCryptKeyLength);
    g_key_set = true;
    return 1;
}

void qn_encrypt_basic(const char *key, const void *input, void *output, size_t nbytes)
{
    key_bytes k;
    if (!resolve_key(key, k.b))
        return;
    // Null buffers are accepted when nbytes is 0.
    if (nbytes && (!input || !output)) {
        errno = EINVAL;
        return;
    }
    cipher(k.b, input, output, nbytes);
}

qn_elem_t *qn_child_add_string_encrypted(qn_elem_t *n, const char *name, const char *contents,
                                         const char *key)
{
    if (!n || !name || !contents) {
        errno = EINVAL;
        return nullptr;
    }
    key_bytes k;
    if (!resolve_key(key, k.b))
        return nullptr;
    const size_t len = std::strlen(contents);
    // The owner frees the child on every early return below.
    elem_ptr child(qn_elem_new(name));
    if (!child)
        return nullptr;
    pool_ptr<unsigned char> cipher_bytes = scratch(len + 1);
    // Two digits per byte and a terminator: 3 bytes of contents need 7.
    pool_ptr<unsigned char> hex = scratch(2 * len + 1);
    if (!cipher_bytes || !hex) {
        errno = ENOMEM;
        return nullptr;
    }
    cipher(k.b, contents, cipher_bytes.get(), len);
    char *text = reinterpret_cast<char *>(hex.get());
    for (size_t i = 0; i < len; ++i)
        put_hex_byte(text + 2 * i, cipher_bytes.get()[i]);
    text[2 * len] = '\0';
    if (!qn_elem_set_content(child.get(), text))
        return nullptr;
    // Ownership passes to the parent's child list here.
    return qn_child_add(n, child.release());
}

char *qn_child_get_string_encrypted(const qn_elem_t *n, const char *name, const char *key)
{
    if (!n || !name) {
        errno = EINVAL;
        return nullptr;
    }
    key_bytes k;
    if (!resolve_key(key, k.b))
        return nullptr;
    const char *text = qn_child_get_string(n, name);
    if (!text)
        return nullptr;
    // Two digits make one byte, and an odd last digit is ignored: 5 digits give 2 bytes.
    const size_t len = std::strlen(text) / 2;
    pool_ptr<unsigned char> bytes = scratch(len + 1);
    pool_ptr<unsigned char> plain = scratch(len + 1);
    if (!bytes || !plain) {
        errno = ENOMEM;
        return nullptr;
    }
    for (size_t i = 0; i < len; ++i) {
        const int b = hex_byte(text + 2 * i);
        // One pair that is not hexadecimal rejects the whole text; both scratch blocks are freed
        // on return.
        if (b < 0)
            return nullptr;
        bytes.get()[i] = static_cast<unsigned char>(b);
    }
    cipher(k.b, bytes.get(), plain.get(), len);
    plain.get()[len] = '\0';
    // The caller now owns this default pool block and can give it back with qn_free. A wrong key
    // is not detected: it yields other bytes, possibly with zeros among them.
    return reinterpret_cast<char *>(plain.release());
}

}  // extern "C"
