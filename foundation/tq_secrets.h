#pragma once
// Values built into the program and shared by several parts of it.

#include <cstddef>

namespace telvinor {

// HMAC-SHA-256 key of the resource-lock file names and of the machine
// identifier: these 93 decimal digits, taken as their 93 ASCII bytes.
inline constexpr char kHmacSalt[] =
    "065737260868639183776959593499065164653881829412301423669239970366412213535255895482421971155";
inline constexpr std::size_t kHmacSaltLength = sizeof(kHmacSalt) - 1;
static_assert(kHmacSaltLength == 93, "the salt has 93 digits");

// Pass phrase of the Kuznyechik-CTR encryption (client-defined storages file,
// machine-bound strings). Only its first kPassPhraseIvLength bytes are used:
// they start the counter block, the other 14 bytes of which are zero.
inline constexpr char kPassPhrase[] = "Tq#Storage2Key!";
inline constexpr std::size_t kPassPhraseLength = sizeof(kPassPhrase) - 1;
inline constexpr std::size_t kPassPhraseIvLength = 2;
static_assert(kPassPhraseLength == 15, "the pass phrase has 15 characters");

} // namespace telvinor
