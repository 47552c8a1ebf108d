#pragma once
// The resume meta file beside a temporary file: two 48-byte checkpoint
// slots, odd generations at offset 48. Opened relative to the receive's
// directory without following a link.

#include <cstdint>

#include "file/FileCmd.h"

// Fills magic, version and the slot's own CRC.
void KivMetaSeal(KivFileMetaSlot* slot);
// 1 when the 48 bytes hold a slot with magic, version and a matching CRC;
// *crcBad is set when magic and version match but the CRC does not.
int KivMetaSlotRead(const unsigned char* p, int n, KivFileMetaSlot* out, bool* crcBad);
// Writes the slot at its generation's offset; 1 when all 48 bytes went out.
int SaveMetaFile(int dirfd, const char* leaf, const char* shown, const KivFileMetaSlot& slot);
// The valid slot with the higher generation (unsigned; slot 0 on a tie); 1
// when one was found.
int LoadMetaFile(int dirfd, const char* leaf, KivFileMetaSlot* out);
// Removes a meta file; nothing for a null or empty name.
void DeleteMetaFile(int dirfd, const char* leaf);
