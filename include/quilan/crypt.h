/* Encrypted string children: RC4 with a 16-byte key, carried as lower-case
 * hexadecimal text. */
#ifndef QUILAN_CRYPT_H
#define QUILAN_CRYPT_H

#include <stddef.h>
#include "quilan/platform.h"
#include "quilan/elem.h"

QN_BEGIN_DECLS

/* RC4 cipher state; lives for one call. */
typedef struct qn_rc4_context {
    unsigned char state[256]; /* permutation of the 256 byte values */
    unsigned char x;          /* first index into state */
    unsigned char y;          /* second index into state */
} qn_rc4_context_t;

/* "0123456789abcdef": the digits of the hexadecimal text form. */
QN_EXPORT extern const char qn_hexchars[17];

/* Sets the process-wide default key used when an operation gets no key;
 * exactly 16 bytes. 1, or 0 with EINVAL for anything else. Set it before
 * any traffic; there is no built-in key. */
QN_EXPORT int qn_set_default_key(const unsigned char *key, size_t len);

/* RC4 of nbytes of input into output (encrypts and decrypts alike). key has
 * exactly 16 characters (assertion) or is null for the default key; with
 * neither, or a null buffer, errno is EINVAL and output is left alone. */
QN_EXPORT void qn_encrypt_basic(const char *key, const void *input, void *output, size_t nbytes);

/* Appends a child named name whose content is the hexadecimal text of
 * contents encrypted with key (null: the default key); returns it, owned by
 * n. Null on failure (EINVAL: null argument or no key; ENOMEM). */
QN_EXPORT qn_elem_t *qn_child_add_string_encrypted(qn_elem_t *n, const char *name,
                                                   const char *contents, const char *key);
/* The decrypted content of the first child named name, as a new text
 * released with qn_free; null when there is no such child, its text is not
 * hexadecimal, or on failure (EINVAL: null argument or no key; ENOMEM). */
QN_EXPORT char *qn_child_get_string_encrypted(const qn_elem_t *n, const char *name,
                                              const char *key);

QN_END_DECLS

#endif
