#pragma once
// The application's cipher for stream payloads. The library has no cipher
// of its own and no key exchange: it hands the payload of each message to
// this object on the way into a stream's send queue and back to it when the
// peer's message has been reassembled. Keys, algorithm and nonces are the
// application's; connect data (the init data of Connect) travels in the
// clear, so keys must be agreed on beforehand or over an encrypted channel.
//
// Which bytes the cipher covers: the payload of every message of a crypto
// channel that is on. Crypto channel 0 is the message channel (SendMsg and
// the message forms), 1 the data channel (SendBuff and the data forms), 2
// the stream's internal commands; 0 and 1 are on and 2 is off by default
// (IKivTcp::SetCryptoChannel). Not covered: datagram headers,
// acknowledgements, keepalives, the close (FIN), unreliable datagrams
// (__DSendKivBuff2, type 9), internal commands unless channel 2 is on at
// both ends, and register tunnels and multipath paths that have no cipher
// of their own (they never take the engine's, ITembrix::SetKivCrypto).
//
// Order: per stream and crypto channel, Encrypt is called in the order the
// messages go on the wire (it runs under the stream's send lock), and the
// peer calls Decrypt once per message in that same order, on the stream's
// algorithm thread. A cipher may therefore use a per-stream, per-channel
// message counter as an implicit nonce. One cipher object serves many
// streams and threads at once and must be safe for that.
//
// Life: the object and its user value must outlive every stream that uses
// them, the engine's pair every stream of that engine. A cipher and its
// user value are always read together, so replacing them while data flows
// never hands one cipher another's user value.
//
// Results: Encrypt returns the encrypted length, above 0 and at most the
// capacity (length + ExtraSize, ExtraSize of 65537 or more counting as
// 256); Decrypt returns the plain length, above 0 and at most the source
// length (its capacity equals the source length). Anything else, and a
// negative ExtraSize, is a failure: the stream reports OnCryptEvent (2 on
// sending, 3 on receiving) and breaks. OnCryptEvent 4 tells once per stream
// that the peer encrypts; 5 that an encrypted message arrived on a crypto
// channel with no cipher, which also breaks the stream.
//
// The library calls only Encrypt, Decrypt and ExtraSize; the other
// operations are the application's own and have default bodies.

class IKivTcp;

class IKivCrypto {
public:
    // The application's own uses; never called by the library.
    virtual long GetVersion() { return 0; }
    virtual long SetKey(const unsigned char* /*key*/, int /*len*/) { return 0; }
    virtual void ClearKey() {}

    virtual int Encrypt(IKivTcp* tcp, void* user, int channel, const unsigned char* src, int len, unsigned char* dst,
                        int capacity) = 0;
    virtual int Decrypt(IKivTcp* tcp, void* user, int channel, const unsigned char* src, int len, unsigned char* dst,
                        int capacity) = 0;

    // The application's own use; never called by the library.
    virtual long GetBlockSize() { return 0; }

    // Bytes Encrypt may add to a message.
    virtual int ExtraSize() = 0;

protected:
    ~IKivCrypto() = default;
};
