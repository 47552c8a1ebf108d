// Writes the seed corpora: valid packets of every parser the harnesses
// drive, most of them recorded from two machines talking in virtual time.
//   kiv_fuzz_seeds fuzz/corpus
// Each seed goes to <dir>/<harness>/seed-<name>; files already there stay.

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/KivBuff.h"
#include "base/KivFifoList.h"
#include "base/PackHead.h"
#include "link/AckMap.h"
#include "link/FecGroup.h"
#include "stream/InterCmd.h"
#include "support/MachinePair.h"

namespace {
typedef std::vector<uint8_t> Bytes;
std::string g_dir;

void Write(const std::string& harness, const std::string& name, const Bytes& b) {
    const std::string dir = g_dir + "/" + harness;
    mkdir(dir.c_str(), 0755);
    const std::string path = dir + "/seed-" + name;
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) {
        perror(path.c_str());
        return;
    }
    if (!b.empty())
        fwrite(b.data(), 1, b.size(), f);
    fclose(f);
}

void PutU16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
void PutU32(Bytes& b, uint32_t v) {
    PutU16(b, static_cast<uint16_t>(v >> 16));
    PutU16(b, static_cast<uint16_t>(v));
}

// A recorded session: the client sends a little on both channels, then closes.
struct Session {
    std::vector<sim::WirePacket> aw, bw;
    Session() {
        sim::MachinePair s(sim::MachinePath(100, 4));
        s.ca.msgBytes = s.cb.msgBytes = 1000;
        s.Bulk(3000, 2000, 3000, 2000);
        s.Make();
        sim::RecordWire(s.sched, *s.a, &aw);
        sim::RecordWire(s.sched, *s.b, &bw);
        s.Connect();
        s.RunUntil([&] { return s.a->ReceivedAll() && s.b->ReceivedAll(); }, sim::Sec(2));
        s.sched.RunFor(sim::Sec(5));  // a keepalive and its reply
        s.a->CloseStream(0);
        s.RunUntil([&] { return s.a->LocalClosed() && s.b->LocalClosed(); }, sim::Sec(3));
    }
};

// The first few packets of each type a side sent.
std::vector<const sim::WirePacket*> Pick(const std::vector<sim::WirePacket>& all, uint8_t type, size_t n) {
    std::vector<const sim::WirePacket*> r = sim::Select(all, type);
    if (r.size() > n)
        r.resize(n);
    return r;
}

void Packets(const Session& s) {
    const uint8_t types[] = {kUdpTypeKeepalive, kUdpTypeKeepaliveReply, kUdpTypeConnect, kUdpTypeAck, kUdpTypeData};
    for (const auto* all : {&s.aw, &s.bw}) {
        const char side = all == &s.aw ? 'a' : 'b';
        for (uint8_t t : types) {
            int i = 0;
            for (const sim::WirePacket* p : Pick(*all, t, 2)) {
                const std::string name = std::string(1, side) + "-type" + std::to_string(t) + "-" + std::to_string(i++);
                Write("attach", name, p->bytes);
                if (t == kUdpTypeAck)
                    Write("ack", name, p->bytes);
                if (t == kUdpTypeConnect)
                    Write("connect", name, p->bytes);
            }
        }
    }
    // A relayed step 1 with its trailer and connect data.
    Bytes relayed = sim::MakeConnectWire(1, 0, 0x0102, 0, 0, 0x11223344, 0, kConnectPacketSize + 3);
    Write("attach", "relayed-connect", relayed);
    Write("connect", "relayed", relayed);
}

