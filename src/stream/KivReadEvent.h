#pragma once
// A stream's receive hook: a bound pin takes the stream's received data
// instead of the application's sink (CKivTcp::BindReadPin).

class CKivBuff;

class IKivReadEvent {
public:
    // One received data message as one buffer; returns the bytes consumed at
    // once (they leave the stream's pending receive count right away).
    virtual long OnKivTcpReadBuff(CKivBuff* buff) = 0;

protected:
    ~IKivReadEvent() = default;
};
