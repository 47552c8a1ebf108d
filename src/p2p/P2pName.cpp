#include "p2p/P2pName.h"

#include <cstdio>
#include <cstring>

#include "base/KivTools.h"
#include "base/UdpHead.h"

namespace {

std::string TextUpToNul(const unsigned char* p, int n) {
    if (n <= 0)
        return std::string();
    const void* z = memchr(p, 0, static_cast<size_t>(n));
    const int m = z ? static_cast<int>(static_cast<const unsigned char*>(z) - p) : n;
    return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(m));
}

// Bytes [off, off + n) of data, clipped to what data holds.
std::string Field(const unsigned char* data, int len, int off, int n) {
    if (off >= len)
        return std::string();
    return TextUpToNul(data + off, n < len - off ? n : len - off);
}

}  // namespace

std::vector<unsigned char> KivBuildRegisterData(const char* sn, const char* pass) {
    const size_t snLen = sn ? strlen(sn) : 0;
    size_t passLen = pass ? strlen(pass) : 0;
    if (passLen > static_cast<size_t>(kKivRegisterPassMax))
        passLen = kKivRegisterPassMax;
    std::vector<unsigned char> d(kKivRegisterMagic, kKivRegisterMagic + 4);
    d.push_back(passLen ? 2 : 1);
    d.push_back(static_cast<unsigned char>(snLen & 0xff));
    if (passLen)
        d.push_back(static_cast<unsigned char>(passLen));
    d.insert(d.end(), sn, sn + snLen);
    if (passLen)
        d.insert(d.end(), pass, pass + passLen);
    return d;
}

KivRegisterParse KivParseRegisterData(const unsigned char* data, int len, KivRegisterData* out) {
    out->sn.clear();
    out->pass.clear();
    if (!data || len <= 0)
        return kKivRegisterEmpty;
    if (len > kKivRegisterDataMax)
        return kKivRegisterTooLong;
    if (len >= 4 && memcmp(data, kKivRegisterMagic, 4) == 0) {
        const int count = len > 4 ? data[4] : 0;
        if (count > 2)
            return kKivRegisterBadCount;
        const int snLen = len > 5 ? data[5] : 0;
        if (count == 2) {
            const int passLen = len > 6 ? data[6] : 0;
            out->sn = Field(data, len, 7, snLen);
            out->pass = Field(data, len, 7 + snLen, passLen);
        } else {
            out->sn = Field(data, len, 6, snLen);
        }
        return kKivRegisterOk;
    }
    out->sn = TextUpToNul(data, len);
    return kKivRegisterOk;
}

bool KivCopySN(char (&dst)[kKivP2pSNSize], const char* text) {
    memset(dst, 0, sizeof(dst));
    if (!text)
        return false;
    const size_t n = strnlen(text, kKivSNMax + 1);
    memcpy(dst, text, n > static_cast<size_t>(kKivSNMax) ? kKivSNMax : n);
    return n > static_cast<size_t>(kKivSNMax);
}

std::string KivReadSN(const unsigned char* field) { return TextUpToNul(field, kKivSNMax); }

void KivBuildP2pRequest(const KivP2pRequest& r, unsigned char out[kKivP2pRequestLen]) {
    memset(out, 0, kKivP2pRequestLen);
    out[kKivP2pReqFlagsOff] = r.flags;
    KivStoreBe16(out + kKivP2pReqIndexOff, r.index);
    char f[kKivP2pSNSize];
    KivCopySN(f, r.from.c_str());
    memcpy(out + kKivP2pReqFromOff, f, kKivSNMax);
    KivCopySN(f, r.to.c_str());
    memcpy(out + kKivP2pReqToOff, f, kKivSNMax);
}

bool KivParseP2pRequest(const unsigned char* data, int len, KivP2pRequest* out) {
    if (!data || len < kKivP2pRequestLen)
        return false;
    out->flags = data[kKivP2pReqFlagsOff];
    out->index = KivLoadBe16(data + kKivP2pReqIndexOff);
    out->from = KivReadSN(data + kKivP2pReqFromOff);
    out->to = KivReadSN(data + kKivP2pReqToOff);
    return true;
}

std::vector<unsigned char> KivBuildP2pConfig(const unsigned char request[kKivP2pRequestLen], const char* text,
                                             uint32_t textLen) {
    if (!text)
        textLen = 0;
    std::vector<unsigned char> d(static_cast<size_t>(kKivP2pConfigFixed) + textLen);
    unsigned char* p = d.data();
    memcpy(p, request, kKivP2pRequestLen);
    KivStoreBe32(p + kKivP2pRequestLen, textLen);
    if (textLen)
        memcpy(p + kKivP2pConfigFixed, text, textLen);
    return d;
}

bool KivParseP2pConfig(const unsigned char* data, int len, KivP2pRequest* req, std::string* text) {
    if (!data || len < kKivP2pConfigFixed)
        return false;
    const uint32_t n = KivLoadBe32(data + kKivP2pRequestLen);
    if (n != static_cast<uint32_t>(len - kKivP2pConfigFixed))
        return false;
    KivParseP2pRequest(data, len, req);
    text->assign(reinterpret_cast<const char*>(data + kKivP2pConfigFixed), n);
    return true;
}

std::string KivP2pIndexText(uint16_t index) {
    char t[8];
    snprintf(t, sizeof(t), "%03u", static_cast<unsigned>(index));
    return t;
}

std::string KivP2pRelayKey(uint32_t role, const char* ownSN, const char* peerSN, uint16_t index) {
    const std::string idx = KivP2pIndexText(index);
    const char* caller = role == 1 ? ownSN : peerSN;
    const char* callee = role == 1 ? peerSN : ownSN;
    std::string k(caller ? caller : "");
    k += idx;
    k += '\x40';
    k += callee ? callee : "";
    k += idx;
    return k;
}

std::string KivP2pRendezvousName(const char* sn, uint16_t index) {
    const std::string t = std::string(sn ? sn : "") + KivP2pIndexText(index);
    char out[24];
    snprintf(out, sizeof(out), "%016X", KivGetKivTools()->GetHashLong(t.c_str()));
    return out;
}
