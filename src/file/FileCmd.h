#pragma once
// File commands (main kind 1 of the internal command head) and the resume
// meta file's slot: codes, payload sizes, and readers that take (pointer,
// length) and refuse before they read. Payload fields are in host byte
// order (little-endian on the supported platform).

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tembrix/IKivFSink.h"

// Command codes.
constexpr int kFileCmdCreateFailed = 20;
constexpr int kFileCmdDirBegin = 49;
constexpr int kFileCmdOffer = 50;  // KIV_FILE_NEWFILE_ARRIVED
constexpr int kFileCmdAgree = 51;
constexpr int kFileCmdAgreeAt = 52;
constexpr int kFileCmdCancel = 53;
constexpr int kFileCmdStopped = 54;
constexpr int kFileCmdCommitted = 55;
constexpr int kFileCmdSameFile = 56;  // KIV_FILE_READ_HAVE_OLDSAMEFILE
constexpr int kFileCmdCancelAck = 57;
constexpr int kFileCmdStopAck = 58;
constexpr int kFileCmdDeclined = 60;
constexpr int kFileCmdCrcReport = 61;

// Payload sizes.
constexpr int kFileInfoSize = static_cast<int>(sizeof(FileInfo));
constexpr int kFileNameField = 260;
constexpr int kFileNameMax = kFileNameField - 1;
constexpr int kFileAgreeAtSize = 8;
constexpr int kFileDeclinedSize = 4;
constexpr int kFileCreateFailedSize = 1;
constexpr int kFileCrcReportSize = 20;
constexpr int kFileCrcStartOff = 0;
constexpr int kFileCrcLengthOff = 8;
constexpr int kFileCrcValueOff = 16;
// Samples of the offer record.
constexpr int kFileHeadSample = 8;
constexpr int kFileMiddleSample = 64;
constexpr int kFileTailSample = 8;

// Reasons of command 60 and command 20.
constexpr int32_t kDeclineByApp = 1;  // decision 0, and every refusal of the library
constexpr int32_t kDeclineHard = 2;   // decision -1
constexpr int32_t kDeclineBusy = 3;
constexpr uint8_t kCreateFailedNew = 1;
constexpr uint8_t kCreateFailedResume = 3;

inline bool KivFileCmdKnown(int code) {
    return code == kFileCmdCreateFailed || (code >= 49 && code <= 61 && code != 59);
}

inline uint64_t KivLoadLe64(const unsigned char* p) {
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return v;
}
inline uint32_t KivLoadLe32(const unsigned char* p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

// The offer record from a payload of n bytes: a shorter payload is taken as
// far as it goes (the modification time only when whole), a longer one is
// cut. The name is always terminated inside its field.
struct KivOfferRead {
    FileInfo info;
    bool hasMtime;
};
inline KivOfferRead KivReadOffer(const unsigned char* p, int n) {
    KivOfferRead r;
    memset(&r.info, 0, sizeof r.info);
    const int take = n < 0 ? 0 : (n > kFileInfoSize ? kFileInfoSize : n);
    if (p && take > 0)
        memcpy(&r.info, p, static_cast<size_t>(take));
    r.hasMtime = take == kFileInfoSize;
    if (!r.hasMtime)
        r.info.mtimeMs = 0;
    r.info.name[kFileNameMax] = 0;
    return r;
}

// The name field (offset 8) of a payload, terminated; empty when the
// payload does not reach it.
inline void KivReadOfferName(const unsigned char* p, int n, char out[kFileNameField]) {
    memset(out, 0, kFileNameField);
    const int avail = n - static_cast<int>(offsetof(FileInfo, name));
    if (!p || avail <= 0)
        return;
    memcpy(out, p + offsetof(FileInfo, name), static_cast<size_t>(avail < kFileNameMax ? avail : kFileNameMax));
}

// ---- resume meta file ----

constexpr uint32_t kMetaMagic = 0x4B49564D;  // bytes 4D 56 49 4B
constexpr uint32_t kMetaVersion = 1;
constexpr int kMetaSlotSize = 48;
constexpr int kMetaFileSize = 2 * kMetaSlotSize;
constexpr int kMetaCrcCovered = 44;

#pragma pack(push, 1)
struct KivFileMetaSlot {
    uint32_t magic;
    uint32_t version;
    uint32_t generation;
    uint64_t totalLength;
    uint64_t mtimeMs;
    uint64_t endPos;
    uint32_t tailLength;
    uint32_t tailCrc;
    uint32_t slotCrc;  // over bytes 0..43
};
#pragma pack(pop)
static_assert(sizeof(KivFileMetaSlot) == kMetaSlotSize, "meta slot is 48 bytes");
static_assert(offsetof(KivFileMetaSlot, generation) == 8, "meta slot layout");
static_assert(offsetof(KivFileMetaSlot, totalLength) == 12, "meta slot layout");
static_assert(offsetof(KivFileMetaSlot, mtimeMs) == 20, "meta slot layout");
static_assert(offsetof(KivFileMetaSlot, endPos) == 28, "meta slot layout");
static_assert(offsetof(KivFileMetaSlot, tailLength) == 36, "meta slot layout");
static_assert(offsetof(KivFileMetaSlot, tailCrc) == 40, "meta slot layout");
static_assert(offsetof(KivFileMetaSlot, slotCrc) == kMetaCrcCovered, "meta slot layout");

// Odd generations go to the second slot.
inline int KivMetaSlotOffset(uint32_t generation) { return (generation & 1u) ? kMetaSlotSize : 0; }
