// Settings of every session of the layer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vorl/error.hpp"
#include "vorl/log.hpp"

namespace vorl {

class TlsContext;

// Hears what the sessions of a Config do, for the application's figures.
// Calls come from the sessions' executors, on any thread, and must be quick.
class SessionObserver {
public:
    virtual ~SessionObserver() = default;
    virtual void SessionOpened() {}
    virtual void SessionClosed() {}
    // The round-trip time of a keepalive ping that was answered.
    virtual void KeepaliveRtt(std::chrono::nanoseconds) {}
    // A pool dialled a new session for a slot that had held one.
    virtual void PoolRedialed() {}
    // A pool's dial of one server failed: connecting, the TLS handshake,
    // making the session or its first ping; err says why.
    virtual void PoolDialFailed(const error_code& /*err*/) {}
    // A pool's dial for a slot ended: with a session (made), or with every
    // server it tried failed (not made).
    virtual void PoolDialEnded(bool /*made*/) {}
};

// The log lines a peer can cause at will, one limit per kind. They belong to
// a Config, so every session made with it (in the tunnel: every session of
// the process) shares them, and a flood spread over many sessions is held too.
struct PeerLineLimits {
    LineLimit missingStream;    // "frame for missing stream"
    LineLimit discardedData;    // "Discarding data for stream"
    LineLimit streamLimit;      // "stream limit reached"
    LineLimit backlogExceeded;  // "backlog exceeded"
};

struct Config {
    // Capacity of the queue of unacknowledged opens and of the accept queue.
    int64_t AcceptBacklog = 256;
    bool EnableKeepAlive = true;
    std::chrono::nanoseconds KeepAliveInterval = std::chrono::seconds(30);
    // Bound on sending one frame, and on waiting for a ping's answer.
    std::chrono::nanoseconds ConnectionWriteTimeout = std::chrono::seconds(10);
    // Largest receive window a stream grants its peer.
    uint32_t MaxStreamWindowSize = 524288;
    // Most streams one session holds at once; a SYN beyond it is refused with RST.
    int64_t MaxStreams = 65536;
    std::shared_ptr<LogWriter> LogOutput = FdLogWriter(2);
    PeerLineLimits LogLimits;
    // Empty: streams are not sealed. Otherwise "aes-128-gcm", "aes-192-gcm" or "aes-256-gcm".
    std::string CipherType;
    std::string Password;
    // Set: every session connection runs TLS, handshaken before the session
    // is made (by the pool when it dials; by the accepting server).
    std::shared_ptr<const TlsContext> Tls;
    // May be null.
    std::shared_ptr<SessionObserver> Observer;

    // The stream key, derived from Password on first use and kept.
    const std::vector<uint8_t>& getKey();

private:
    std::once_flag keyOnce_;
    std::vector<uint8_t> key_;
};

// A fresh record holding the defaults.
std::shared_ptr<Config> DefaultConfig();

// Checks the record; the first failing test decides the error.
error_code VerifyConfig(const Config& c);

}  // namespace vorl
