/*
 * Parses address texts with kiv_inet_pton and the two parsers that take a length, and compares the
 * bytes with literals or with the platform's inet_pton. KivAddrIPV4ToV6 and FillDesAddress then
 * fill structures whose bytes are inspected field by field. Many output buffers start with a
 * marker byte, so a refused text or a short block shows up as memory left alone. The
 * FillDesAddress tests also look at log lines, which reach g_lines through a callback in the
 * global configuration that the fixture installs before each test and removes after it.
 */
#include "io/KivAddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tembrix/KivGlobalCfg.h"

namespace {
// Capture receives nothing but the line, so the lines have to live at namespace scope. No lock is
// taken: logging must happen on the thread that reads them.
std::vector<std::string> g_lines;
// The text is copied into a std::string, so the pointer need only be valid during the call; it
// must not be null.
void Capture(const char* line) { g_lines.emplace_back(line); }

// Matches a substring, so text in front of the message does not matter. Needles that end in "\n"
// also pin the end: "port: 70000\n" does not match a line for port 700001.
bool AnyLineContains(const std::string& needle) {
    for (const auto& l : g_lines)
        if (l.find(needle) != std::string::npos)
            return true;
    return false;
}

// Expected bytes come from the platform's parser, not from the one under test. A bad literal is
// reported by EXPECT, since ASSERT cannot be used in a function that returns a value, and the
// result then stays all zeros.
std::vector<uint8_t> V6(const char* text) {
    std::vector<uint8_t> b(16);
    EXPECT_EQ(inet_pton(AF_INET6, text, b.data()), 1) << text;
    return b;
}

class LogCapture : public ::testing::Test {
protected:
    void SetUp() override {
        // Lines from the previous test go first, or a search could find a message this test never
        // caused.
        g_lines.clear();
        GetKivGlobalCfg()->logCallback = &Capture;
    }
    void TearDown() override { GetKivGlobalCfg()->logCallback = nullptr; }
};
}  // namespace

TEST(KivInetPton4, Table) {
    struct {
        const char* text;
        // The exact return value: 1 for an accepted text, 0 for a malformed one.
        int ok;
        uint8_t addr[4];
    } cases[] = {
        {"1.2.3.4", 1, {1, 2, 3, 4}},
        {"0.0.0.0", 1, {0, 0, 0, 0}},
        {"255.255.255.255", 1, {255, 255, 255, 255}},
        {"01.02.03.04", 1, {1, 2, 3, 4}},
        {"010.001.000.255", 1, {10, 1, 0, 255}},  // always decimal
        {"0000000001.2.3.4", 1, {1, 2, 3, 4}},
        {"1.2.3.4.", 0, {}},
        {"1.2.3", 0, {}},
        {"1.2.3.4.5", 0, {}},
        {"256.1.1.1", 0, {}},
        {"1.2.3.256", 0, {}},
        {"1..2.3", 0, {}},
        {".1.2.3", 0, {}},
        {"1.2.3.-4", 0, {}},
        {" 1.2.3.4", 0, {}},
        {"1.2.3.4 ", 0, {}},
        {"1.2.3.a", 0, {}},
        {"", 0, {}},
    };
    for (const auto& c : cases) {
        // No accepted row contains the byte 0xAA (170), so a byte the parser failed to write
        // cannot pass for a right one.
        uint8_t out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
        ASSERT_EQ(kiv_inet_pton(AF_INET, c.text, out), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(memcmp(out, c.addr, 4), 0) << c.text;
        } else {
            const uint8_t untouched[4] = {0xAA, 0xAA, 0xAA, 0xAA};
            EXPECT_EQ(memcmp(out, untouched, 4), 0) << c.text;
        }
    }
}

