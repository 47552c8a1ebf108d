#pragma once
// The engine as one stream sees it, for tests of the stream object without
// shards or sockets. Jobs hold one reference on their stream, as the
// engine's job records do, and run when the test says (RunJobs); work bits,
// read wake-ups, send-list entries, queued datagrams and the stream events
// it fires are recorded.

#include <netinet/in.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

#include "base/KivBuff.h"
#include "base/PacketRef.h"
#include "engine/RefJob.h"
#include "link/KivCfg.h"
#include "stream/KivTcp.h"

namespace kivtest {

class TestEngine : public IKivTcpEngine, public IKivSocketEngine {
public:
    struct Job {
        CKivTcp* tcp;
        int type;
        int code;
    };
    struct Event {
        int event;
        int code;
        std::vector<unsigned char> data;
    };

    ~TestEngine() {
        DropJobs();
        for (CKivBuff* b : sent)
            b->Release();
    }

    ITembrix* GetTembrixItf() override { return nullptr; }
    IKivTcpSink* GetEngineSink() override { return sink; }
    bool IsEngineClosing() override {
        closingAsked.fetch_add(1);
        return closing.load();
    }
    IKivSocketEngine* GetSocketEngine() override { return this; }
    const int32_t* GetPreCreateKivTcpCfg() override { return cfg; }
    int PostRunEvent(CKivTcp* tcp, int job, CKivBuff*, int code) override {
        if (refuse)
            return -1;
        tcp->AddRef();
        std::lock_guard<std::mutex> g(mu);
        jobs.push_back(Job{tcp, job, code});
        return 0;
    }
    // The bits merge into the stream's pending bits, as the read table's entry does.
    int AddToReadTable(CKivTcp* tcp, uint64_t bits) override {
        tcp->ListFields().pendingBits.fetch_or(bits);
        workBits.fetch_or(bits);
        return 1;
    }
    int AddToSendList(CKivTcp*) override {
        sendListAdds.fetch_add(1);
        return 1;
    }
    int32_t GetAlgoShardCount() override { return 1; }
    void PostReadEvent(int) override { readEvents.fetch_add(1); }
    void FireEventV(int event, CKivTcp*, CPacketRef* pkt, int code, CKivTcp*) override {
        Event e{event, code, {}};
        if (pkt) {
            if (CKivBuff* whole = kiv_packetref_trygetcontiguousbuff(pkt)) {
                e.data.assign(whole->GetBuff(), whole->GetBuff() + whole->GetLen());
                whole->Release();
            }
        }
        std::lock_guard<std::mutex> g(mu);
        events.push_back(std::move(e));
    }
    sockaddr* GetLocalAddr(IRef*) override { return nullptr; }
    int __DSendKivBuff(sockaddr*, const unsigned char*, int len) override { return len; }
    void ReleaseStreamID(uint16_t id) override {
        std::lock_guard<std::mutex> g(mu);
        releasedIds.push_back(id);
    }
    void FilterRemove(const sockaddr*, uint16_t, uint32_t) override { ++filterRemoves; }
    void ReleaseStreamSocket(IRef*, bool) override {}
    void ReleaseSourceCount(const sockaddr*) override {}
    void DetachStream(CKivTcp*) override { detached.fetch_add(1); }

    void SendKivBuff(CKivBuff* b, KivSendLane) override {
        b->AddRef();
        std::lock_guard<std::mutex> g(mu);
        sent.push_back(b);
    }
    void PostSendEvent(int) override { sendEvents.fetch_add(1); }
    uint64_t InstanceKey(IRef*) override { return 1; }
    bool RefusesConnect() override { return false; }
    const char* SocketName(IRef*) override { return "test"; }
    int SocketFamily(IRef*) override { return AF_INET; }
    int CloseTransChannel(uint32_t) override { return 0; }
    void FireEventV(int, IKivSocketStream*, CPacketRef*, int) override {}
    bool WriteEventEnabled() override { return false; }
    void SwitchSocket(IRef*, IRef*) override {}

    // Runs the queued jobs as the algorithm role would; returns how many ran.
    int RunJobs() {
        std::deque<Job> run;
        {
            std::lock_guard<std::mutex> g(mu);
            run.swap(jobs);
        }
        for (Job& j : run) {
            RunOne(j);
            j.tcp->Release();
        }
        return static_cast<int>(run.size());
    }
    // Drops the queued jobs unrun (their references go).
    void DropJobs() {
        std::deque<Job> drop;
        {
            std::lock_guard<std::mutex> g(mu);
            drop.swap(jobs);
        }
        for (Job& j : drop)
            j.tcp->Release();
    }
    size_t Pending() {
        std::lock_guard<std::mutex> g(mu);
        return jobs.size();
    }
    // Queued jobs of one type.
    int PendingOf(int type) {
        std::lock_guard<std::mutex> g(mu);
        int n = 0;
        for (const Job& j : jobs)
            n += j.type == type ? 1 : 0;
        return n;
    }
    uint64_t TakeWorkBits() { return workBits.exchange(0); }
    std::vector<Job> PendingJobs() {
        std::lock_guard<std::mutex> g(mu);
        return std::vector<Job>(jobs.begin(), jobs.end());
    }
    std::vector<Event> Events() {
        std::lock_guard<std::mutex> g(mu);
        return events;
    }

    IKivTcpSink* sink = nullptr;
    std::atomic<bool> closing{false};
    bool refuse = false;
    int32_t cfg[KivCfg::kWords] = {0, 256, 131072, 1300, 100, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 4, 0, 50, 50};
    std::mutex mu;
    std::deque<Job> jobs;
    std::vector<Event> events;
    std::vector<uint16_t> releasedIds;
    std::vector<CKivBuff*> sent;
    int filterRemoves = 0;
    std::atomic<int> detached{0};
    std::atomic<uint64_t> workBits{0};
    std::atomic<int> readEvents{0};
    std::atomic<int> sendListAdds{0};
    std::atomic<int> sendEvents{0};
    std::atomic<int> closingAsked{0};

private:
    static bool IsMachineJob(int type) {
        switch (type) {
            case kJobClearNoSendData:
            case kJobTryConnect:
            case kJobSendAcks:
            case kJobClearKivLost:
            case kJobTimer50:
            case kJobTimer1s:
            case kJobCheckAlive:
                return true;
            default:
                return false;
        }
    }
    void RunOne(const Job& j) {
        if (j.type == kJobReleaseLife) {
            j.tcp->DoReleaseLife();
            return;
        }
        if (IsMachineJob(j.type)) {
            j.tcp->Machine().RunJob(j.type, nullptr, j.code);
            // Job 28's window bit is the stream's part.
            if (j.type == kJobSendAcks && (j.code & CKivSocket::kTimerWorkWindow))
                j.tcp->OnTimerWindowUpdate();
            return;
        }
        CRefJob* job = kiv_job_construct();
        if (!job)
            return;
        kiv_job_init(job, j.tcp, j.type, nullptr, j.code);
        j.tcp->OnAlgoJob(job);
        kiv_job_release(job);
    }
};

// A stream as the engine takes it: from the pool, engine set, prepared.
inline CKivTcp* TakeStream(TestEngine& e, uint16_t id) {
    CKivTcp* t = static_cast<CKivTcp*>(static_cast<CRef*>(GetKivTcpPool(0)->GetNewRef()));
    t->SetTembrix(&e);
    t->InitPoint();
    t->SetStreamID(id);
    return t;
}

}  // namespace kivtest
