#pragma once
// Two engines on loopback with one stream for file transfer: side a sends,
// side b receives into <dir>/in. Each side has its own recording file sink.

#include <gtest/gtest.h>

#include <string>

#include "stream/KivTcp.h"
#include "support/EnginePair.h"
#include "support/FileSink.h"

namespace kivtest {

constexpr int kFileStepMs = 120000;

class FilePair {
public:
    // Destroyed in reverse: the engines go before the sinks and the files.
    TestDir dir;
    FileSink send, recv;
    std::string in;
    EnginePair pair;

    explicit FilePair(const std::string& tag, bool withSaveDir = true) : dir(tag) {
        in = dir / "in";
        MakeDir(in);
        std::string err;
        ok = pair.Open(PairConfig{}, &err);
        if (!ok) {
            error = err;
            return;
        }
        pair.a->SetFSink(&send);
        pair.b->SetFSink(&recv);
        if (withSaveDir)
            pair.b->SetSaveFileDir(in.c_str());
    }
    ~FilePair() {
        std::string err;
        if (ok)
            pair.CloseAndRelease(&err);
    }
    IKivTcp* A() { return pair.a; }
    IKivTcp* B() { return pair.b; }
    CKivTcp* TcpA() { return static_cast<CKivTcp*>(pair.a); }
    CKivTcp* TcpB() { return static_cast<CKivTcp*>(pair.b); }

    // Sends path and waits for both completions.
    ::testing::AssertionResult SendAndWait(const std::string& path) {
        send.Clear();
        recv.Clear();
        const int r = pair.a->SendFile(path.c_str());
        if (r != 0)
            return ::testing::AssertionFailure() << "SendFile returned " << r;
        if (!send.WaitEvent("done 1", kFileStepMs))
            return ::testing::AssertionFailure() << "no completion at the sender";
        if (!recv.WaitEvent("done 0", kFileStepMs))
            return ::testing::AssertionFailure() << "no completion at the receiver";
        return ::testing::AssertionSuccess();
    }

    // Both sides' events and connection states, for a failure message.
    std::string Dump() {
        std::string out = "\nsender (connected " + std::to_string(pair.a ? pair.a->IsConnected() : -1) + "):";
        for (const std::string& e : send.Events())
            out += "\n  " + e;
        out += "\nreceiver (connected " + std::to_string(pair.b ? pair.b->IsConnected() : -1) + "):";
        for (const std::string& e : recv.Events())
            out += "\n  " + e;
        out += "\nbytes read " + std::to_string(recv.readBytes.load()) + ", written " +
               std::to_string(send.writeBytes.load());
        return out;
    }

    bool ok = false;
    std::string error;
};

}  // namespace kivtest
