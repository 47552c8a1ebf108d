// One end of a file transfer in its own process, for tests that kill it.
//   file_peer recv <save dir> [fsize-limit-bytes]   prints "port=<n>", then
//                                                    its file events
//   file_peer send <file> <port>                    connects to 127.0.0.1,
//                                                    sends the file, prints events
// Every event is one line "ev <text>" on standard output, flushed at once.

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "tembrix/IKivFSink.h"
#include "tembrix/IKivTcp.h"
#include "tembrix/IKivTcpSink.h"
#include "tembrix/ITembrix.h"

namespace {

void Say(const std::string& s) {
    printf("ev %s\n", s.c_str());
    fflush(stdout);
}

class PeerFSink : public IKivFSink {
public:
    int32_t OnFileOffer(IKivTcp* t, FileOfferInfo* info) override {
        const int32_t d = IKivFSink::OnFileOffer(t, info);
        Say("offer " + std::to_string(d) + " " + std::to_string(info->resumePosition));
        return d;
    }
    void OnSendRejected(IKivTcp*, const char*, int32_t r) override { Say("rejected " + std::to_string(r)); }
    void OnTransFileBegin(IKivTcp*, const char* p, int32_t d) override { Say("begin " + std::to_string(d) + " " + p); }
    int64_t OnRemoteCancel(IKivTcp*, int32_t d) override {
        Say("remotecancel " + std::to_string(d));
        return 0;
    }
    void FileTransmitDone(IKivTcp*, const char* p, int32_t d) override { Say("done " + std::to_string(d) + " " + p); }
    void OnFileContinue(IKivTcp*, uint64_t pos, int32_t d) override {
        Say("continue " + std::to_string(d) + " " + std::to_string(pos));
    }
    void OnFileReadByts(IKivTcp*, uint64_t n) override {
        const uint64_t before = read.fetch_add(n);
        // A line every 4 MiB is enough to follow the receive.
        if ((before >> 22) != ((before + n) >> 22))
            Say("read " + std::to_string(before + n));
    }
    void OnTransFileErro(IKivTcp*, int32_t c) override { Say("error " + std::to_string(c)); }
    void OnCancelAck(IKivTcp*, int32_t d) override { Say("cancelack " + std::to_string(d)); }
    std::atomic<uint64_t> read{0};
};

class PeerSink : public IKivTcpSink {
public:
    PeerFSink fsink;
    std::string saveDir;
    std::atomic<IKivTcp*> stream{nullptr};
    void OnStreamConnect(IKivTcp* t, int code) override {
        Say("connect " + std::to_string(code));
        stream.store(t);
    }
    void OnFileStreamConnect(IKivTcp* t, int) override {
        t->SetFSink(&fsink);
        if (!saveDir.empty())
            t->SetSaveFileDir(saveDir.c_str());
    }
    void OnStreamBroken(IKivTcp*) override { Say("broken"); }
};

uint16_t PortOf(const sockaddr* a) {
    if (!a)
        return 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(a) + 2;
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    const std::string role = argv[1];
    PeerSink sink;
    // Set before the engine's threads exist, which read it.
    if (role == "recv")
        sink.saveDir = argv[2];
    ITembrix* e = CreateTembrix();
    e->SetSink(&sink);
    if (e->Create("127.0.0.1", 0) != 1)
        return 3;
    if (role == "recv") {
        if (argc > 3) {
            // Writes past the limit fail with EFBIG instead of a signal.
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit r;
            r.rlim_cur = r.rlim_max = strtoull(argv[3], nullptr, 10);
            setrlimit(RLIMIT_FSIZE, &r);
        }
        printf("port=%u\n", static_cast<unsigned>(PortOf(e->GetLocalAddr())));
        fflush(stdout);
    } else if (role == "send" && argc > 3) {
        IKivTcp* t =
            e->Connect("127.0.0.1", static_cast<uint16_t>(atoi(argv[3])), 1, 0, 0, 100, nullptr, nullptr, nullptr, 0);
        if (!t || !t->IsConnected())
            return 4;
        t->SetFSink(&sink.fsink);
        Say("send " + std::to_string(t->SendFile(argv[2])));
    } else {
        return 2;
    }
    // Runs until the parent closes standard input or kills the process.
    char c;
    while (read(0, &c, 1) > 0) {
    }
    e->Destroy();
    return 0;
}
