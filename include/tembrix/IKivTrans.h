#pragma once
// Relay punch channels of an engine (ITembrix::GetKivTrans): each open
// channel announces its relay channel id, the hash of its name, to a relay
// server for up to 15 seconds, so that the server pairs this device with the
// peer that announces the same name. A stream then connects through the
// relay by naming the channel in ITembrix::Connect.
//
// The slot order of this interface is part of the binary interface.

class IKivTrans {
public:
    // Opens (or replaces) the channel of that name towards host:port, sent
    // from the socket of that name (null or empty: the master socket). An
    // empty host only closes the channel of that name.
    virtual void OpenChannel(const char* host, unsigned short port, const char* name, const char* socketName) = 0;
    // Closes the channel of that name (host and port are not used); 1 when
    // one was closed, else 0.
    virtual int CloseChannel(const char* host, unsigned short port, const char* name) = 0;
    virtual void CloseAllChannels() = 0;
};
