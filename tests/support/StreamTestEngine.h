#pragma once
// The engine as one stream sees it, for tests of the stream object without
// shards or sockets. Jobs are real job records (they hold their stream,
// second stream and buffer as the engine's do) and run when the test says
// (RunJobs), routed as the algorithm role routes them; work bits, read
// wake-ups, send-list entries, queued datagrams and the stream events it
// fires are recorded.

#include <netinet/in.h>

#include <atomic>
#include <deque>
#include <map>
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
    // A queued job as the tests look at it.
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
    int PostRunEvent(CKivTcp* tcp, int job, CKivBuff* buff, int code) override {
        if (refuse)
            return -1;
        CRefJob* j = kiv_job_construct();
        if (!j)
            return -1;
        kiv_job_init(j, tcp, job, buff, code);
        Queue(j);
        return 0;
    }
    int PostRunEvent(CRefJob* job) override {
        if (refuse || !kiv_job_gettcp(job)) {
            kiv_job_release(job);
            return -1;
        }
        Queue(job);
        return 0;
    }
    CKivTcp* GetClientTcpByStreamID(uint16_t id) override {
        std::lock_guard<std::mutex> g(mu);
        auto it = clients.find(id);
        if (it == clients.end())
            return nullptr;
        it->second->AddRef();
        return it->second;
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
    KivCryptPair GetEngineCrypto() override { return crypto; }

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
        std::deque<CRefJob*> run;
        {
            std::lock_guard<std::mutex> g(mu);
            run.swap(jobs);
        }
        for (CRefJob* j : run) {
            RunOne(j);
            kiv_job_release(j);
        }
        return static_cast<int>(run.size());
    }
    // Frees the queued jobs unrun, as an unregistered shard does (job 23
    // still releases its life).
    void DropJobs() {
        std::deque<CRefJob*> drop;
        {
            std::lock_guard<std::mutex> g(mu);
            drop.swap(jobs);
        }
        for (CRefJob* j : drop)
            kiv_job_free(j);
    }
    size_t Pending() {
        std::lock_guard<std::mutex> g(mu);
        return jobs.size();
    }
    std::vector<Job> PendingJobs() {
        std::lock_guard<std::mutex> g(mu);
        std::vector<Job> v;
        for (CRefJob* j : jobs)
            v.push_back(Job{kiv_job_gettcp(j), kiv_job_gettype(j), kiv_job_getcode(j)});
        return v;
    }
    // Types of the queued jobs, in order.
    std::vector<int> PendingTypes() {
        std::vector<int> v;
        for (const Job& j : PendingJobs())
            v.push_back(j.type);
        return v;
    }
    // Queued jobs of one type.
    int PendingOf(int type) {
        int n = 0;
        for (const Job& j : PendingJobs())
            n += j.type == type ? 1 : 0;
        return n;
    }
    uint64_t TakeWorkBits() { return workBits.exchange(0); }
    // Streams GetClientTcpByStreamID finds (no reference kept).
    void AddClient(CKivTcp* t) {
        std::lock_guard<std::mutex> g(mu);
        clients[t->GetStreamID()] = t;
    }
    void RemoveClient(uint16_t id) {
        std::lock_guard<std::mutex> g(mu);
        clients.erase(id);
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
    std::deque<CRefJob*> jobs;
    std::map<uint16_t, CKivTcp*> clients;
    std::vector<Event> events;
    std::vector<uint16_t> releasedIds;
    std::vector<CKivBuff*> sent;
    int filterRemoves = 0;
    std::atomic<int> detached{0};
    // The engine cipher its streams inherit.
    KivCryptPair crypto;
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
    static void RunOne(CRefJob* j) {
        const int type = kiv_job_gettype(j);
        const int code = kiv_job_getcode(j);
        CKivTcp* t = kiv_job_gettcp(j);
        if (type == kJobReleaseLife) {
            kiv_job_run_release_life(j);
            return;
        }
        if (!t)
            return;
        if (IsMachineJob(type)) {
            t->Machine().RunJob(type, kiv_job_getbuff(j), code);
            // Job 28's window bit is the stream's part.
            if (type == kJobSendAcks && (code & CKivSocket::kTimerWorkWindow))
                t->OnTimerWindowUpdate();
            return;
        }
        t->OnAlgoJob(j);
    }
    void Queue(CRefJob* j) {
        std::lock_guard<std::mutex> g(mu);
        jobs.push_back(j);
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

// The link states a handshake would leave, for operations that only look at
// whether the stream is connected.
inline void MarkConnected(CKivTcp* t) { t->Machine().m_nState = kLinkConnected; }
inline void MarkClosed(CKivTcp* t) { t->Machine().m_nState = kLinkClosed; }
// Channel windows as the harness endpoints size them, so packets can be
// taken in without a handshake.
inline void SizeChannels(CKivTcp* t, uint32_t sendWindow = 256, uint32_t recvWindow = 4096) {
    for (int i = 0; i < 2; ++i) {
        t->Machine().m_SendChannel[i].SetWindowSize(sendWindow);
        t->Machine().m_RecvChannel[i].SetWindowSize(recvWindow);
        t->Machine().m_SendChannel[i].Reset();
        t->Machine().m_RecvChannel[i].Reset();
    }
}

}  // namespace kivtest
