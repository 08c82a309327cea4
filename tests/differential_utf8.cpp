// decode against a UTF-8 decoder of our own, written from the Unicode Standard's list of well-formed byte
// sequences, on exhaustive short strings, boundary bytes, seeded random strings and texts at the unit limit.
#include "host.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "differential_random.h"

namespace {

const size_t UNIT_LIMIT = 32768; // decode's largest result, terminator included

// The well-formed UTF-8 byte sequences, one row per range of first bytes, with the allowed range of each
// following byte. Every other byte sequence is ill-formed.
struct SequenceForm {
    int length;
    unsigned char low[4];
    unsigned char high[4];
};

const SequenceForm WELL_FORMED[] = {
    {1, {0x00}, {0x7F}},
    {2, {0xC2, 0x80}, {0xDF, 0xBF}},
    {3, {0xE0, 0xA0, 0x80}, {0xE0, 0xBF, 0xBF}},
    {3, {0xE1, 0x80, 0x80}, {0xEC, 0xBF, 0xBF}},
    {3, {0xED, 0x80, 0x80}, {0xED, 0x9F, 0xBF}},
    {3, {0xEE, 0x80, 0x80}, {0xEF, 0xBF, 0xBF}},
    {4, {0xF0, 0x90, 0x80, 0x80}, {0xF0, 0xBF, 0xBF, 0xBF}},
    {4, {0xF1, 0x80, 0x80, 0x80}, {0xF3, 0xBF, 0xBF, 0xBF}},
    {4, {0xF4, 0x80, 0x80, 0x80}, {0xF4, 0x8F, 0xBF, 0xBF}},
};
const int FORM_COUNT = sizeof WELL_FORMED / sizeof WELL_FORMED[0];

// The form whose first-byte range holds this byte, or null (the ranges do not overlap).
const SequenceForm *formOf(unsigned char lead) {
    for (const SequenceForm &form : WELL_FORMED)
        if (lead >= form.low[0] && lead <= form.high[0]) return &form;
    return NULL;
}

// Decodes bytes (no zero inside) into UTF-16 units with a terminator. False when ill-formed.
bool referenceDecode(const std::string &bytes, std::vector<uint16_t> *units) {
    units->clear();
    size_t at = 0;
    while (at < bytes.size()) {
        const unsigned char *p = (const unsigned char *)bytes.data() + at;
        const SequenceForm *form = formOf(p[0]);
        if (!form || at + (size_t)form->length > bytes.size()) return false;
        for (int i = 1; i < form->length; i++)
            if (p[i] < form->low[i] || p[i] > form->high[i]) return false;
        static const unsigned char LEAD_BITS[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
        uint32_t scalar = p[0] & LEAD_BITS[form->length];
        for (int i = 1; i < form->length; i++) scalar = (scalar << 6) | (p[i] & 0x3F);
        if (scalar >= 0x10000) {
            scalar -= 0x10000;
            units->push_back((uint16_t)(0xD800 + (scalar >> 10)));
            units->push_back((uint16_t)(0xDC00 + (scalar & 0x3FF)));
        } else {
            units->push_back((uint16_t)scalar);
        }
        at += (size_t)form->length;
    }
    units->push_back(0);
    return true;
}

// Keeps the count of disagreements and the first few of them.
struct Tally {
    unsigned cases = 0;
    unsigned accepted = 0;
    unsigned mismatches = 0;
    std::string examples;
};

// Runs decode and the reference on one text and records whether they agree: on refusal, and on every
// unit of an accepted result. Returns whether the reference accepts the text.
bool compare(const std::string &bytes, Tally *tally) {
    std::vector<uint16_t> expected;
    bool accepted = referenceDecode(bytes, &expected) && expected.size() <= UNIT_LIMIT;
    wchar_t *got = decode(bytes.c_str());
    const char *problem = NULL;
    if (accepted && !got) problem = "refused, should be accepted";
    else if (!accepted && got) problem = "accepted, should be refused";
    else if (got && memcmp(got, expected.data(), expected.size() * sizeof(uint16_t)) != 0)
        problem = "converted to other units";
    free(got);
    tally->cases++;
    if (accepted) tally->accepted++;
    if (problem) {
        if (tally->mismatches < 8) tally->examples += std::string(problem) + ": " + hexBytes(bytes) + "\n";
        tally->mismatches++;
    }
    return accepted;
}

// A well-formed character of a randomly chosen form, bytes drawn across the form's ranges.
std::string randomCharacter(Random *random) {
    const SequenceForm &form = WELL_FORMED[below(random, FORM_COUNT)];
    std::string bytes;
    for (int i = 0; i < form.length; i++) {
        unsigned low = form.low[i] == 0 ? 1 : form.low[i]; // zero would end the text
        bytes += (char)between(random, low, form.high[i]);
    }
    return bytes;
}

// One ill-formed piece of the kinds that decoders get wrong.
std::string randomFault(Random *random) {
    std::string piece;
    switch (below(random, 8)) {
    case 0: // stray continuation byte
        piece += (char)between(random, 0x80, 0xBF);
        break;
    case 1: // overlong forms of every length
        switch (below(random, 3)) {
        case 0: piece += (char)between(random, 0xC0, 0xC1); break;
        case 1: piece += "\xE0"; piece += (char)between(random, 0x80, 0x9F); break;
        default: piece += "\xF0"; piece += (char)between(random, 0x80, 0x8F); piece += (char)0x80; break;
        }
        piece += (char)between(random, 0x80, 0xBF);
        break;
    case 2: // encoded surrogate
        piece += "\xED";
        piece += (char)between(random, 0xA0, 0xBF);
        piece += (char)between(random, 0x80, 0xBF);
        break;
    case 3: // above U+10FFFF
        piece += below(random, 2) ? (char)0xF4 : (char)between(random, 0xF5, 0xF7);
        piece += (char)between(random, 0x90, 0xBF);
        piece += (char)between(random, 0x80, 0xBF);
        piece += (char)between(random, 0x80, 0xBF);
        break;
    case 4: // bytes that never occur
        piece += (char)between(random, 0xF8, 0xFF);
        break;
    case 5: { // a multi-byte character cut short
        std::string whole;
        do whole = randomCharacter(random);
        while (whole.size() < 2);
        piece = whole.substr(0, between(random, 1, (unsigned)whole.size() - 1));
        break;
    }
    case 6: { // a continuation replaced by an ASCII byte
        std::string whole;
        do whole = randomCharacter(random);
        while (whole.size() < 2);
        whole[between(random, 1, (unsigned)whole.size() - 1)] = (char)between(random, 0x01, 0x7F);
        piece = whole;
        break;
    }
    default: // any byte but zero
        piece += (char)between(random, 1, 0xFF);
        break;
    }
    return piece;
}

// Bytes at and around every range edge of the well-formed forms.
const unsigned char EDGES[] = {0x01, 0x41, 0x7F, 0x80, 0x81, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0,
                               0xC1, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};

TEST(DecodeDifferential, EveryStringOfOneOrTwoBytes) {
    Tally tally;
    for (unsigned a = 1; a < 256; a++) {
        compare(std::string(1, (char)a), &tally);
        for (unsigned b = 1; b < 256; b++) compare(std::string{(char)a, (char)b}, &tally);
    }
    EXPECT_EQ(0u, tally.mismatches) << tally.examples;
}

TEST(DecodeDifferential, EdgeBytesInThreeAndFourBytePositions) {
    Tally tally;
    for (unsigned lead = 1; lead < 256; lead++)
        for (unsigned char b : EDGES)
            for (unsigned char c : EDGES) compare(std::string{(char)lead, (char)b, (char)c}, &tally);
    const unsigned char LEADS4[] = {0x7F, 0xC2, 0xE0, 0xED, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF7, 0xF8};
    for (unsigned char lead : LEADS4)
        for (unsigned char b : EDGES)
            for (unsigned char c : EDGES)
                for (unsigned char d : EDGES) compare(std::string{(char)lead, (char)b, (char)c, (char)d}, &tally);
    EXPECT_EQ(0u, tally.mismatches) << tally.examples;
}

TEST(DecodeDifferential, RandomStrings) {
    Random random = {20240611};
    Tally tally;
    for (int i = 0; i < 120000; i++) {
        std::string bytes;
        unsigned kind = below(&random, 4);
        if (kind == 0) { // raw random bytes
            unsigned length = between(&random, 1, 12);
            for (unsigned j = 0; j < length; j++) bytes += (char)between(&random, 1, 0xFF);
        } else { // characters, with faults in every second string
            unsigned length = below(&random, 25);
            for (unsigned j = 0; j < length; j++) bytes += randomCharacter(&random);
            if (kind == 1) {
                unsigned faults = between(&random, 1, 2);
                for (unsigned f = 0; f < faults; f++)
                    bytes.insert(below(&random, (unsigned)bytes.size() + 1), randomFault(&random));
            }
        }
        compare(bytes, &tally);
    }
    EXPECT_EQ(0u, tally.mismatches) << tally.examples;
    // Both outcomes must be well represented, or the comparison says little.
    EXPECT_GT(tally.accepted, tally.cases / 4);
    EXPECT_LT(tally.accepted, tally.cases * 3 / 4);
}

// Characters of random widths until the text needs exactly `units` UTF-16 units without its terminator.
std::string mixedText(Random *random, size_t units) {
    static const char *WIDTHS[] = {"A", "\xC3\xA7", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
    static const size_t UNITS[] = {1, 1, 1, 2};
    std::string bytes;
    size_t used = 0;
    while (used < units) {
        unsigned pick = below(random, 4);
        if (used + UNITS[pick] > units) pick = 0;
        bytes += WIDTHS[pick];
        used += UNITS[pick];
    }
    return bytes;
}

std::string repeat(const char *piece, size_t times) {
    std::string bytes;
    for (size_t i = 0; i < times; i++) bytes += piece;
    return bytes;
}

TEST(DecodeDifferential, TextsAtTheUnitLimit) {
    Random random = {32768};
    std::string longMixed = mixedText(&random, 32767);
    std::string cutMixed = longMixed;
    cutMixed.insert(cutMixed.size() / 2, "\xF0\x9F\x98"); // a four-byte character without its last byte
    struct LongCase {
        const char *name;
        std::string bytes;
        bool accepted;
    } cases[] = {
        {"32767 ASCII", std::string(32767, 'a'), true},
        {"32768 ASCII", std::string(32768, 'a'), false},
        {"32767 three-byte", repeat("\xE2\x82\xAC", 32767), true},
        {"32768 three-byte", repeat("\xE2\x82\xAC", 32768), false},
        {"16383 pairs and one ASCII", repeat("\xF0\x9F\x98\x80", 16383) + "a", true},
        {"16383 pairs and two ASCII", repeat("\xF0\x9F\x98\x80", 16383) + "ab", false},
        {"16384 pairs", repeat("\xF0\x9F\x98\x80", 16384), false},
        {"mixed, 32767 units", longMixed, true},
        {"mixed, 32768 units", mixedText(&random, 32768), false},
        {"mixed, cut character inside", cutMixed, false},
        {"overlong at the end", std::string(32000, 'a') + "\xC0\x80", false},
        {"surrogate at the start", "\xED\xA0\x80" + std::string(32000, 'a'), false},
        {"far over the limit", std::string(100000, 'a'), false},
    };
    Tally tally;
    for (const LongCase &c : cases) {
        wchar_t *got = decode(c.bytes.c_str());
        EXPECT_EQ(c.accepted, got != NULL) << c.name;
        free(got);
        EXPECT_EQ(c.accepted, compare(c.bytes, &tally)) << c.name << " (reference)";
    }
    EXPECT_EQ(0u, tally.mismatches) << tally.examples;
}

} // namespace