// Acknowledgements with maps the builder cut, as the receiver sends them.
void Acks() {
    const uint32_t runs[][6] = {{1, 3, 2, 1, 5, 0}, {10, 70, 200, 1, 63, 4000}};
    int i = 0;
    for (const auto& r : runs) {
        CKivAckMapBuilder mb;
        mb.Clear();
        for (int j = 0; j < 6; ++j)
            if (r[j])
                mb.AddRun(j % 2 == 0, r[j]);
        mb.Finish();
        const CKivAckMapBuilder::Piece& pc = mb.Pieces().front();
        KivAckFields f;
        f.nEcho = 77;
        f.nCumAck = 1000;
        f.nMapBase = 1001;
        f.nMapLen = static_cast<uint16_t>(pc.nLen);
        f.nWindow = 1 << 20;
        f.nLoss = 3;
        f.nReorder = 2;
        CKivBuff* b = GetEmptyKivBuff(kUdpHeadAckSize - kUdpHeadSize + pc.nLen);
        unsigned char* d = b->ChangeDataPoint(kUdpHeadAckSize - kUdpHeadSize + pc.nLen);
        KivAckWriteHead(d, f);
        memcpy(d + kUdpHeadAckSize, mb.Bytes().data() + pc.nOffset, static_cast<size_t>(pc.nLen));
        b->CpyPtrHead();
        b->PatchTimeCode();
        Write("ack", "map-" + std::to_string(i++), Bytes(b->GetBuff(), b->GetBuff() + b->GetLen()));
        b->Release();
    }
}

struct FecTx : IFecSendChannel {
    uint16_t ctr = 0;
    uint16_t& FecGroupCounter() override { return ctr; }
};

// One encoded group on the wire: its data packets, then its repair packets.
std::vector<Bytes> FecGroupWire(int k, int n, uint32_t first, uint16_t gid, int minLen = 20) {
    FecTx tx;
    tx.ctr = gid;
    CKivFecEnGroup en;
    en.SetOwner(&tx);
    en.Init(k, n);
    std::vector<CKivBuff*> data;
    for (int i = 0; i < k; ++i) {
        const int len = minLen + 13 * i;
        UdpHead h{};
        h.nSendIndex = h.nSeq = first + static_cast<uint32_t>(i);
        h.nMsgIndex = static_cast<uint32_t>(i) + 1;
        h.nDesStreamID = 0x0304;
        h.bType = kUdpTypeData | kUdpTypeChannel;
        CKivBuff* b = GetEmptyKivBuff(len);
        unsigned char* d = b->ChangeDataPoint(len);
        memcpy(d, &h, kUdpHeadSize);
        for (int j = 0; j < len; ++j)
            d[kUdpHeadSize + j] = static_cast<uint8_t>(i * 31 + j);
        b->CpyPtrHead();
        en.Push(b);
        data.push_back(b);
    }
    std::vector<Bytes> out;
    std::vector<CKivBuff*> repairs;
    while (CKivBuff* r = data.back()->GetRepairBuff())
        repairs.push_back(r);
    for (CKivBuff* b : data) {
        b->PatchTimeCode();
        out.emplace_back(b->GetBuff(), b->GetBuff() + b->GetLen());
        b->Release();
    }
    for (CKivBuff* r : repairs) {
        r->PatchTimeCode();
        out.emplace_back(r->GetBuff(), r->GetBuff() + r->GetLen());
        r->Release();
    }
    return out;
}

void Fec() {
    // Crafted form: a group with its first data packet lost, then a decode.
    const int k = 3, n = 5;
    const uint32_t first = 500;
    std::vector<Bytes> w = FecGroupWire(k, n, first, 0);
    Bytes c{0};
    PutU32(c, first);
    PutU16(c, 4096);
    for (size_t i = 1; i < w.size(); ++i) {
        c.push_back(i + 1 == w.size() ? 1 : 0);
        PutU16(c, static_cast<uint16_t>(w[i].size()));
        c.insert(c.end(), w[i].begin(), w[i].end());
    }
    Write("fec", "crafted-3-5", c);
    // A repair packet under 64 group ids with a small window: the table must
    // drop the oldest repairs to stay within its bound.
    std::vector<Bytes> big = FecGroupWire(4, 6, first, 0, 1200);
    Bytes e{0};
    PutU32(e, first);
    PutU16(e, 8);
    e.push_back(0xFC);
    PutU16(e, static_cast<uint16_t>(big.back().size()));
    e.insert(e.end(), big.back().begin(), big.back().end());
    Write("fec", "crafted-evict", e);
    // Real-group form: (k, n, largest payload, lost masks, first, group id, payloads).
    const struct {
        uint8_t k, n, maxPayload;
        uint32_t lostData, lostRepair, first;
        uint16_t gid;
    } real[] = {{4, 5, 100, 0x2, 0, 7, 0}, {9, 3, 60, 0x5, 0x1, 0xFFFFFFFEu, 0xFFFF}, {0, 3, 1, 0x1, 0, 1, 3}};
    int i = 0;
    for (const auto& r : real) {
        Bytes b{1, r.k, r.n, r.maxPayload};
        PutU32(b, r.lostData);
        PutU32(b, r.lostRepair);
        PutU32(b, r.first);
        PutU16(b, r.gid);
        for (int j = 0; j < 400; ++j)
            b.push_back(static_cast<uint8_t>(j * 7));
        Write("fec", "real-" + std::to_string(i++), b);
    }
}

