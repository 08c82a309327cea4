// A small seeded generator for the differential checks, so that every failing input can be made again.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <string>

// splitmix64: the same sequence on every platform and library, unlike the standard distributions.
struct Random {
    uint64_t state;
};

static inline uint64_t nextRandom(Random *random) {
    uint64_t z = (random->state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// A value from 0 to bound - 1; the slight bias of the modulo does not matter here.
static inline unsigned below(Random *random, unsigned bound) {
    return (unsigned)(nextRandom(random) % bound);
}

// Inclusive range.
static inline unsigned between(Random *random, unsigned low, unsigned high) {
    return low + below(random, high - low + 1);
}

// Bytes as hex, cut after a readable length, for failure messages.
static inline std::string hexBytes(const std::string &bytes) {
    std::string out;
    char cell[4];
    size_t shown = bytes.size() < 96 ? bytes.size() : 96;
    for (size_t i = 0; i < shown; i++) {
        snprintf(cell, sizeof cell, "%02X ", (unsigned char)bytes[i]);
        out += cell;
    }
    if (shown < bytes.size()) out += "... (" + std::to_string(bytes.size()) + " bytes)";
    return out;
}
