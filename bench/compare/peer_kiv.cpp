// This library as a comparison peer: two engines in two processes, one
// stream, bytes on channel 1 sent with back-pressure (SendBuff, and a retry
// on OnStreamNeedMoreData / OnStreamChancetoFillBuff); resent bytes from the
// sending stream's statistics.
//
//   peer_kiv shim BYTES SEED PERMILLE
// runs both ends in this one process over the in-process replacement
// transport, each direction losing PERMILLE/1000 of its datagrams at random.
// KIV_SEND_THREADS=N in the environment sets the engines' sender threads.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>

#include "compare/PeerCommon.h"
#include "link/KivInfo.h"
#include "link/KivSocket.h"
#include "support/UdpIOPair.h"
#include "tembrix/ITembrix.h"
#include "tembrix/KivGlobalCfg.h"

namespace {

static_assert(CKivSocket::kMaxPayload == peer::kPayload, "the peers' payload is this library's data payload");

// The engine's default channel-0 share of the connect configuration.
constexpr int kConnectCfgValue = 100;
constexpr int kChunk = 65536;
constexpr double kStallSeconds = 30;

class End : public IKivTcpSink {
public:
    explicit End(peer::StreamCheck* check) : m_check(check) {}

    void OnStreamConnect(IKivTcp* t, int code) override {
        std::lock_guard<std::mutex> g(m_mu);
        if (code == 0 && !m_tcp)
            m_tcp = t;
        m_code = code;
        m_cv.notify_all();
    }
    void OnStreamRead(IKivTcp*, const unsigned char* d, int n) override {
        if (!m_check || n <= 0)
            return;
        m_check->Take(d, static_cast<size_t>(n));
        if (m_check->Received() >= m_total)
            Notify();
    }
    void OnStreamBroken(IKivTcp*) override {
        std::lock_guard<std::mutex> g(m_mu);
        m_broken = true;
        m_cv.notify_all();
    }
    void OnStreamNeedMoreData(IKivTcp*, int64_t) override { Notify(); }
    void OnStreamChancetoFillBuff(IKivTcp*) override { Notify(); }

    template <class P>
    bool Wait(P pred, double seconds) {
        std::unique_lock<std::mutex> g(m_mu);
        return m_cv.wait_for(g, std::chrono::duration<double>(seconds), pred);
    }
    uint64_t WaitWake(uint64_t seen, int ms) {
        std::unique_lock<std::mutex> g(m_mu);
        m_cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return m_wakes != seen; });
        return m_wakes;
    }

    peer::StreamCheck* m_check;
    uint64_t m_total = UINT64_MAX;
    std::mutex m_mu;
    std::condition_variable m_cv;
    IKivTcp* m_tcp = nullptr;
    int m_code = -1;
    bool m_broken = false;
    uint64_t m_wakes = 0;

private:
    void Notify() {
        std::lock_guard<std::mutex> g(m_mu);
        m_wakes++;
        m_cv.notify_all();
    }
};

// Sends the seeded stream on t; resent gets the stream's resent payload.
const char* SendAll(IKivTcp* t, End& e, uint64_t seed, uint64_t total, uint64_t* sent, int64_t* resent, double* aux) {
    peer::Filler f(seed, total, 1 << 20, 3);
    size_t len = 0;
    const char* why = nullptr;
    uint64_t wake = e.WaitWake(0, 0);
    double lastOk = peer::Now();
    for (const uint8_t* b; !why && (b = f.Next(&len)) != nullptr; f.Done()) {
        for (size_t off = 0; off < len;) {
            const int n = static_cast<int>(len - off < kChunk ? len - off : kChunk);
            if (t->SendBuff(b + off, n) == 1) {
                off += static_cast<size_t>(n);
                *sent += static_cast<uint64_t>(n);
                lastOk = peer::Now();
                continue;
            }
            if (!t->IsConnected()) {
                why = "stream-broken";
                break;
            }
            if (peer::Now() - lastOk > kStallSeconds) {
                why = "stalled";
                break;
            }
            wake = e.WaitWake(wake, 20);
        }
    }
    // Done when everything queued was acknowledged.
    while (!why && !t->IsAllSendDone(1)) {
        if (!t->IsConnected())
            why = "stream-broken";
        wake = e.WaitWake(wake, 5);
    }
    *resent = static_cast<int64_t>(static_cast<CKivInfo*>(t->GetKivInfo())->m_nResendBytes.Get());
    *aux = f.Cpu();
    return why;
}