TEST(KivInetPton6, Table) {
    struct {
        const char* text;
        int ok;
        const char* same_as;  // canonical text of the expected address
    } cases[] = {
        {"::", 1, "::"},
        {"::1", 1, "::1"},
        {"1::", 1, "1::"},
        {"2001:0db8:0000:0000:0000:0000:0000:0001", 1, "2001:db8::1"},
        {"1:2:3:4:5:6:7:8", 1, "1:2:3:4:5:6:7:8"},
        {"1:2:3:4:5:6:7::", 1, "1:2:3:4:5:6:7:0"},  // "::" standing for one group
        {"::2:3:4:5:6:7:8", 1, "0:2:3:4:5:6:7:8"},
        {"64:ff9b::1.2.3.4", 1, "64:ff9b::102:304"},
        {"::ffff:01.02.03.04", 1, "::ffff:1.2.3.4"},  // leading zeros in dotted parts stay accepted
        {"::ffff:0000000001.2.3.4", 1, "::ffff:1.2.3.4"},
        {"1:2:3:4:5:6:1.2.3.4", 1, "1:2:3:4:5:6:102:304"},
        {"00001::", 0, nullptr},  // a group has at most four digits
        {"0000000000ABCD::1", 0, nullptr},
        {"1:2:3:4:5:6:7:8:", 0, nullptr},  // trailing colon
        {"1::2:", 0, nullptr},
        {"::1:", 0, nullptr},
        {"1:", 0, nullptr},
        {"1:2:3:4::5:6:7:8", 0, nullptr},  // "::" among eight groups stands for none
        {"::1:2:3:4:5:6:7:8", 0, nullptr},
        {"1:2:3:4:5:6:7:8::", 0, nullptr},
        {"::1:2:3:4:5:6:1.2.3.4", 0, nullptr},
        {":1::", 0, nullptr},
        {":", 0, nullptr},
        {":::", 0, nullptr},
        {"1::2::3", 0, nullptr},
        {"12345::", 0, nullptr},  // group above 0xFFFF
        {"1:2:3:4:5:6:7:8:9", 0, nullptr},
        {"1:2:3:4:5:6:7", 0, nullptr},
        {"1:2:3:4:5:6:7:1.2.3.4", 0, nullptr},  // no room for the dotted tail
        {"::1.2.3", 0, nullptr},
        {"::1.2.3.4.5", 0, nullptr},
        {"::a.2.3.4", 0, nullptr},
        {"g::", 0, nullptr},
        {"1.2.3.4", 0, nullptr},
        {"", 0, nullptr},
        {"1: :2", 0, nullptr},
    };
    for (const auto& c : cases) {
        uint8_t out[16];
        memset(out, 0xAA, sizeof out);
        ASSERT_EQ(kiv_inet_pton(AF_INET6, c.text, out), c.ok) << c.text;
        if (c.ok) {
            std::vector<uint8_t> want = V6(c.same_as);
            EXPECT_EQ(memcmp(out, want.data(), 16), 0) << c.text;
        } else {
            // "1:2:3:4:5:6:7" turns out too short only after seven good groups, so 14 bytes
            // written early would be caught here.
            for (uint8_t b : out)
                ASSERT_EQ(b, 0xAA) << c.text;
        }
    }
}

// No text here has a leading zero in a dotted part, a form on which the two parsers need not
// agree.
TEST(KivInetPton, OwnParsersAgreeWithThePlatformOnStandardForms) {
    const char* v4[] = {"1.2.3.4", "0.0.0.0", "192.168.100.200", "255.255.255.255"};
    for (const char* t : v4) {
        uint8_t mine[4], sys[4];
        ASSERT_EQ(kiv_inet_pton4(t, strlen(t), mine), 1) << t;
        ASSERT_EQ(inet_pton(AF_INET, t, sys), 1) << t;
        EXPECT_EQ(memcmp(mine, sys, 4), 0) << t;
    }
    const char* v6[] = {"::",
                        "::1",
                        "fe80::1:2",
                        "2001:db8:85a3::8a2e:370:7334",
                        "::ffff:192.0.2.1",
                        "1:0:0:0:0:0:0:8",
                        "ABCD:EF01:2345:6789:abcd:ef01:2345:6789"};
    for (const char* t : v6) {
        uint8_t mine[16], sys[16];
        ASSERT_EQ(kiv_inet_pton6(t, strlen(t), mine), 1) << t;
        ASSERT_EQ(inet_pton(AF_INET6, t, sys), 1) << t;
        EXPECT_EQ(memcmp(mine, sys, 16), 0) << t;
    }
}

