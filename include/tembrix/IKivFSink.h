#pragma once
// File transfer callbacks and the records they carry. A direction argument
// is 1 for the sending side and 0 for the receiving side. Callbacks run on
// the thread that detects the event (the stream's algorithm thread, the
// engine's file worker, or a "PopAlarm" thread for offers on a stream with
// EnableThreadPopAlert), so one stream's callbacks may come from several
// threads.
//
// Offers are taken only on a stream with a save directory (SetSaveFileDir;
// "." for the working directory) unless the application's own OnFileOffer
// decides otherwise; without a sink, or with the default OnFileOffer, an
// offer on a stream without one is declined before anything is touched.

#include <cstddef>
#include <cstdint>

#include "tembrix/KivDefs.h"

class IKivTcp;

#pragma pack(push, 1)
// The offer record as it travels (host byte order).
struct FileInfo {
    uint64_t length;
    char name[260];  // NUL-terminated; a relative path inside a directory transfer
    uint8_t head[8];
    uint8_t middle[64];  // from offset length / 2
    uint8_t tail[8];
    uint64_t mtimeMs;  // whole seconds * 1000
};
#pragma pack(pop)
static_assert(sizeof(FileInfo) == 356, "FileInfo is 356 bytes");
static_assert(offsetof(FileInfo, name) == 8, "FileInfo layout");
static_assert(offsetof(FileInfo, head) == 268, "FileInfo layout");
static_assert(offsetof(FileInfo, middle) == 276, "FileInfo layout");
static_assert(offsetof(FileInfo, tail) == 340, "FileInfo layout");
static_assert(offsetof(FileInfo, mtimeMs) == 348, "FileInfo layout");

// What OnFileOffer decides on. Lives only during the callback.
struct FileOfferInfo {
    const FileInfo* offer;
    uint64_t localLength;  // the file at the target path, 0 if none
    uint64_t localMtimeMs;
    uint64_t resumePosition;  // end of a valid checkpoint, 0 if none
    uint64_t checkpointMtimeMs;
    // 0 no local file or an empty one, 1 a differing one, 2 the same length
    // (not 0) and the same three samples.
    int32_t compareState;
    // The offered name; another name here with decision 4 renames.
    char saveName[260];
    // Set by the default OnFileOffer body: the library then applies its own
    // rule (an offer on a stream without a save directory is declined).
    int32_t defaultBody;
};

// Offer decisions.
constexpr int32_t kKivOfferDecline = 0;
constexpr int32_t kKivOfferDeclineHard = -1;
constexpr int32_t kKivOfferNew = 1;
constexpr int32_t kKivOfferResume = 2;
constexpr int32_t kKivOfferSame = 3;
constexpr int32_t kKivOfferRename = 4;

// The default rule: 3 for the same file, else 2 for a resume position, else 1.
inline int32_t KivDefaultOfferDecision(const FileOfferInfo* info) {
    if (!info)
        return kKivOfferNew;
    if (info->compareState == 2)
        return kKivOfferSame;
    return info->resumePosition != 0 ? kKivOfferResume : kKivOfferNew;
}

// Codes of OnTransFileErro.
constexpr int32_t kKivFileErrCreate = 20;  // receiver: temporary file; sender: the receiver's report
constexpr int32_t kKivFileErrSource = 22;  // sender: source unreadable, short or changed
constexpr int32_t kKivFileErrWrite = 23;   // receiver: writing failed
constexpr int32_t kKivFileErrCommit = 24;  // receiver: the commit failed
constexpr int32_t kKivFileErrCrc = 25;     // receiver: session CRC mismatch

class IKivFSink {
public:
    virtual int32_t OnFileOffer(IKivTcp* /*tcp*/, FileOfferInfo* info) {
        if (info)
            info->defaultBody = 1;
        return KivDefaultOfferDecision(info);
    }
    virtual void OnSendRejected(IKivTcp* /*tcp*/, const char* /*path*/, int32_t /*reason*/) {}
    virtual void OnTransFileBegin(IKivTcp* /*tcp*/, const char* /*path*/, int32_t /*direction*/) {}
    virtual int64_t OnRemoteCancel(IKivTcp* /*tcp*/, int32_t /*direction*/) { return 0; }
    virtual void FileTransmitDone(IKivTcp* /*tcp*/, const char* /*path*/, int32_t /*direction*/) {}
    virtual void OnFileContinue(IKivTcp* /*tcp*/, uint64_t /*position*/, int32_t /*direction*/) {}
    virtual void OnFileReadByts(IKivTcp* /*tcp*/, uint64_t /*count*/) {}
    virtual void OnFileWriteByts(IKivTcp* /*tcp*/, uint64_t /*count*/) {}
    virtual void OnTransFileErro(IKivTcp* /*tcp*/, int32_t /*code*/) {}
    virtual void OnCancelAck(IKivTcp* /*tcp*/, int32_t /*direction*/) {}
    virtual void OnSendFileFailed(IKivTcp* /*tcp*/, const char* /*path*/) {}
    // 1 accepts: the save directory grows by the name.
    virtual int32_t OnTransDirBegin(IKivTcp* /*tcp*/, const char* /*name*/) { return 1; }
    virtual void OnTransDirDone(IKivTcp* /*tcp*/, const char* /*path*/) {}

protected:
    ~IKivFSink() = default;
};
