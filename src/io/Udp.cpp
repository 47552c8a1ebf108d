/*
 * Keeps a named set of UDP sockets and routes outgoing buffers to the sender's queues. Sockets are
 * made by NewSocket, bound, then put in a map that owns one reference to each. The master socket
 * is also held through m_pMaster, so it carries a second one. Lookups add a reference that the
 * caller gives back. Create and Attach open the set by clearing m_bClosed, Close sets it again and
 * empties the map, and the send methods refuse work while it is set.
 */
#include "io/Udp.h"

#include <string.h>

#include <vector>

#include "base/DebugStr.h"
#include "base/KivBuff.h"
#include "base/KivTools.h"

const char* const kKivMasterSocketName = "__master_kiv_socket__";
const char* const kKivBroadcastSocketName = "__brocast_kiv_socket__";

namespace {

// A null name and "" give the same empty key, which matches Insert, so both address one entry.
KivBytes Key(const char* name) { return KivBytes{name ? name : "", name ? strlen(name) : 0}; }

constexpr int kAddrLen4 = static_cast<int>(sizeof(sockaddr_in));

}  // namespace

CUdp::CUdp() : m_map(kKivUdpMapBuckets) {}

CUdp::~CUdp() {
    if (m_pMaster)
        m_pMaster->Release();
    m_pMaster = nullptr;
}

// The creation reference goes to the caller, who either passes it to the map with Insert or drops
// it when binding fails. Owner and engine are set before any bind, because datagrams may arrive as
// soon as the socket is bound.
CSubUdp* CUdp::NewSocket(const char* name) {
    CSubUdp* s = new CSubUdp();
    s->SetOwner(this);
    s->SetEngine(m_pEngine);
    s->SetP2pName(name);
    return s;
}

// Adds no reference: the map takes over the one the caller holds.
void CUdp::Insert(const char* name, CSubUdp* s) { m_map.Insert(std::string(name ? name : ""), s); }

// Returns the socket with a reference the caller must release, or null. The node found in the map
// is used only inside the section.
CSubUdp* CUdp::GetSubUdp(const char* name) {
    KivBytes k = Key(name);
    CEbrSection sec;
    auto* n = m_map.Find(k);
    if (!n)
        return nullptr;
    CSubUdp* s = n->value;
    // The map may still list a socket whose last release is under way:
    // reviving it would hand out a socket that is being deleted.
    if (!s->TryAddRef())
        return nullptr;
    return s;
}

// The reference taken here lasts until fn has returned, so fn may drop the map's reference, as
// Close does, and the socket still exists for the final Release.
template <typename Fn>
void CUdp::EachSocket(Fn fn) {
    // Collected with a reference each, then worked on outside the section:
    // closing a socket waits for its pollers.
    std::vector<CSubUdp*> v;
    m_map.ForEach(
        [](const std::string&, CSubUdp* const& s, void* user) {
            // As in a lookup: a socket in its last release is skipped.
            if (s->TryAddRef())
                static_cast<std::vector<CSubUdp*>*>(user)->push_back(s);
        },
        &v);
    for (CSubUdp* s : v) {
        fn(s);
        s->Release();
    }
}

sockaddr* CUdp::GetLocalAddr() { return m_pMaster ? m_pMaster->GetLocalAddr() : nullptr; }

// Returns the bind result of the named socket. A failed bind leaves the set closed and empty of
// it; a failed broadcast bind is only logged and does not change the result.
int CUdp::Create(const char* addr, uint16_t port, const char* name, int broadcast) {
    Close();
    CSubUdp* s = NewSocket(name);
    int r = s->Bind(addr, port);
    if (!r) {
        s->Close();
        s->Release();
        return 0;
    }
    m_bClosed.store(0, std::memory_order_release);
    if (name && strcmp(name, kKivMasterSocketName) == 0) {
        if (m_pMaster)
            m_pMaster->Release();
        // Two references from here on: the creation one goes to the map below, this one belongs to
        // m_pMaster.
        s->AddRef();
        m_pMaster = s;
        s->SetPersistent(1);
    }
    Insert(name, s);
    if (broadcast) {
        DebugStr("try to bind brocaster addr\n");
        CSubUdp* b = NewSocket(kKivBroadcastSocketName);
        b->SetBroadcast(1);
        if (b->Bind(addr, kKivBroadcastPort)) {
            Insert(kKivBroadcastSocketName, b);
        } else {
            b->Close();
            DebugStr("bind brocast udp at port %d failed\n", kKivBroadcastPort);
            b->Release();
        }
    }
    return r;
}

int CUdp::ReCreate(const char* addr, uint16_t port, const char* name, int broadcast) {
    // The master is taken out here even if the set already counts as closed, when the Close inside
    // Create returns at once. In an open set that Close then shuts the remaining sockets too.
    CloseP2pSockets(kKivMasterSocketName);
    RemoveP2pSocket(kKivMasterSocketName);
    if (m_pMaster)
        m_pMaster->Release();
    m_pMaster = nullptr;
    return Create(addr, port, name, broadcast);
}

