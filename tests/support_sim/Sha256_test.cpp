/*
 * Compares the hash with published digests and checks that the way input is split into updates
 * does not matter. One-shot results come from Of; streamed ones come from repeated Update calls
 * followed by Final.
 */
#include "support/Sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {
TEST(Sha256, StandardVectors) {
    struct Case {
        std::string msg;
        const char* hex;
    };
    // Padding adds one marker byte and an 8-byte length. 55 + 9 = 64 still fits one block, 56
    // spills into a second, and 64 fills a block and needs another for padding alone.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        // 55, 56 and 64 bytes: the padding edges.
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Sha256::Of(c.msg.data(), c.msg.size()).Hex(), c.hex) << c.msg.size() << " bytes";
}

TEST(Sha256, OneMillionAInUnevenPieces) {
    const std::vector<char> a(1000000, 'a');
    Sha256 h;
    size_t done = 0;
    for (size_t step = 1; done < a.size(); step = step * 3 % 1021 + 1) {
        const size_t n = std::min(step, a.size() - done);
        h.Update(a.data() + done, n);
        done += n;
    }
    // Read before Final, because Final starts the object over.
    EXPECT_EQ(h.BytesHashed(), 1000000u);
    EXPECT_EQ(h.Final().Hex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, EverySplitMatchesOneShot) {
    std::vector<uint8_t> msg(200);
    // 37 is odd, so all 200 byte values differ and a swapped or misplaced byte changes the digest.
    for (size_t i = 0; i < msg.size(); ++i)
        msg[i] = static_cast<uint8_t>(i * 37 + 1);
    const Sha256::Digest whole = Sha256::Of(msg.data(), msg.size());
    Sha256 h;
    // Cuts at 0 and 200 make one of the two updates empty, which must change nothing.
    for (size_t cut = 0; cut <= msg.size(); ++cut) {
        h.Update(msg.data(), cut);
        h.Update(msg.data() + cut, msg.size() - cut);
        ASSERT_EQ(h.Final(), whole) << "cut at " << cut;  // Final starts the object over
    }
    EXPECT_NE(Sha256::Of(msg.data(), msg.size() - 1), whole);
}
}  // namespace
