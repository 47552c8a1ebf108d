// Resume after a kill: one end of the transfer runs in a child process
// (file_peer) that is killed with SIGKILL; a new process and a re-offer
// resume at exactly the end of the newest valid slot and the sender reads
// only the rest. Also a receiver whose writes fail at its file-size limit.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "stream/KivTcp.h"
#include "support/ChildProc.h"
#include "support/FileSink.h"
#include "support/MetaReader.h"
#include "support/StreamSink.h"
#include "tembrix/ITembrix.h"

using namespace kivtest;

namespace {

// Plays one end of a transfer through LocalEnd, an engine whose sinks record events, while the
// other end lives in a ChildProc that reports by printing lines. Hooks on the local file sink
// choose the moment of the kill, since they run while data move. After the kill a test reads the
// meta file from the shared disk to learn where the newest slot ends, then starts a second child
// on the same files. Events, printed lines, the send trace and file digests are all held against
// that one position.
constexpr uint64_t kMiB = 1 << 20;
constexpr int kLimitMs = 120000;

// A stream sink that gives each new file stream its file sink and save
// directory before the first offer is handled.
class FileStreamSink : public StreamSink {
public:
    FileSink* fsink = nullptr;
    // Empty means the stream's save directory is left as it is, which is enough for an end that
    // only sends.
    std::string saveDir;
    void OnFileStreamConnect(IKivTcp* t, int code) override {
        StreamSink::OnFileStreamConnect(t, code);
        t->SetFSink(fsink);
        if (!saveDir.empty())
            t->SetSaveFileDir(saveDir.c_str());
    }
};

// One engine in this process.
struct LocalEnd {
    // Both sinks are members, so they are destroyed only after the destructor body has destroyed
    // the streams and the engine that call them.
    FileStreamSink sink;
    FileSink fsink;
    ITembrix* e = nullptr;
    // Stays 0 when Create does not return 1 or gives no local address; a test that needs a
    // listening engine checks for that.
    uint16_t port = 0;
    // The save directory is set before the engine's threads exist.
    explicit LocalEnd(const std::string& saveDir = "") {
        sink.fsink = &fsink;
        sink.saveDir = saveDir;
        e = CreateTembrix();
        e->SetSink(&sink);
        // Port 0 lets the system pick a free port, so the number has to be read back from the
        // bound address, where it is in network byte order.
        if (e->Create("127.0.0.1", 0) == 1) {
            const sockaddr_in* a = reinterpret_cast<const sockaddr_in*>(e->GetLocalAddr());
            port = a ? ntohs(a->sin_port) : 0;
        }
    }
    // Streams go first, then the engine they came from.
    ~LocalEnd() {
        for (IKivTcp* t : held)
            t->Destroy();
        e->Destroy();
    }
    // Returns only after the sink has seen the connect, so a caller can send at once. Null means
    // that the engine gave no stream or that no connect came within kLimitMs.
    IKivTcp* Connect(uint16_t to) {
        IKivTcp* t = e->Connect("127.0.0.1", to, 0, 0, 0, 100, nullptr, nullptr, nullptr, 0);
        if (!t)
            return nullptr;
        // Held before the wait, so a stream whose connect times out is still destroyed with the
        // others.
        held.push_back(t);
        std::string err;
        if (!sink.Wait(
                [&] {
                    StreamRecord* r = sink.FindLocked(t);
                    return r && r->connects > 0;
                },
                kLimitMs, "connect", &err))
            return nullptr;
        t->SetFSink(&fsink);
        return t;
    }
    std::vector<IKivTcp*> held;
};

// "port=4711" with the prefix "port=" gives 4711. Only the length is compared, not the prefix
// itself, and a line with nothing after the prefix gives UINT64_MAX. Text that is no number makes
// stoull throw.
uint64_t NumberAfter(const std::string& line, const std::string& prefix) {
    return line.size() > prefix.size() ? std::stoull(line.substr(prefix.size())) : UINT64_MAX;
}

// Gives back the whole "port=" line, prefix included, or an empty string when the child does not
// start. A non-empty fsize goes to the child as one more argument, a number of bytes.
std::string StartReceiver(ChildProc& c, const std::string& dir, const std::string& fsize = "") {
    std::vector<std::string> args = {BesideSelf("file_peer"), "recv", dir};
    if (!fsize.empty())
        args.push_back(fsize);
    if (!c.Start(args))
        return "";
    return c.WaitLine("port=", kLimitMs);
}

TEST(FileKill, AReceiverKilledMidFileResumesAtItsNewestSlot) {
    // Checkpoints come every 16 MiB: one past 32 MiB needs more than 48.
    const uint64_t len = Scaled<uint64_t>(100 * kMiB, 80 * kMiB);
    // Each predicate tests n >= 0 before it uses n as an index, because there is no newest slot
    // until the first checkpoint is written. In the second case, a first seen generation of 1
    // means the kill comes once generation 2 shows up.
    struct Case {
        const char* what;
        // Kill when the meta file (newest slot, the generation first seen) says so.
        std::function<bool(const MetaFile&, int, uint32_t)> when;
    } cases[] = {
        {"the newest slot is past 32 MiB",
         [](const MetaFile& m, int n, uint32_t) { return n >= 0 && m.slot[n].endPos > 32 * kMiB; }},
        {"right after a new generation appears",
         [](const MetaFile& m, int n, uint32_t first) { return n >= 0 && first != 0 && m.slot[n].generation > first; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestDir dir("kill");
        const std::string in = dir / "in";
        ASSERT_TRUE(MakeDir(in));
        const std::string src = dir / "k.bin";
        ASSERT_TRUE(WriteRandomFile(src, len, 41));
        const std::string meta = in + "/k.bin.TKIV.meta";
        LocalEnd sender;
        ASSERT_NE(sender.port, 0);
        ChildProc first;
        const std::string port = StartReceiver(first, in);
        ASSERT_FALSE(port.empty()) << first.Output();
        IKivTcp* t = sender.Connect(static_cast<uint16_t>(NumberAfter(port, "port=")));
        ASSERT_NE(t, nullptr);
        std::atomic<bool> killed{false};
        std::atomic<uint32_t> firstGen{0};
        const pid_t pid = first.Pid();
        // Runs in the sending process but watches the receiver's meta file, which works because
        // both processes use the same directory.
        sender.fsink.onWrite = [&](IKivTcp*, uint64_t) {
            if (killed.load())
                return;
            const MetaFile m = ReadMeta(meta);
            const int n = m.Newest();
            // 0 stands for "none seen yet". On the call that stores the generation, the second
            // case still says no, since a generation is not greater than itself.
            if (n >= 0 && firstGen.load() == 0)
                firstGen.store(m.slot[n].generation);
            // kill() with 0 or a negative pid would signal a whole group of processes, hence the
            // check. The exchange comes last, so the flag flips only when the signal is really
            // due, and only once.
            if (pid > 0 && c.when(m, n, firstGen.load()) && !killed.exchange(true))
                kill(pid, SIGKILL);
        };
        ASSERT_EQ(t->SendFile(src.c_str()), 0);
        ASSERT_TRUE(sender.fsink.WaitUntil([&] { return killed.load(); }, kLimitMs)) << first.Output();
        // The hook stays: it runs on the algorithm thread and does nothing now.
        first.Kill();
        // Read again, because the child could still write a newer slot between the hook's read and
        // the signal.
        const MetaFile m = ReadMeta(meta);
        const int n = m.Newest();
        ASSERT_GE(n, 0);
        const uint64_t end = m.slot[n].endPos;
        // An end of 0 or of the full length would make a resume look the same as a fresh start or
        // a finished file.
        ASSERT_GT(end, 0u);
        ASSERT_LT(end, len);

        // Gets the same directory, so it finds the temporary and meta files of the killed process.
        // It has its own port, so the sender needs a new stream.
        ChildProc second;
        const std::string port2 = StartReceiver(second, in);
        ASSERT_FALSE(port2.empty());
        IKivTcp* t2 = sender.Connect(static_cast<uint16_t>(NumberAfter(port2, "port=")));
        ASSERT_NE(t2, nullptr);
        // Drops the events of the broken transfer, so the waits below can be met only by the
        // second one.
        sender.fsink.Clear();
        ASSERT_EQ(t2->SendFile(src.c_str()), 0);
        const std::string offer = second.WaitLine("ev offer ", kLimitMs);
        EXPECT_EQ(offer, "ev offer 2 " + std::to_string(end)) << second.Output();
        EXPECT_FALSE(second.WaitLine("ev continue 0 " + std::to_string(end), kLimitMs).empty());
        EXPECT_FALSE(second.WaitLine("ev done 0", kLimitMs).empty()) << second.Output();
        EXPECT_TRUE(sender.fsink.WaitEvent("done 1", kLimitMs));
        EXPECT_TRUE(sender.fsink.Has("continue 1 " + std::to_string(end)));
        // With a length of 100 MiB and a slot end of 48 MiB, the first read must be at 48 MiB and
        // the total read 52 MiB.
        const KivFileSendTrace tr = static_cast<CKivTcp*>(t2)->FileBase().GetSendTrace();
        EXPECT_EQ(tr.firstReadAt, end);
        EXPECT_EQ(tr.bytesRead, len - end) << "only the rest is read";
        // The start of the file was written by the killed process and the rest by the second, so
        // the digest also proves that they join without a gap.
        EXPECT_EQ(FileDigest(in + "/k.bin"), FileDigest(src));
        EXPECT_FALSE(Exists(in + "/k.bin.TKIV"));
        EXPECT_FALSE(Exists(meta));
        second.End();
    }
}

TEST(FileKill, ASenderKilledMidFileIsResumedByTheNextOffer) {
    const uint64_t len = Scaled<uint64_t>(100 * kMiB, 48 * kMiB);
    TestDir dir("killsend");
    const std::string in = dir / "in";
    ASSERT_TRUE(MakeDir(in));
    const std::string src = dir / "s.bin";
    ASSERT_TRUE(WriteRandomFile(src, len, 42));
    LocalEnd receiver(in);
    ASSERT_NE(receiver.port, 0);
    ChildProc first;
    ASSERT_TRUE(first.Start({BesideSelf("file_peer"), "send", src, std::to_string(receiver.port)}));
    const pid_t pid = first.Pid();
    ASSERT_GT(pid, 0);
    std::atomic<bool> killed{false};
    // The total counts bytes received, which can be ahead of the last checkpoint. That is why the
    // slot is later required to reach only 16 MiB, one checkpoint step, and not 32.
    receiver.fsink.onRead = [&](IKivTcp*, uint64_t total) {
        if (total >= 32 * kMiB && !killed.exchange(true))
            kill(pid, SIGKILL);
    };
    ASSERT_TRUE(receiver.fsink.WaitEvent("remotecancel 1", kLimitMs)) << first.Output();
    first.Kill();
    // A lost stream reports the cancel before its stop writes the last
    // checkpoint; the stream's end comes after it.
    ASSERT_TRUE(receiver.sink.Wait(
        [&] {
            // Only the first child has connected so far, so a released record belongs to its
            // stream.
            for (auto& r : receiver.sink.RecordsLocked())
                if (r->finalReleased)
                    return true;
            return false;
        },
        kLimitMs, "the end of the stopped receive's stream"));
    const MetaFile m = ReadMeta(in + "/s.bin.TKIV.meta");
    const int n = m.Newest();
    ASSERT_GE(n, 0);
    const uint64_t end = m.slot[n].endPos;
    ASSERT_GE(end, 16 * kMiB);

    // Without this, events of the first receive could be taken for those of the second.
    receiver.fsink.Clear();
    ChildProc second;
    // Offers the same path to the same port. The receiver's engine was never restarted, so only
    // the sending process is new.
    ASSERT_TRUE(second.Start({BesideSelf("file_peer"), "send", src, std::to_string(receiver.port)}));
    ASSERT_TRUE(receiver.fsink.WaitEvent("done 0", kLimitMs)) << second.Output();
    EXPECT_TRUE(receiver.fsink.Has("continue 0 " + std::to_string(end)));
    // Both ends must name the same position: the receiver in its event, the new sender in the line
    // it prints.
    EXPECT_FALSE(second.WaitLine("ev continue 1 " + std::to_string(end), kLimitMs).empty());
    EXPECT_EQ(FileDigest(in + "/s.bin"), FileDigest(src));
    second.End();
}

// The limit is handed to the child, so this process can still write its 16 MiB source.
TEST(FileKill, AWriteThatFailsAtTheFileSizeLimitStopsTheReceive) {
    TestDir dir("fsize");
    const std::string in = dir / "in";
    ASSERT_TRUE(MakeDir(in));
    const std::string src = dir / "f.bin";
    ASSERT_TRUE(WriteRandomFile(src, 16 * kMiB, 43));
    LocalEnd sender;
    ChildProc child;
    // 5 MiB is passed as "5242880", well below the 16777216 bytes offered, so the failure comes in
    // the middle of the file.
    const std::string port = StartReceiver(child, in, std::to_string(5 * kMiB));
    ASSERT_FALSE(port.empty());
    IKivTcp* t = sender.Connect(static_cast<uint16_t>(NumberAfter(port, "port=")));
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->SendFile(src.c_str()), 0);
    EXPECT_FALSE(child.WaitLine("ev error 23", kLimitMs).empty()) << child.Output();
    EXPECT_TRUE(sender.fsink.WaitEvent("remotecancel 0", kLimitMs)) << "54 reaches the sender";
    // The final name must not appear, since the data never became complete.
    EXPECT_FALSE(Exists(in + "/f.bin"));
    child.End();
}

}  // namespace
