#pragma once
// Message reassembly: a channel's byte stream of PACKHEAD-framed messages,
// fed packet by packet in order, comes back as complete messages. Messages
// are counted records (CPacketRef) whose payload is a list of buffer
// fragments (packets shared without copying where they belong wholly to the
// message), or a single copied buffer (the payload view).
//
// Every function accepts null and then does nothing and returns 0 or null.

#include <cstdint>

class CKivBuff;
struct CPacketRef;
struct CPacketReassembler;

// kiv_packetreasm_feed's result when the stream carried an invalid message
// head; the reassembler refuses further input until it is cleared.
constexpr int kKivReasmProtocolError = -1;
// Default for the largest payload a reassembler accepts; lengths of 2^31 and
// more are refused whatever the setting.
constexpr int32_t kKivReasmDefaultMaxPayload = 0x7fffffff;

CPacketReassembler* kiv_packetreasm_construct();
// Consumes the buffer's bytes from its current start. Returns the number of
// ready messages, or kKivReasmProtocolError (messages completed before the
// bad head stay on the ready list).
int kiv_packetreasm_feed(CPacketReassembler* r, CKivBuff* b, long keep);
int kiv_packetreasm_getreadycount(CPacketReassembler* r);
int kiv_packetreasm_iserror(CPacketReassembler* r);
// Payload lengths above max (at least 0) become protocol errors.
void kiv_packetreasm_setmaxpayload(CPacketReassembler* r, int32_t max);
CPacketRef* kiv_packetreasm_getready(CPacketReassembler* r, int i);
void kiv_packetreasm_clearready(CPacketReassembler* r);
// Drops everything, the error state included; the reassembler stays usable.
void kiv_packetreasm_clear(CPacketReassembler* r);
void kiv_packetreasm_destroy(CPacketReassembler* r);

long kiv_packetref_addref(CPacketRef* m);
void kiv_packetref_release(CPacketRef* m);
void kiv_packetref_reset(CPacketRef* m);
int kiv_packetref_isframe(CPacketRef* m);
int kiv_packetref_isinternal(CPacketRef* m);
int kiv_packetref_isencrypted(CPacketRef* m);
int kiv_packetref_getpayloadlen(CPacketRef* m);
int kiv_packetref_getfragcount(CPacketRef* m);
CKivBuff* kiv_packetref_getfrag(CPacketRef* m, int i);
int kiv_packetref_ispayloadviewready(CPacketRef* m);
CKivBuff* kiv_packetref_getpayloadview(CPacketRef* m);
// The payload as one buffer, with a reference for the caller; null for an empty payload.
CKivBuff* kiv_packetref_trygetcontiguousbuff(CPacketRef* m);
// A new buffer holding a copy of the payload; null for an empty payload.
CKivBuff* kiv_packetref_tokivbuff(CPacketRef* m);
int kiv_packetref_replacebuff(CPacketRef* m, CKivBuff* b);
