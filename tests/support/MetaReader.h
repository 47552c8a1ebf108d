#pragma once
// Reads a resume meta file without the library: two 48-byte slots,
// little-endian fields, a bitwise CRC-32 of bytes 0..43 at 44.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kivtest {

inline uint32_t RefCrc32(const unsigned char* p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return c ^ 0xFFFFFFFFu;
}

inline uint32_t Le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t Le64(const unsigned char* p) { return Le32(p) | static_cast<uint64_t>(Le32(p + 4)) << 32; }
inline void PutLe32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void PutLe64(unsigned char* p, uint64_t v) {
    PutLe32(p, static_cast<uint32_t>(v));
    PutLe32(p + 4, static_cast<uint32_t>(v >> 32));
}

struct MetaSlot {
    bool present = false;  // 48 bytes there
    bool valid = false;    // magic bytes 4D 56 49 4B, version 1, own CRC
    uint32_t generation = 0;
    uint64_t total = 0, mtime = 0, endPos = 0;
    uint32_t tailLength = 0, tailCrc = 0;
};

inline MetaSlot ParseSlot(const unsigned char* p, size_t have) {
    MetaSlot s;
    if (have < 48)
        return s;
    s.present = true;
    const bool magic = p[0] == 0x4D && p[1] == 0x56 && p[2] == 0x49 && p[3] == 0x4B;
    s.valid = magic && Le32(p + 4) == 1 && RefCrc32(p, 44) == Le32(p + 44);
    s.generation = Le32(p + 8);
    s.total = Le64(p + 12);
    s.mtime = Le64(p + 20);
    s.endPos = Le64(p + 28);
    s.tailLength = Le32(p + 36);
    s.tailCrc = Le32(p + 40);
    return s;
}

inline std::vector<unsigned char> ReadAll(const std::string& path) {
    std::vector<unsigned char> out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return out;
    unsigned char buf[4096];
    size_t k;
    while ((k = fread(buf, 1, sizeof buf, f)) > 0)
        out.insert(out.end(), buf, buf + k);
    fclose(f);
    return out;
}

struct MetaFile {
    MetaSlot slot[2];
    // The valid slot with the higher generation (unsigned; slot 0 on a tie), -1 none.
    int Newest() const {
        if (slot[0].valid && slot[1].valid)
            return slot[1].generation > slot[0].generation ? 1 : 0;
        return slot[0].valid ? 0 : (slot[1].valid ? 1 : -1);
    }
};

inline MetaFile ReadMeta(const std::string& path) {
    const std::vector<unsigned char> b = ReadAll(path);
    MetaFile m;
    for (int i = 0; i < 2; ++i)
        if (b.size() >= static_cast<size_t>(48 * i))
            m.slot[i] = ParseSlot(b.data() + 48 * i, b.size() - 48 * i);
    return m;
}

// A slot image with its own CRC.
inline std::vector<unsigned char> MakeSlot(uint32_t gen, uint64_t total, uint64_t mtime, uint64_t endPos,
                                           uint32_t tailLen, uint32_t tailCrc) {
    std::vector<unsigned char> s(48, 0);
    PutLe32(&s[0], 0x4B49564D);
    PutLe32(&s[4], 1);
    PutLe32(&s[8], gen);
    PutLe64(&s[12], total);
    PutLe64(&s[20], mtime);
    PutLe64(&s[28], endPos);
    PutLe32(&s[36], tailLen);
    PutLe32(&s[40], tailCrc);
    PutLe32(&s[44], RefCrc32(s.data(), 44));
    return s;
}

}  // namespace kivtest