// The own IPv6 parser takes and refuses exactly what the platform's does,
// except for the leading zeros it allows in a dotted tail.
TEST(KivInetPton6, AgreesWithThePlatform) {
    // The rows carry no expected result. The "refused" mark only helps the reader; the verdict
    // comes from the platform's parser at run time.
    const char* texts[] = {
        "::",
        "::1",
        "1::",
        "1::2",
        "fe80::1:2",
        "0:0:0:0:0:0:0:0",
        "1:2:3:4:5:6:7:8",
        "1:2:3:4:5:6:7::",
        "::2:3:4:5:6:7:8",
        "1:2:3::6:7:8",
        "ffff:FFFF::",
        "::ffff:192.0.2.1",
        "1:2:3:4:5:6:1.2.3.4",
        // refused
        "1:2:3:4:5:6:7:8:",
        "1::2:",
        "::1:",
        "1:",
        ":",
        ":::",
        ":1::",
        "1:::2",
        "1::2::3",
        "1:2:3:4::5:6:7:8",
        "::1:2:3:4:5:6:7:8",
        "1:2:3:4:5:6:7:8::",
        "1:2:3:4:5:6:7:8:9",
        "1:2:3:4:5:6:7",
        "00001::",
        "0ffff::",
        "::00000",
        "12345::",
        "abcde::1",
        "1:2:3:4:5:6:7:1.2.3.4",
        "::1.2.3",
        "::1.2.3.4:5",
        "::1.2.3.4.",
        "g::",
        "1: :2",
        "",
    };
    for (const char* t : texts) {
        uint8_t mine[16], sys[16];
        memset(mine, 0xAA, sizeof mine);
        const int want = inet_pton(AF_INET6, t, sys);
        ASSERT_EQ(kiv_inet_pton6(t, strlen(t), mine), want) << t;
        // inet_pton fills sys only on success, so for a refused text there is nothing to compare.
        if (want == 1) {
            EXPECT_EQ(memcmp(mine, sys, 16), 0) << t;
        }
    }
}

TEST(KivInetPton, ParsersReadOnlyTheGivenLength) {
    // The text continues past len; only the first len characters count.
    const char text[] = "1.2.3.45";
    uint8_t out[4];
    ASSERT_EQ(kiv_inet_pton4(text, 7, out), 1);
    EXPECT_EQ(out[3], 4);
    uint8_t out6[16];
    // Three characters give "::1". Reading on would also succeed, but with 1 and 2 in the last two
    // groups, which the byte comparison tells apart.
    ASSERT_EQ(kiv_inet_pton6("::1:2", 3, out6), 1);
    EXPECT_EQ(memcmp(out6, V6("::1").data(), 16), 0);
}

TEST(KivInetPton, OtherFamilyAndNullInput) {
    uint8_t out[16];
    // 3 is neither AF_INET nor AF_INET6. An unsupported family gives -1, while a null text or null
    // output gives 0, like a malformed address.
    EXPECT_EQ(kiv_inet_pton(3, "1.2.3.4", out), -1);
    EXPECT_EQ(kiv_inet_pton(AF_INET, nullptr, out), 0);
    EXPECT_EQ(kiv_inet_pton(AF_INET6, "::1", nullptr), 0);
}

TEST(KivAddrIPV4ToV6, Nat64MappingAndIPv6Copy) {
    struct sockaddr_in v4;
    memset(&v4, 0, sizeof v4);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(80);
    inet_pton(AF_INET, "192.0.2.1", &v4.sin_addr);
    struct sockaddr_in6 out;
    // With this fill, the flow label and scope can read as zero below only if the conversion
    // writes them.
    memset(&out, 0x5A, sizeof out);
    KivAddrIPV4ToV6(reinterpret_cast<struct sockaddr*>(&v4), &out);
    EXPECT_EQ(out.sin6_family, AF_INET6);
    EXPECT_EQ(ntohs(out.sin6_port), 80);
    EXPECT_EQ(out.sin6_flowinfo, 0u);
    EXPECT_EQ(out.sin6_scope_id, 0u);
    EXPECT_EQ(memcmp(out.sin6_addr.s6_addr, V6("64:ff9b::c000:201").data(), 16), 0);

    struct sockaddr_in6 in6;
    memset(&in6, 0, sizeof in6);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(9);
    in6.sin6_flowinfo = 0x1234;
    in6.sin6_scope_id = 3;
    inet_pton(AF_INET6, "2001:db8::7", &in6.sin6_addr);
    struct sockaddr_in6 copy;
    KivAddrIPV4ToV6(reinterpret_cast<struct sockaddr*>(&in6), &copy);
    // The whole structure is compared, which works because in6 was zeroed before its fields were
    // set. The nonzero flow label and scope must survive here, whereas the IPv4 path clears both.
    EXPECT_EQ(memcmp(&copy, &in6, sizeof in6), 0);
}

using FillDesAddressTest = LogCapture;

