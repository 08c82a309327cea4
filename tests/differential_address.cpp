// isAddressLine against a second formulation of the address rules (spans and lengths instead of a
// byte-by-byte walk), on seeded mutations of valid lines.
#include "host.h"

#include <ctype.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "differential_random.h"

namespace {

const char LEAD[] = "Local development address: http://127.0.0.1:"; // prefix and origin, 44 bytes
const char FRAGMENT[] = "/#setup=";
const char TOKEN_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The rules stated as lengths: the text is the fixed lead, a run of one to five digits worth 1 to 65535,
// the fragment, and then a remainder of 32 to 128 bytes, all of it from the token alphabet.
bool referenceAddressLine(const char *text) {
    size_t total = strlen(text);
    size_t lead = strlen(LEAD);
    if (total < lead || memcmp(text, LEAD, lead) != 0) return false;
    size_t digits = strspn(text + lead, "0123456789");
    if (digits < 1 || digits > 5) return false;
    char port[6] = {0};
    memcpy(port, text + lead, digits);
    long value = strtol(port, NULL, 10);
    if (value < 1 || value > 65535) return false;
    size_t fragmentAt = lead + digits;
    size_t fragment = strlen(FRAGMENT);
    if (total < fragmentAt + fragment || memcmp(text + fragmentAt, FRAGMENT, fragment) != 0) return false;
    const char *token = text + fragmentAt + fragment;
    size_t tokenLength = total - fragmentAt - fragment;
    return tokenLength >= 32 && tokenLength <= 128 && strspn(token, TOKEN_ALPHABET) == tokenLength;
}

// A line that meets every rule, with a random port (leading zeros now and then) and token.
std::string validLine(Random *random) {
    std::string line = LEAD;
    unsigned port = below(random, 8) == 0 ? (below(random, 2) ? 1 : 65535) : between(random, 1, 65535);
    std::string digits = std::to_string(port);
    if (below(random, 4) == 0) digits.insert(0, between(random, 0, 5 - (unsigned)digits.size()), '0');
    line += digits;
    line += FRAGMENT;
    unsigned tokenLength = below(random, 4) == 0 ? (below(random, 2) ? 32 : 128) : between(random, 32, 128);
    for (unsigned i = 0; i < tokenLength; i++) line += TOKEN_ALPHABET[below(random, 64)];
    return line;
}

// Bytes that sit on the edges of the rules.
const char NEAR_MISSES[] = {'0', '9', '/', ':', '#', '=', '.', '~', '%', ' ', '\r', 'A', 'z', '-', '_',
                            '@', '[', '`', '{', '\x7F', '\x80', '\xEF', '\xFF', '1', '6', 'L', 'l', 0};

char mutantByte(Random *random) {
    return below(random, 3) == 0 ? (char)between(random, 0, 255) : NEAR_MISSES[below(random, sizeof NEAR_MISSES)];
}

// One edit at a random place: replace, insert, delete, cut, repeat a span, or rewrite the port.
void mutate(Random *random, std::string *line) {
    unsigned at = below(random, (unsigned)line->size() + 1);
    switch (below(random, 7)) {
    case 0:
        if (at < line->size()) (*line)[at] = mutantByte(random);
        break;
    case 1:
        line->insert(at, 1, mutantByte(random));
        break;
    case 2:
        if (at < line->size()) line->erase(at, 1);
        break;
    case 3:
        line->resize(at);
        break;
    case 4: { // a span repeated, which lengthens tokens and digit runs
        unsigned length = between(random, 1, 40);
        if (at + length <= line->size()) line->insert(at, line->substr(at, length));
        break;
    }
    case 5: { // the port replaced by an edge value
        static const char *PORTS[] = {"0", "00000", "65536", "99999", "000080", "100000", "65535",
                                      "00001", "", "1a", "8080"};
        size_t start = strlen(LEAD);
        if (line->size() >= start) {
            size_t digits = strspn(line->c_str() + start, "0123456789");
            line->replace(start, digits, PORTS[below(random, sizeof PORTS / sizeof PORTS[0])]);
        }
        break;
    }
    default: // a letter of the prefix in the other case
        if (at < 27 && at < line->size() && isalpha((unsigned char)(*line)[at])) (*line)[at] ^= 0x20;
        break;
    }
}

TEST(AddressDifferential, MutatedLines) {
    Random random = {8080};
    unsigned cases = 0, accepted = 0, mismatches = 0;
    std::string examples;
    for (int i = 0; i < 200000; i++) {
        std::string line = validLine(&random);
        unsigned edits = below(&random, 4); // a quarter stay valid
        for (unsigned e = 0; e < edits; e++) mutate(&random, &line);
        const char *text = line.c_str(); // a zero byte put in by a mutation ends the text here
        bool expected = referenceAddressLine(text);
        bool got = isAddressLine(text) != 0;
        cases++;
        if (expected) accepted++;
        if (expected != got) {
            if (mismatches < 8)
                examples += std::string(got ? "accepted, should be refused: " : "refused, should be accepted: ") +
                            hexBytes(line) + "\n";
            mismatches++;
        }
    }
    EXPECT_EQ(0u, mismatches) << examples;
    // Mutations must leave enough lines on both sides of the rules for the comparison to mean something.
    EXPECT_GT(accepted, cases / 5);
    EXPECT_LT(accepted, cases * 4 / 5);
}

TEST(AddressDifferential, RandomPortsAndTokenLengths) {
    // Every port spelling from one to six digits and every token length around the bounds, combined.
    Random random = {65535};
    unsigned mismatches = 0;
    std::string examples;
    for (int i = 0; i < 60000; i++) {
        unsigned digitCount = between(&random, 0, 6);
        std::string line = LEAD;
        for (unsigned d = 0; d < digitCount; d++) line += (char)('0' + (d == 0 ? below(&random, 7) : below(&random, 10)));
        line += FRAGMENT;
        unsigned tokenLength = between(&random, 28, 132);
        for (unsigned t = 0; t < tokenLength; t++) line += TOKEN_ALPHABET[below(&random, 64)];
        bool expected = referenceAddressLine(line.c_str());
        if (expected != (isAddressLine(line.c_str()) != 0)) {
            if (mismatches < 8) examples += hexBytes(line) + "\n";
            mismatches++;
        }
    }
    EXPECT_EQ(0u, mismatches) << examples;
}

} // namespace
