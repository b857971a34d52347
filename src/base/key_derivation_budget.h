// What the key derivations of one run may still spend, and what they have
// already derived. One object per run, owned by the caller of the
// decryptors (src/crypto/office_crypto.h) and passed to each of them: every
// derivation (standard, agile, RC4, CryptoAPI RC4) first looks for its
// descriptor among the remembered ones, else draws its rounds from
// RoundsLeft, or is refused when they are not left. Plain data; the
// decryptors alone read and change it.
#pragma once

#include <cstdint>
#include <vector>

#include "base/limits.h"

// One derivation done: what it was asked (the descriptor) and what it gave.
struct KeyDerivationEntry {
    uint8_t Kind = 0;            // which derivation (the decryptors' own numbering)
    uint8_t Hash = 0;            // hash algorithm
    uint32_t KeyBytes = 0;       // key size asked for
    uint64_t SpinCount = 0;      // rounds the descriptor asks for
    std::vector<uint8_t> Password;  // as hashed (UTF-16LE)
    std::vector<uint8_t> Salt;
    std::vector<uint8_t> Result;    // the derived key or hash
};

struct KeyDerivationBudget {
    uint64_t RoundsLeft = kKeyDerivationRunLimit;
    // A derivation was refused for want of rounds: the run could not try
    // everything it meant to, and must say it is incomplete.
    bool Exhausted = false;
    uint64_t Derivations = 0;  // derivations run
    uint64_t CacheHits = 0;    // derivations answered from Cache
    std::vector<KeyDerivationEntry> Cache;  // at most kKeyDerivationCacheLimit, first ones kept
};
