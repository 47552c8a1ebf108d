#pragma once
// File commands built by hand and queued on a stream's internal-command
// path, as a peer of any make could send them.

#include <algorithm>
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

// Queues all of data on the byte channel in chunks; the stream's blocking
// send waits for room on its own event.
inline bool SendAllBytes(IKivTcp* t, const unsigned char* data, size_t n, size_t chunk) {
    for (size_t off = 0; off < n;) {
        const int k = static_cast<int>(std::min(n - off, chunk));
        if (t->BlockSendBuff(1, data + off, k, 60000) <= 0)
            return false;
        off += static_cast<size_t>(k);
    }
    return true;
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