int CUdp::Attach(int fd) {
    Close();
    // The set's tables first: a datagram already waiting on the descriptor
    // reaches the engine as soon as it is adopted, and finds its master
    // socket in an open set.
    CSubUdp* s = NewSocket(kKivMasterSocketName);
    s->SetPersistent(1);
    s->AddRef();
    m_pMaster = s;
    Insert(kKivMasterSocketName, s);
    m_bClosed.store(0, std::memory_order_release);
    s->BindSocket(fd);
    // BindSocket returns nothing, so the descriptor field tells whether adoption worked.
    if (s->GetFd() < 0) {
        // A socket without a descriptor would pass for a working master.
        DebugStr("CUdp::Attach: descriptor %d not adopted\n", fd);
        // The set was opened above, so this runs in full and drops both the map's and m_pMaster's
        // reference.
        Close();
        return 0;
    }
    return 1;
}

int CUdp::Dettach() {
    int r = 0;
    // The looked-up reference keeps the socket alive after m_pMaster lets go of it. Dettach has to
    // come before Close, which would take the entry away. Without a master entry the result is 0.
    CSubUdpHelper h(GetSubUdp(kKivMasterSocketName));
    if (h.Get()) {
        if (m_pMaster)
            m_pMaster->Release();
        m_pMaster = nullptr;
        r = h.Get()->Dettach();
    }
    Close();
    return r;
}

void CUdp::Close() {
    int64_t was = 0;
    // Only the caller that turns 0 into 1 goes on, so concurrent or repeated calls cannot release
    // the map's references twice.
    if (!m_bClosed.compare_exchange_strong(was, 1, std::memory_order_acq_rel))
        return;
    CloseP2pSockets(kKivMasterSocketName);
    RemoveP2pSocket(kKivMasterSocketName);
    CloseP2pSockets(kKivBroadcastSocketName);
    RemoveP2pSocket(kKivBroadcastSocketName);
    if (m_pMaster)
        m_pMaster->Release();
    m_pMaster = nullptr;
    EachSocket([](CSubUdp* s) {
        s->Close();
        s->Release();  // the map's reference
    });
    m_map.Clear();
}

// Nonzero means the name has an entry: a taken name also returns 1, with the existing socket left
// as it is and the new address ignored.
int CUdp::AddBinding(const char* addr, uint16_t port, const char* name) {
    if (CSubUdp* old = GetSubUdp(name)) {
        old->Release();
        DebugStr("AddBinding: duplicate name '%s' already exists, rejected\n", name ? name : "");
        return 1;
    }
    // Runs ahead of the bind, and only while the map is empty.
    if (m_map.Size() == 0 && m_pEngine)
        m_pEngine->Create(nullptr, 0);
    CSubUdp* s = NewSocket(name);
    int r = s->Bind(addr, port);
    if (r) {
        s->SetPersistent(1);
        Insert(name, s);
    } else {
        s->Close();
        s->Release();
    }
    return r;
}

// The returned pointer carries no reference of its own; it is backed by the map's, so callers that
// keep it must add one. An earlier entry of that name is removed first and stays gone if the bind
// fails.
CSubUdp* CUdp::AddP2pSocket(const char* name) {
    RemoveP2pSocket(name);
    CSubUdp* s = NewSocket(name);
    if (!s->Bind(nullptr, 0)) {
        s->Release();
        return nullptr;
    }
    Insert(name, s);
    DebugStr("Add P2p Socket ... %s\n", name ? name : "");
    KivGetKivTools()->TraceAddr(s->GetLocalAddr());
    return s;
}

CSubUdp* CUdp::AddP2pSocketWithExist(const char* name, int* created) {
    if (created)
        *created = 0;
    CSubUdp* s = GetSubUdp(name);
    if (s) {
        if (!s->IsClosed() && s->GetFd() >= 0)
            return s;
        DebugStr("AddP2pSocketWithExist: %s was closed, recreate\n", name ? name : "");
        s->Release();
    }
    s = AddP2pSocket(name);
    if (!s)
        return nullptr;
    if (created)
        *created = 1;
    // Makes both outcomes alike: found or new, the caller owns one reference.
    s->AddRef();
    return s;
}

CSubUdp* CUdp::AddP2pSocketWithExist(const char* name) { return AddP2pSocketWithExist(name, nullptr); }

// Binds to the local IP of the socket named other, with port 0. If that socket is missing or its
// IP is empty, no address is given.
CSubUdp* CUdp::AddP2pSocketWithExistByName(const char* name, const char* other) {
    std::string ip;
    if (CSubUdp* o = GetSubUdp(other)) {
        ip = o->GetLocalIP();
        o->Release();
    }
    if (CSubUdp* s = GetSubUdp(name)) {
        if (!s->IsClosed() && s->GetFd() >= 0)
            return s;
        DebugStr("AddP2pSocketWithExistByName: %s was closed, recreate\n", name ? name : "");
        s->Release();
        RemoveP2pSocket(name);
    }
    CSubUdp* s = NewSocket(name);
    if (!s->BindIPV4(ip.empty() ? nullptr : ip.c_str(), 0)) {
        s->Release();
        return nullptr;
    }
    Insert(name, s);
    DebugStr("Add P2p Socket ... %s\n", name ? name : "");
    KivGetKivTools()->TraceAddr(s->GetLocalAddr());
    s->AddRef();
    return s;
}