void Reassembly() {
    // Messages of every kind, one with an empty payload, cut at a few points.
    Bytes stream;
    const uint8_t flags[] = {0, kPackFlagInternal, kPackFlagFrame, kPackFlagEncrypted, kPackFlagInternal};
    const uint32_t lens[] = {10, 3, 0, 700, 40};
    for (int i = 0; i < 5; ++i) {
        unsigned char head[kPackHeadSize];
        KivPackHeadWrite(head, flags[i], lens[i]);
        stream.insert(stream.end(), head, head + kPackHeadSize);
        for (uint32_t j = 0; j < lens[i]; ++j)
            stream.push_back(static_cast<uint8_t>(i + j));
    }
    for (uint8_t mode : {1, 0, 5}) {
        Bytes b{mode, 3};
        PutU16(b, 1);
        PutU16(b, 7);
        PutU16(b, 300);
        b.insert(b.end(), stream.begin(), stream.end());
        Write("reasm", "mode" + std::to_string(mode), b);
    }
    // A refused head behind a good message.
    Bytes bad{1, 1};
    PutU16(bad, 4);
    unsigned char head[kPackHeadSize];
    KivPackHeadWrite(head, 0, 2);
    bad.insert(bad.end(), head, head + kPackHeadSize);
    bad.push_back(9);
    bad.push_back(9);
    KivPackHeadWrite(head, 0, 0x80000000u);
    bad.insert(bad.end(), head, head + kPackHeadSize);
    Write("reasm", "refused-head", bad);
}

void Batches() {
    CKivFifoList list;
    const int lens[] = {5, 0, 17};
    for (int i = 0; i < 3; ++i) {
        Bytes item(static_cast<size_t>(lens[i]), static_cast<uint8_t>(0x40 + i));
        list.AddBuff(item.data(), static_cast<int32_t>(item.size()));
    }
    IKivBuff* b = list.BuildOneBuff(0x1234);
    Write("batch", "three", Bytes(b->GetBuff(), b->GetBuff() + b->GetLen()));
    b->Destroy();
    b = list.BuildOneBuff(7);
    Write("batch", "empty", Bytes(b->GetBuff(), b->GetBuff() + b->GetLen()));
    b->Destroy();
}

void Addresses() {
    const char* texts[] = {"127.0.0.1", "010.001.000.255", "::1", "fe80::1:2:3:4", "::ffff:192.168.1.2",
                           "2001:db8:0:0:0:0:2:1", "64:ff9b::10.0.0.1", "1:2:3:4:5:6:7:8",
                           // Refused: forms beyond the platform's grammar.
                           "1:2:3:4:5:6:7:8:", "1::2:", "1:2:3:4::5:6:7:8", "00001::", "::ffff:01.02.03.004"};
    int i = 0;
    for (const char* t : texts)
        Write("addr", std::to_string(i++), Bytes(t, t + strlen(t)));
}