int Recv(const peer::Args& a) {
    peer::StreamCheck c(a.seed, a.bytes);
    End e(&c);
    e.m_total = a.bytes;
    ITembrix* en = CreateTembrix();
    en->SetSink(&e);
    if (en->Create(a.addr.c_str(), a.port) != 1) {
        printf("result=FAILED reason=create\n");
        en->Destroy();
        return 1;
    }
    const char* why = nullptr;
    if (!e.Wait([&] { return e.m_tcp != nullptr; }, a.limit))
        why = "no-stream";
    else if (!e.Wait([&] { return c.Received() >= a.bytes || e.m_broken; }, a.limit))
        why = "timeout";
    // Data the stream acknowledged may still be on its way up when the
    // sender's close arrives.
    else if (!e.Wait([&] { return c.Received() >= a.bytes; }, 5))
        why = "stream-broken";
    // The accepting side holds a life of its own on the stream.
    IKivTcp* t = e.m_tcp ? en->GetClientByStreamID(e.m_tcp->GetStreamID()) : nullptr;
    // The sender closes once it heard every byte was acknowledged.
    if (!why)
        e.Wait([&] { return e.m_broken; }, 5);
    const int rc = peer::ReportRecv(c, a.bytes, why);
    if (t)
        t->ReleaseLife();
    en->Destroy();
    return rc;
}

int Send(const peer::Args& a) {
    End e(nullptr);
    ITembrix* en = CreateTembrix();
    en->SetSink(&e);
    const std::string bind = a.bind.empty() ? "0.0.0.0" : a.bind;
    if (en->Create(bind.c_str(), 0) != 1) {
        en->Destroy();
        return peer::ReportSend(0, -1, 0, "create");
    }
    IKivTcp* t = en->Connect(a.addr.c_str(), a.port, 0, 0, 0, kConnectCfgValue, nullptr, nullptr, nullptr, 0);
    uint64_t sent = 0;
    int64_t resent = -1;
    double aux = 0;
    const char* why = nullptr;
    if (!t || !e.Wait([&] { return e.m_code != -1; }, 30) || e.m_code != 0)
        why = "connect";
    else
        why = SendAll(t, e, a.seed, a.bytes, &sent, &resent, &aux);
    const int rc = peer::ReportSend(sent, resent, aux, why);
    if (t) {
        t->Close(0);
        t->Destroy();
    }
    en->Destroy();
    return rc;
}

// Both ends in this process over UdpIOPair with random loss each way.
int Shim(uint64_t bytes, uint64_t seed, int permille) {
    constexpr uint32_t kIp = 0x7f000001;
    constexpr uint16_t kPortA = 41101, kPortB = 41102;
    sim::ImpairmentConfig imp;
    imp.loss = permille / 1000.0;
    UdpIOPair io(kIp, kPortA, kIp, kPortB, imp, imp, 7000 + static_cast<uint64_t>(permille));
    peer::StreamCheck c(seed, bytes);
    End ea(nullptr), eb(&c);
    eb.m_total = bytes;
    ITembrix* a = CreateTembrix();
    ITembrix* b = CreateTembrix();
    a->SetSink(&ea);
    b->SetSink(&eb);
    a->SetKivUdpBase(&io.A());
    b->SetKivUdpBase(&io.B());
    const char* why = nullptr;
    IKivTcp* t = nullptr;
    uint64_t sent = 0;
    int64_t resent = -1;
    double aux = 0;
    if (a->Create("127.0.0.1", kPortA) != 1 || b->Create("127.0.0.1", kPortB) != 1) {
        why = "create";
    } else {
        t = a->Connect("127.0.0.1", kPortB, 0, 0, 0, kConnectCfgValue, nullptr, nullptr, nullptr, 0);
        if (!t || !ea.Wait([&] { return ea.m_code != -1; }, 30) || ea.m_code != 0)
            why = "connect";
        else
            why = SendAll(t, ea, seed, bytes, &sent, &resent, &aux);
        if (!why && !eb.Wait([&] { return c.Received() >= bytes; }, 30))
            why = "incomplete";
    }
    printf("sent=%llu resent_bytes=%lld ", static_cast<unsigned long long>(sent), static_cast<long long>(resent));
    // The receiver's words; aux_cpu covers both ends' data threads.
    const bool ok = c.Finish() && !why;
    const double s = c.Seconds();
    printf("bytes=%llu expected=%llu sha256=%s seconds=%.6f goodput_mbps=%.3f aux_cpu=%.6f result=%s%s%s\n",
           static_cast<unsigned long long>(c.Received()), static_cast<unsigned long long>(bytes), ok ? "ok" : "fail", s,
           ok && s > 0 ? static_cast<double>(bytes) / s / 1e6 : 0.0, c.AuxCpu() + aux, ok ? "ok" : "FAILED",
           why ? " reason=" : "", why ? why : "");
    if (t) {
        t->Close(0);
        t->Destroy();
    }
    a->Destroy();
    b->Destroy();
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    GetKivGlobalCfg()->logOff = 1;
    // KIV_SEND_THREADS=N: the engines' sender threads (the library's default otherwise).
    if (const char* n = getenv("KIV_SEND_THREADS"))
        GetKivGlobalCfg()->sendThreads = atoi(n);
    if (argc == 5 && strcmp(argv[1], "shim") == 0) {
        setvbuf(stdout, nullptr, _IOLBF, 0);
        signal(SIGTERM, peer::OnStop);
        signal(SIGALRM, peer::OnStop);
        alarm(300);
        return Shim(strtoull(argv[2], nullptr, 10), strtoull(argv[3], nullptr, 10), atoi(argv[4]));
    }
    return peer::Run(argc, argv, nullptr, Recv, Send);
}
