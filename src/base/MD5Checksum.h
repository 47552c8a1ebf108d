#pragma once
// MD5 of RFC 1321. The digest travels as 32 lower-case hex characters.

#include <cstdint>
#include <string>

class CMD5Checksum {
public:
    static constexpr int kDigestBytes = 16;
    static constexpr int kDigestChars = 32;
    static constexpr int kBlockBytes = 64;

    CMD5Checksum();
    virtual ~CMD5Checksum() = default;

    void Update(const uint8_t* data, uint32_t n);
    // Completes the message and returns the digest text; the state is then
    // spent (construct a new object for a new message).
    std::string Final();

    // Digest text of one block.
    static std::string GetMD5(const void* data, uint32_t n);
    // Digest text of a file's content; empty when it cannot be opened.
    static std::string GetMD5(const char* path);

protected:
    void Transform(const uint8_t block[kBlockBytes]);

private:
    uint8_t m_buffer[kBlockBytes];
    uint32_t m_count[2];  // message length in bits: low, high
    uint32_t m_md5[4];    // chaining words A, B, C, D
};
