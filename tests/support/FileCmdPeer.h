#pragma once
// File commands built by hand and queued on a stream's internal-command
// path, as a peer of any make could send them.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "file/FileCmd.h"
#include "stream/InterCmd.h"
#include "stream/KivTcp.h"

namespace kivtest {

using CmdBytes = std::vector<unsigned char>;

// Head (main kind 1, the code, 0, big-endian length and sequence) and payload.
inline CmdBytes FileCmd(int code, const CmdBytes& payload, uint32_t seq) {
    CmdBytes c(kInterCmdHeadSize + payload.size(), 0);
    c[0] = kInterCmdMainFile;
    c[1] = static_cast<unsigned char>(code);
    KivStoreBe32(&c[kInterCmdLengthOff], static_cast<uint32_t>(c.size()));
    KivStoreBe32(&c[kInterCmdSeqOff], seq);
    if (!payload.empty())
        memcpy(&c[kInterCmdHeadSize], payload.data(), payload.size());
    return c;
}

// Queues the command with the stream's next file-command sequence, so the
// receiver's de-duplication runs it.
inline void SendCmd(CKivTcp* t, int code, const CmdBytes& payload) {
    const CmdBytes c = FileCmd(code, payload, t->NextFileCmdSeq());
    t->SendInternalKivCmd(0, c.data(), static_cast<int>(c.size()));
}

inline CmdBytes OfferPayload(uint64_t length, const std::string& name, uint64_t mtimeMs = 0) {
    FileInfo fi;
    memset(&fi, 0, sizeof fi);
    fi.length = length;
    memcpy(fi.name, name.data(), std::min<size_t>(name.size(), sizeof fi.name));
    fi.mtimeMs = mtimeMs;
    CmdBytes p(sizeof fi);
    memcpy(p.data(), &fi, sizeof fi);
    return p;
}

inline CmdBytes CrcPayload(uint64_t start, uint64_t len, uint32_t crc) {
    CmdBytes p(kFileCrcReportSize);
    memcpy(&p[0], &start, 8);
    memcpy(&p[8], &len, 8);
    memcpy(&p[16], &crc, 4);
    return p;
}

}  // namespace kivtest
