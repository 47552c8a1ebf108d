#pragma once
// CRefJob: the record of every piece of work an engine or a stream hands to
// a worker shard. It lives inside a pooled packet buffer of the smallest
// size class and holds one reference on each stream, buffer and packet it
// names, for as long as it names them: a job that runs, a job refused by the
// pool and a job freed unrun when its shard is unregistered all give them
// back through kiv_job_release.
//
// Streams are held through their CRef part; the typed accessors cast at the
// call site, where the stream class is complete.
//
// Routing: a stream's algorithm and event jobs go to shard stream id modulo
// the block size, its timer jobs to stream id modulo the timer shard count,
// its file jobs to the parity of the stream id; an engine's stream-less
// jobs to its P2P shard. The counts are those the shards started with
// (CKivShardRoute), not the live settings: a block size changed after
// Create takes effect at the next Create, with the shards it starts.

#include <atomic>
#include <cstdint>

#include "base/Ref.h"

class CKivBuff;
class CKivTcp;
class CTembrixImp;
struct CPacketRef;

// Job types (the algorithm role unless said otherwise); 11, 20, 34 and 35
// are not used. Stream events 100 to 107 travel in the same record.
enum KivJobType : uint8_t {
    DOFILEWRITE = 0,  // file role: write received file data
    DOFILEREAD = 1,   // file role: read file data for sending
    DOLOCALCLOSE = 7,
    DOREMOTECLOSE = 8,
    DOSTOPFILE = 9,
    DODELAYCLOSE = 10,
    DOCLEARNOSENDDATA = 12,
    DOPOSTEVENT = 13,
    DOFILEREADDONE = 14,
    DOPUNCHCHANNELS = 15,  // P2P
    DOP2PCLIENTLOOP = 16,  // P2P
    DOP2PCLIENTREAD = 17,  // P2P
    DOCHECKALIVE = 18,
    DOP2PSERVERREAD = 19,  // P2P
    DOLINKCPY = 21,
    DOLOOPCLIENTS = 22,  // timer, then event
    DORELEASELIFE = 23,
    DOTRYCONNECT = 24,
    DOADDTIMERLINK = 25,  // timer
    DOPOSTDELAYCLOSE = 26,
    DOTRIGBROKENEVENT = 27,
    DOSENDACKS = 28,
    DOSECONDTIMER = 29,  // event shard 0
    DOMPBROKEN = 30,
    DOMPRESEND = 31,
    DOPROCESSFILECMD = 32,
    DOCLEARLOST = 33,
    DOWNDUPDATE = 36,
    DOMPRECOVEREXPIRE = 37,
};

struct CRefJob {
    CRef* stream;     // one reference while set
    CRef* destcp;     // the second stream; one reference while set
    CKivBuff* buff;   // one reference while set
    CPacketRef* pkt;  // one packet reference while set
    uint64_t user;
    uint8_t type;
    int32_t code;
    CTembrixImp* imp;  // no reference; stream-less jobs only
    int32_t index;
    CKivBuff* owner;  // the buffer the record lives in
    std::atomic<int64_t> ref;
};

// A job with count 1 and every field clear, or null when no buffer was had.
CRefJob* kiv_job_construct();
void kiv_job_init_ref(CRefJob* job, CRef* stream, int type, CKivBuff* buff, int32_t code);
void kiv_job_initv_ref(CRefJob* job, CRef* stream, int type, CPacketRef* pkt, int32_t code);
void kiv_job_setparam_ref(CRefJob* job, CRef* second, uint64_t user);
void kiv_job_set_impindex(CRefJob* job, CTembrixImp* imp, int32_t index);
CRef* kiv_job_getstreamref(const CRefJob* job);
CRef* kiv_job_getdestref(const CRefJob* job);
CKivBuff* kiv_job_getbuff(const CRefJob* job);
CPacketRef* kiv_job_getpkt(const CRefJob* job);
uint64_t kiv_job_getuserdata(const CRefJob* job);
int kiv_job_gettype(const CRefJob* job);
int32_t kiv_job_getcode(const CRefJob* job);
CTembrixImp* kiv_job_getimp(const CRefJob* job);
int32_t kiv_job_getindex(const CRefJob* job);
int64_t kiv_job_addref(CRefJob* job);
// At a count of 0 or below: drops the four references, clears the record
// and gives its buffer back.
void kiv_job_release(CRefJob* job);
// Drops the four references and clears type, code, engine and index; the
// owner and count stay.
void kiv_job_reset(CRefJob* job);

