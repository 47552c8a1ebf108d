// The sender's wire: a batch goes to its bound socket's batched socket, or
// to the engine's application transport when one is installed.

#include "io/SendEngine.h"
#include "io/SubUdp.h"
#include "io/kiv_udp.h"
#include "tembrix/IKivUdpIOBase.h"

namespace {
class CKivUdpSendWire : public IKivSendWire {
    static void SendRun(kiv_udp* u, CKivBuff** bufs, const int* lens, int n) {
        int k = kiv_udp_send_multi(u, bufs, lens, n);
        // What the batch left behind goes one by one, with a short wait for room.
        for (int i = k > 0 ? k : 0; i < n; ++i)
            kiv_udp_send_wait_buf(u, bufs[i], lens[i], 0, kSendRetryWaitMs);
    }

public:
    void SendBatch(IRef* sock, CKivBuff** bufs, const int* lens, int n) override {
        // Buffers name their bound socket as target (SetTo with a CSubUdp).
        CSubUdp* s = static_cast<CSubUdp*>(sock);
        IKivUdpEngine* engine = s->GetEngine();
        if (IKivUdpIOBase* io = engine ? engine->GetKivUdpBase() : nullptr) {
            for (int i = 0; i < n; ++i)
                io->SendTo(reinterpret_cast<sockaddr*>(bufs[i]->GetToAddr()), bufs[i]->GetBuff(), lens[i]);
            return;
        }
        // The buffers hold their target socket (SetTo takes a reference), so
        // s lives until they are released after this call; the lease keeps
        // its batched socket from being destroyed by a concurrent close.
        CSubUdp::CUdpLease lease(s);
        kiv_udp* u = lease.Get();
        if (!u)
            return;  // closed: nothing goes out
        // Runs of buffers whose length lies within their data go as one
        // batch; a relayed packet (its 4 trailer bytes lie behind the data,
        // which the batch call refuses) goes alone as raw bytes, in order.
        int i = 0;
        while (i < n) {
            int j = i;
            while (j < n && lens[j] <= bufs[j]->GetLen())
                ++j;
            if (j > i)
                SendRun(u, bufs + i, lens + i, j - i);
            if (j < n) {
                const sockaddr* to = reinterpret_cast<const sockaddr*>(bufs[j]->GetToAddr());
                socklen_t alen = to->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
                kiv_udp_send_wait(u, bufs[j]->GetBuff(), lens[j], to, alen, kSendRetryWaitMs);
                ++j;
            }
            i = j;
        }
    }
};
CKivUdpSendWire s_wire;
}  // namespace

IKivSendWire* KivDefaultSendWire() { return &s_wire; }

// ---- the named socket sets' view of the process's sender --------------------

#include "io/Udp.h"

namespace {
static_assert(kKivSendQueueTwoStack == kSendQueueDual && kKivSendQueueNormal == kSendQueueNormal &&
                  kKivSendQueueUrgent == kSendQueueUrgent,
              "the socket sets and the sender number their queues alike");

class CKivProcessUdpSender : public IKivUdpSender {
public:
    void PostBuff(CKivBuff* buff, int queue, int priority) override {
        GetKivSendEngine()->PostBuff(buff, queue, priority);
    }
    void PostSendEvent() override { GetKivSendEngine()->PostSendEvent(); }
};
CKivProcessUdpSender s_udpSender;
}  // namespace

IKivUdpSender* KivProcessUdpSender() { return &s_udpSender; }
