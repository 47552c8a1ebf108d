#include "base/KivHash.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(HashBits, KnownValues) {
    const uint8_t a = 0x41;
    EXPECT_EQ(HashBits(&a, 1), 0x61u);
    EXPECT_EQ(HashBits("abc", 3), 0x823u);
    EXPECT_EQ(HashBits("abc", 0), 0u);
    // A length of 0 or less is returned as is; nothing is read.
    EXPECT_EQ(HashBits(nullptr, -5), static_cast<uint32_t>(-5));
    // Long enough for the rotation to wrap many times.
    uint8_t seq[100];
    for (int i = 0; i < 100; ++i)
        seq[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(HashBits(seq, 100), 0x2B9A5A37u);
}

TEST(Fmix32, MurmurFinaliser) {
    struct {
        uint32_t in, out;
    } cases[] = {
        {0u, 0u}, {1u, 0x514E28B7u}, {2u, 0x30F4C306u}, {0xDEADBEEFu, 0x0DE5C6A9u}, {0xFFFFFFFFu, 0x81F16F39u},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KivFmix32(c.in), c.out) << std::hex << c.in;
}

TEST(Fnv1a32, StandardVectors) {
    struct {
        const char* text;
        uint32_t h;
    } cases[] = {
        {"", 0x811C9DC5u},
        {"a", 0xE40C292Cu},
        {"foobar", 0xBF9CF968u},
        {"__master_kiv_socket__", 0x0D0AD662u},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KivFnv1a32(c.text, strlen(c.text)), c.h) << c.text;
}
