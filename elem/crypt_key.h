// The process-wide default key of the encrypted string children.
#ifndef QUILAN_ELEM_CRYPT_KEY_H
#define QUILAN_ELEM_CRYPT_KEY_H

#include <cstddef>

namespace quilan::detail {

constexpr size_t kCryptKeyLength = 16;

// Copies the default key into out; false when none is configured.
bool default_key_copy(unsigned char out[kCryptKeyLength]);
// Forgets the default key (test seam).
void default_key_clear();

}  // namespace quilan::detail

#endif