TEST_F(FillDesAddressTest, IPv4HostFromIPv6SocketGetsNat64Address) {
    uint8_t block[kKivAddrBlockSize];
    int32_t kind = -1;
    FillDesAddress(1, "127.0.0.1", 5000, reinterpret_cast<struct sockaddr*>(block), sizeof block, &kind);
    const struct sockaddr_in6* a = reinterpret_cast<const struct sockaddr_in6*>(block);
    // The kind tells the family of the host, not of the address written: it says V4 although the
    // block holds an AF_INET6 address.
    EXPECT_EQ(kind, kKivResolveV4);
    EXPECT_EQ(a->sin6_family, AF_INET6);
    EXPECT_EQ(ntohs(a->sin6_port), 5000);
    EXPECT_EQ(memcmp(a->sin6_addr.s6_addr, V6("64:ff9b::7f00:1").data(), 16), 0);
    EXPECT_TRUE(AnyLineContains("self IP is IPv6\n"));
    EXPECT_TRUE(AnyLineContains("Host IP is IPv4\n"));
}

TEST_F(FillDesAddressTest, IPv4HostFromIPv4Socket) {
    uint8_t block[kKivAddrBlockSize];
    memset(block, 0xEE, sizeof block);
    int32_t kind = -1;
    FillDesAddress(0, "127.0.0.1", 53, reinterpret_cast<struct sockaddr*>(block), sizeof block, &kind);
    const struct sockaddr_in* a = reinterpret_cast<const struct sockaddr_in*>(block);
    EXPECT_EQ(kind, kKivResolveV4);
    EXPECT_EQ(a->sin_family, AF_INET);
    EXPECT_EQ(ntohs(a->sin_port), 53);
    EXPECT_EQ(a->sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    // Starts behind the IPv4 structure; the 0xEE fill means zeros found here were written by the
    // call.
    for (size_t i = sizeof(struct sockaddr_in); i < sizeof block; ++i)
        ASSERT_EQ(block[i], 0) << "spare byte " << i;  // the whole block is zeroed first
}

TEST_F(FillDesAddressTest, IPv6HostFromIPv6Socket) {
    uint8_t block[kKivAddrBlockSize];
    int32_t kind = -1;
    FillDesAddress(1, "::1", 7000, reinterpret_cast<struct sockaddr*>(block), sizeof block, &kind);
    const struct sockaddr_in6* a = reinterpret_cast<const struct sockaddr_in6*>(block);
    EXPECT_EQ(kind, kKivResolveV6);
    EXPECT_EQ(a->sin6_family, AF_INET6);
    EXPECT_EQ(ntohs(a->sin6_port), 7000);
    // An IPv6 host keeps its own address, without the NAT64 prefix.
    EXPECT_EQ(memcmp(a->sin6_addr.s6_addr, V6("::1").data(), 16), 0);
}

TEST_F(FillDesAddressTest, InvalidPortLogsAndBecomesZero) {
    // The port is passed as 64 bits, so bad values arrive whole. Cut to 16 bits, 70000 would look
    // like the valid port 4464, and -1 like 65535.
    for (int64_t port : {int64_t(70000), int64_t(-1)}) {
        g_lines.clear();
        uint8_t block[kKivAddrBlockSize];
        int32_t kind = -1;
        FillDesAddress(0, "127.0.0.1", port, reinterpret_cast<struct sockaddr*>(block), sizeof block, &kind);
        // A bad port does not fail the call: the host is still resolved and only the port is
        // replaced.
        EXPECT_EQ(kind, kKivResolveV4);
        EXPECT_EQ(reinterpret_cast<struct sockaddr_in*>(block)->sin_port, 0);
        EXPECT_TRUE(AnyLineContains("FillDesAddress invalid port: " + std::to_string(port) + "\n")) << port;
    }
}

TEST_F(FillDesAddressTest, ShortBlockIsNeverOverrun) {
    // A 16-byte block takes an IPv4 result but refuses an IPv6 one.
    uint8_t mem[kKivAddrBlockSize + 8];
    memset(mem, 0xEE, sizeof mem);
    int32_t kind = -1;
    FillDesAddress(1, "::1", 7000, reinterpret_cast<struct sockaddr*>(mem), 16, &kind);
    EXPECT_EQ(kind, kKivResolveNone);
    // The refusal still leaves AF_INET in the family field, although an IPv6 socket was named.
    EXPECT_EQ(reinterpret_cast<struct sockaddr_in*>(mem)->sin_family, AF_INET);
    for (size_t i = 16; i < sizeof mem; ++i)
        ASSERT_EQ(mem[i], 0xEE) << i;

    memset(mem, 0xEE, sizeof mem);
    // Eight bytes cannot hold even a sockaddr_in, so the IPv4 result is refused as well.
    FillDesAddress(0, "127.0.0.1", 1, reinterpret_cast<struct sockaddr*>(mem), 8, &kind);
    EXPECT_EQ(kind, kKivResolveNone);
    for (size_t i = 8; i < sizeof mem; ++i)
        ASSERT_EQ(mem[i], 0xEE) << i;
}
