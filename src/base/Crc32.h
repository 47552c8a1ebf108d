#pragma once
// Standard CRC-32 (ISO-HDLC / IEEE 802.3: reflected polynomial 0xEDB88320,
// initial value and final xor 0xFFFFFFFF). File transfer runs it over whole
// files, so it is table-driven, 16 bytes per step.

#include <cstdint>

// CRC-32 of one block; 0 for a length of 0 or less.
uint32_t KivCrc32(const void* data, int32_t n);

// Continues a CRC so that KivCrc32Update(KivCrc32(a), b) is the CRC of a
// followed by b, and KivCrc32Update(0, a) == KivCrc32(a). A length of 0 or
// less (or null data) leaves the value unchanged.
uint32_t KivCrc32Update(uint32_t crc, const void* data, int32_t n);