CSubUdp* CUdp::AddP2pSocketWithExistByIPPort(const char* name, const char* addr, uint16_t port, int* created) {
    if (created)
        *created = 0;
    // An existing entry is returned with its reference whatever its address, port or state;
    // created stays 0 to tell the caller.
    if (CSubUdp* s = GetSubUdp(name)) {
        DebugStr("AddP2pSocketWithExistByIPPort: duplicate name '%s' rejected\n", name ? name : "");
        return s;
    }
    CSubUdp* s = NewSocket(name);
    if (!s->Bind(addr, port)) {
        s->Close();
        s->Release();
        return nullptr;
    }
    if (created)
        *created = 1;
    Insert(name, s);
    s->AddRef();
    return s;
}

void CUdp::RemoveP2pSocket(const char* name) {
    CSubUdp* target = GetSubUdp(name);
    if (!target)
        return;
    // Removes the entry only while it still holds the socket found above, so
    // a socket inserted under the same name meanwhile keeps its reference.
    struct Ctx {
        CSubUdp* target;
        bool killed;
    } ctx{target, false};
    m_map.UpdateIfFound(
        Key(name),
        [](CSubUdp*& v, void* user) {
            Ctx* c = static_cast<Ctx*>(user);
            c->killed = v == c->target;
            return c->killed;
        },
        &ctx);
    // With the entry removed, two references are dropped, the map's and the lookup's. If another
    // socket had replaced it, only the lookup's goes.
    if (ctx.killed) {
        DebugStr("remove p2p socket %s\n", target->GetP2pName().c_str());
        target->Release();  // the map's
    }
    target->Release();  // the lookup's
}

void CUdp::CloseP2pSockets(const char* name) {
    CSubUdpHelper h(GetSubUdp(name));
    if (h.Get())
        h.Get()->Close();
}

// Reaches only sockets in the map at this moment; NewSocket sets no sink, so later ones need
// another call.
void CUdp::SetUnkownPackSink(IKivUnkownPackSink* sink) {
    EachSocket([sink](CSubUdp* s) { s->SetUnkownPackSink(sink); });
}

void CUdp::Enable_DONTFRAGMENT(int on) {
    EachSocket([on](CSubUdp* s) { s->Enable_DONTFRAGMENT(on); });
}

void CUdp::SetSocketWindowSize(int recv, int size) {
    if (m_pMaster)
        m_pMaster->SetSocketWindowSize(recv, size);
}

int CUdp::__DSendKivBuff(CSubUdp*, CKivBuff* buff) {
    IKivUdpSender* snd = m_pSender.load(std::memory_order_acquire);
    if (IsClosed() || !snd || !buff)
        return -1;
    // The mask strips the other bits of bType before the queue is chosen. A return of 0 means the
    // buffer was posted, not that it was sent.
    uint8_t type = buff->GetSendHead()->bType & kUdpTypeMask;
    if (type == kUdpTypeKeepalive || type == kUdpTypeKeepaliveReply)
        snd->PostBuff(buff, kKivSendQueueTwoStack, 1);
    else if (type == kUdpTypeAck || type == kUdpTypeNotify)
        snd->PostBuff(buff, kKivSendQueueUrgent, 0);
    else
        snd->PostBuff(buff, kKivSendQueueNormal, 0);
    return 0;
}

int CUdp::__DSendP2PBuff(CKivBuff* buff) {
    IKivUdpSender* snd = m_pSender.load(std::memory_order_acquire);
    if (IsClosed() || !snd || !buff)
        return -1;
    snd->PostBuff(buff, kKivSendQueueNormal, 0);
    return 0;
}

// Wraps raw bytes for an explicit address, using the master when no socket is given. Only a closed
// set or a missing sender returns -1; unusable arguments or a failed Bind return 0 with nothing
// posted.
int CUdp::__DSendKivBuff(CSubUdp* sock, const sockaddr* to, const unsigned char* data, int32_t len) {
    IKivUdpSender* snd = m_pSender.load(std::memory_order_acquire);
    if (IsClosed() || !snd)
        return -1;
    if (!sock)
        sock = m_pMaster;
    if (!sock || !to || !data || len < 0)
        return 0;
    CKivBuffPTRAutoFree b(GetEmptyKivBuff(len));
    b->ResetCreateTickCount();
    b->SetTo(sock);
    b->m_bSendFlags |= kBuffFlagRaw;
    if (!b->Bind(data, len))
        return 0;
    b->EnsureAddrs();
    // The length follows the family: an IPv4 caller may pass just a sockaddr_in, and copying
    // kKivAddrSize could read past it.
    memcpy(b->GetToAddr(), to, to->sa_family == AF_INET ? kAddrLen4 : kKivAddrSize);
    snd->PostBuff(b.Get(), kKivSendQueueTwoStack, 0);
    return 0;
}

void CUdp::PostSendEvent(uint16_t) {
    if (IKivUdpSender* snd = m_pSender.load(std::memory_order_acquire))
        snd->PostSendEvent();
}