// Typed forms for stream classes (complete where they are called).
template <typename Tcp>
void kiv_job_init(CRefJob* job, Tcp* stream, int type, CKivBuff* buff, int32_t code) {
    kiv_job_init_ref(job, static_cast<CRef*>(stream), type, buff, code);
}
template <typename Tcp>
void kiv_job_initv(CRefJob* job, Tcp* stream, int type, CPacketRef* pkt, int32_t code) {
    kiv_job_initv_ref(job, static_cast<CRef*>(stream), type, pkt, code);
}
template <typename Tcp>
void kiv_job_setparam(CRefJob* job, Tcp* second, uint64_t user) {
    kiv_job_setparam_ref(job, static_cast<CRef*>(second), user);
}
template <typename Tcp = CKivTcp>
Tcp* kiv_job_gettcp(const CRefJob* job) {
    return static_cast<Tcp*>(kiv_job_getstreamref(job));
}
template <typename Tcp = CKivTcp>
Tcp* kiv_job_getdestcp(const CRefJob* job) {
    return static_cast<Tcp*>(kiv_job_getdestref(job));
}

// The life release of job 23 (DORELEASELIFE): one life count and one plain
// reference of the stream. The stream unit installs it; the job callback
// that runs job 23 calls it, and so does kiv_job_free for a job 23 freed
// unrun, so the release happens once either way.
typedef void (*KivJobLifeReleaseFn)(CRef* stream);
void kiv_job_set_life_release(KivJobLifeReleaseFn fn);
KivJobLifeReleaseFn kiv_job_get_life_release();
// Runs job 23's life release; once per job, as it clears the job's type.
// The job's own stream reference goes with the job, as for every type.
void kiv_job_run_release_life(CRefJob* job);
// The job-free callback of every role's shards: the releases a job owes
// even unrun (job 23's life release), then kiv_job_release.
void kiv_job_free(void* job);

// The shard counts an engine's shards started with, published by its
// Create and cleared by its Close. Readable from any thread.
struct KivShardCounts {
    int32_t blockSize;    // algorithm and event shards are indexed modulo this
    int32_t algoShards;   // algorithm shards registered
    int32_t eventShards;  // event shards registered
    int32_t timerShards;  // timer shards registered
    int32_t p2pShard;     // the engine's P2P shard index (its instance number)
};

// Shard index for a route, or kNoShard when the job cannot go anywhere.
constexpr int32_t kNoShard = -1;

class CKivShardRoute {
public:
    void Start(const KivShardCounts& c);
    void Stop();
    KivShardCounts Get() const;

    int32_t AlgoShard(uint16_t streamId) const;
    int32_t EventShard(uint16_t streamId) const;
    int32_t TimerShard(uint16_t streamId) const;
    int32_t P2pShard() const;
    // PostRunEvent's rule: a stream-less job to the P2P role, type 25 to the
    // stream's timer shard, any other to its algorithm shard. *role gets
    // the role; the result is the shard index or kNoShard.
    int32_t RunEventShard(int type, bool hasStream, uint16_t streamId, int* role) const;

private:
    // Relaxed: each count is read on its own, and a post racing a restart
    // is refused by the pool when the shard it names is gone.
    std::atomic<int32_t> m_blockSize{0};
    std::atomic<int32_t> m_algo{0};
    std::atomic<int32_t> m_event{0};
    std::atomic<int32_t> m_timer{0};
    std::atomic<int32_t> m_p2p{kNoShard};
};

// File shard of a stream: the parity of its id; 1 without a stream.
inline int32_t KivFileShard(bool hasStream, uint16_t streamId) { return hasStream ? (streamId & 1) : 1; }

// Posts the job to the shard registered with owner on the role's thread
// for key; 0 when queued. A refused job is released (with everything it
// holds; job 23 still performs its life release) and -1 returned.
int kiv_job_post(int role, uint64_t key, void* owner, CRefJob* job);
