// SHA-1 of FIPS 180-4, written for clarity: one 64-byte block at
// a time, big-endian words, the length kept in bits as two 32-bit words.

#include "timezone/sha1.h"

namespace {

constexpr uint32_t kInitialHash[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};

uint32_t RotateLeft(uint32_t word, int bits) { return (word << bits) | (word >> (32 - bits)); }

// The compression function: folds the 64 bytes of state->block into the
// intermediate hash.
void SHA1ProcessMessageBlock(SHA1State* state) {
    uint32_t w[80];
    for (int t = 0; t < 16; ++t) {
        w[t] = static_cast<uint32_t>(state->block[t * 4]) << 24 |
               static_cast<uint32_t>(state->block[t * 4 + 1]) << 16 |
               static_cast<uint32_t>(state->block[t * 4 + 2]) << 8 |
               static_cast<uint32_t>(state->block[t * 4 + 3]);
    }
    for (int t = 16; t < 80; ++t) {
        w[t] = RotateLeft(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    }

    uint32_t a = state->intermediateHash[0];
    uint32_t b = state->intermediateHash[1];
    uint32_t c = state->intermediateHash[2];
    uint32_t d = state->intermediateHash[3];
    uint32_t e = state->intermediateHash[4];
    for (int t = 0; t < 80; ++t) {
        uint32_t f, k;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        const uint32_t temp = RotateLeft(a, 5) + f + e + w[t] + k;
        e = d;
        d = c;
        c = RotateLeft(b, 30);
        b = a;
        a = temp;
    }
    state->intermediateHash[0] += a;
    state->intermediateHash[1] += b;
    state->intermediateHash[2] += c;
    state->intermediateHash[3] += d;
    state->intermediateHash[4] += e;
    state->blockIndex = 0;
}

// Appends the 0x80 byte, zeros, and the 64-bit length so that the message
// ends on a block boundary, processing one or two final blocks.
void SHA1PadMessage(SHA1State* state) {
    if (state->blockIndex >= 56) {
        // No room for the length in this block: finish it and start another.
        state->block[state->blockIndex++] = 0x80;
        while (state->blockIndex < 64) state->block[state->blockIndex++] = 0;
        SHA1ProcessMessageBlock(state);
        while (state->blockIndex < 56) state->block[state->blockIndex++] = 0;
    } else {
        state->block[state->blockIndex++] = 0x80;
        while (state->blockIndex < 56) state->block[state->blockIndex++] = 0;
    }
    for (int i = 0; i < 4; ++i) {
        state->block[56 + i] = static_cast<uint8_t>(state->lengthHigh >> (24 - 8 * i));
        state->block[60 + i] = static_cast<uint8_t>(state->lengthLow >> (24 - 8 * i));
    }
    SHA1ProcessMessageBlock(state);
}

}  // namespace

int32_t SHA1Reset(SHA1State* state) {
    if (state == nullptr) return kSHA1Null;
    for (int i = 0; i < 5; ++i) state->intermediateHash[i] = kInitialHash[i];
    state->lengthLow = 0;
    state->lengthHigh = 0;
    state->blockIndex = 0;
    state->computed = 0;
    state->corrupted = 0;
    return kSHA1Success;
}

int32_t SHA1Input(SHA1State* state, const uint8_t* data, uint32_t count) {
    if (count == 0) return kSHA1Success;
    if (state == nullptr || data == nullptr) return kSHA1Null;
    if (state->computed) {
        state->corrupted = kSHA1StateError;
        return kSHA1StateError;
    }
    if (state->corrupted) return state->corrupted;

    for (uint32_t i = 0; i < count && !state->corrupted; ++i) {
        state->block[state->blockIndex++] = data[i];
        state->lengthLow += 8;
        if (state->lengthLow == 0) {
            state->lengthHigh += 1;
            if (state->lengthHigh == 0) state->corrupted = kSHA1TooLong;
        }
        if (state->blockIndex == 64) SHA1ProcessMessageBlock(state);
    }
    // An overflow just set is reported by the next call.
    return kSHA1Success;
}

int32_t SHA1Result(SHA1State* state, uint8_t digest[kSHA1HashSize]) {
    if (state == nullptr || digest == nullptr) return kSHA1Null;
    if (state->corrupted) return state->corrupted;

    if (!state->computed) {
        SHA1PadMessage(state);
        for (int i = 0; i < 64; ++i) state->block[i] = 0;
        state->lengthLow = 0;
        state->lengthHigh = 0;
        state->computed = 1;
    }
    for (uint32_t i = 0; i < kSHA1HashSize; ++i) {
        digest[i] = static_cast<uint8_t>(state->intermediateHash[i / 4] >> (24 - 8 * (i % 4)));
    }
    return kSHA1Success;
}