// The client's datagrams of a session, replayed to the server in the harness's record form.
void Machine(const Session& s) {
    Bytes b{0};
    size_t n = 0;
    for (const sim::WirePacket& p : s.aw) {
        const uint8_t t = p.Type();
        if (t == kUdpTypeConnect || n >= 24)
            continue;
        b.push_back(0x20 | 1);
        PutU16(b, static_cast<uint16_t>(p.bytes.size()));
        b.insert(b.end(), p.bytes.begin(), p.bytes.end());
        ++n;
    }
    Write("machine", "replay", b);
    // The same on a lossy link with FEC offered.
    b[0] = 0x05;
    Write("machine", "replay-lossy-fec", b);
    // A keepalive and an acknowledgement from a stranger, small windows.
    Bytes x{0x02};
    for (const sim::WirePacket* p : {Pick(s.aw, kUdpTypeKeepalive, 1).front(), Pick(s.aw, kUdpTypeAck, 1).front()}) {
        x.push_back(0x10 | 2);
        PutU16(x, static_cast<uint16_t>(p->bytes.size()));
        x.insert(x.end(), p->bytes.begin(), p->bytes.end());
    }
    Write("machine", "stranger", x);
    // Handshake steps again after the connect, one echoing a time stamp far in the past.
    Bytes h{0};
    for (uint32_t step : {3u, 1u}) {
        const Bytes w = sim::MakeConnectWire(step, 0x0304, 0x0102, 5, step == 3 ? 1 : 0);
        h.push_back(0x20 | 2);
        PutU16(h, static_cast<uint16_t>(w.size()));
        h.insert(h.end(), w.begin(), w.end());
    }
    Write("machine", "handshake-again", h);
    // The client's own handshake steps, fed while it connects.
    Bytes early{0x20};
    for (const sim::WirePacket* p : Pick(s.aw, kUdpTypeConnect, 2)) {
        early.push_back(0x20 | 1);
        PutU16(early, static_cast<uint16_t>(p->bytes.size()));
        early.insert(early.end(), p->bytes.begin(), p->bytes.end());
    }
    Write("machine", "handshake-early", early);
}

// One command of each internal code and a file command, length fixed up
// (mode 1) or as given (mode 2: the head's own length, also completed).
void InterCmds() {
    struct Seed {
        const char* name;
        uint8_t main, sub;
        Bytes payload;
        uint32_t seq;
    };
    Bytes name{0, 4, 'e', 't', 'h', '0'};
    Bytes sub{0, 1, 0, 2, 0, 3, 1, 0, 3, 'w', 'l', '0'};
    Bytes cfg(131, 0x11);
    PutU32(cfg, 2);
    cfg.push_back('{');
    cfg.push_back('}');
    const Seed seeds[] = {
        {"linkcpy", kInterCmdMainInternal, KIV_INTERNAL_CMD_LINKCPY, {0, 5, 0, 6}, 0},
        {"linkpop", kInterCmdMainInternal, KIV_INTERNAL_CMD_LINK_POP, {}, 0},
        {"p2preq", kInterCmdMainInternal, KIV_INTERNAL_CMD_P2P_REQUEST, Bytes(131, 0x22), 0},
        {"p2pcfg", kInterCmdMainInternal, KIV_INTERNAL_CMD_P2PCONFIG_AND_P2P, cfg, 0},
        {"nouser", kInterCmdMainInternal, KIV_INTERNAL_CMD_P2P_NOT_FINDUSER, Bytes(131, 0x33), 0},
        {"userlist", kInterCmdMainInternal, KIV_INTERNAL_CMD_USERLIST, {}, 0},
        {"wndupdate", kInterCmdMainInternal, KIV_INTERNAL_CMD_WNDUPDATE, {0, 1, 0, 0}, 0},
        {"setmpmaster", kInterCmdMainInternal, SET_MPMASTER, Bytes{0, 9, 1, name[0], name[1], 'e', 't', 'h', '0'}, 0},
        {"subpath", kInterCmdMainInternal, SUBPATH_MASTER, sub, 0},
        {"file", kInterCmdMainFile, 21, Bytes(40, 0x44), 5},
    };
    for (const Seed& s : seeds) {
        Bytes b(1 + kInterCmdHeadSize);
        KivInterCmdWriteHead(b.data() + 1, s.main, s.sub, static_cast<uint32_t>(s.payload.size()), s.seq);
        b.insert(b.end(), s.payload.begin(), s.payload.end());
        b[0] = 1;
        Write("intercmd", s.name, b);
        b[0] = 2;
        Write("intercmd", std::string(s.name) + "-done", b);
    }
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
        return 2;
    }
    g_dir = argv[1];
    mkdir(g_dir.c_str(), 0755);
    {
        Session s;
        Packets(s);
        Machine(s);
    }
    Acks();
    Fec();
    Reassembly();
    Batches();
    Addresses();
    InterCmds();
    return 0;
}
