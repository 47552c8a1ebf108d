// The address text parsers: kiv_inet_pton4 and kiv_inet_pton6 on exactly the
// input's characters, and kiv_inet_pton on it as a C string. They take what
// the platform's parser takes, to the same address, and beyond it only
// leading zeros in dotted decimal parts: whatever they take, the platform
// takes once those zeros are dropped.

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "FuzzCommon.h"
#include "io/KivAddr.h"

namespace {
// The text with leading zeros dropped from the decimal parts of its dotted
// tail (the part after the last colon, or all of it).
std::string DropDottedZeros(const std::string& s) {
    const size_t colon = s.rfind(':');
    const size_t start = colon == std::string::npos ? 0 : colon + 1;
    if (s.find('.', start) == std::string::npos)
        return s;
    std::string out = s.substr(0, start);
    size_t i = start;
    while (i <= s.size()) {
        size_t dot = s.find('.', i);
        if (dot == std::string::npos)
            dot = s.size();
        std::string part = s.substr(i, dot - i);
        while (part.size() > 1 && part[0] == '0')
            part.erase(0, 1);
        out += part;
        if (dot < s.size())
            out += '.';
        i = dot + 1;
    }
    return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kivfuzz::QuietLogs();
    if (size > 256)
        return 0;
    const char* text = reinterpret_cast<const char*>(data);
    // Exactly size characters: a read past them is caught.
    uint8_t v4[4];
    uint8_t v6[16];
    const int r4 = kiv_inet_pton4(text, size, v4);
    const int r6 = kiv_inet_pton6(text, size, v6);
    KIV_FUZZ_CHECK(r4 == 0 || r4 == 1);
    KIV_FUZZ_CHECK(r6 == 0 || r6 == 1);

    const std::string s(text, size);
    if (s.find('\0') != std::string::npos)
        return 0;
    uint8_t sys4[4], sys6[16], k4[4], k6[16];
    const int s4 = inet_pton(AF_INET, s.c_str(), sys4);
    const int s6 = inet_pton(AF_INET6, s.c_str(), sys6);
    const int t4 = kiv_inet_pton(AF_INET, s.c_str(), k4);
    const int t6 = kiv_inet_pton(AF_INET6, s.c_str(), k6);
    KIV_FUZZ_CHECK(kiv_inet_pton(AF_UNIX, s.c_str(), k4) == -1);
    // Beyond the platform only leading zeros of dotted parts.
    const std::string plain = DropDottedZeros(s);
    uint8_t p4[4], p6[16];
    if (t4 == 1) {
        KIV_FUZZ_CHECK(inet_pton(AF_INET, plain.c_str(), p4) == 1);
        KIV_FUZZ_CHECK(memcmp(p4, k4, 4) == 0);
    }
    if (t6 == 1) {
        KIV_FUZZ_CHECK(inet_pton(AF_INET6, plain.c_str(), p6) == 1);
        KIV_FUZZ_CHECK(memcmp(p6, k6, 16) == 0);
    }
    if (s4 == 1) {
        KIV_FUZZ_CHECK(r4 == 1 && memcmp(v4, sys4, 4) == 0);
        KIV_FUZZ_CHECK(t4 == 1 && memcmp(k4, sys4, 4) == 0);
    } else {
        KIV_FUZZ_CHECK(t4 == r4);
        if (t4)
            KIV_FUZZ_CHECK(memcmp(k4, v4, 4) == 0);
    }
    if (s6 == 1) {
        KIV_FUZZ_CHECK(r6 == 1 && memcmp(v6, sys6, 16) == 0);
        KIV_FUZZ_CHECK(t6 == 1 && memcmp(k6, sys6, 16) == 0);
    } else {
        KIV_FUZZ_CHECK(t6 == r6);
        if (t6)
            KIV_FUZZ_CHECK(memcmp(k6, v6, 16) == 0);
    }
    return 0;
}
