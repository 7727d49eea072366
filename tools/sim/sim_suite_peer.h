// A simulated suite server on a loopback TCP link: it speaks the session
// protocol and the device protocol from their wire tables, without any code
// of this server, and can stand as the device directive handler, as the
// GUI server's services, or as a device's session.
//
// One link carries many sessions. Sessions the server opens towards the
// peer (set requests) are answered from a script per service and recorded;
// sessions the peer opens itself are kept by their own id.
//
// Not thread-safe: the owner calls poll() from one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace simpeer {

// ---- session-protocol messages ----
std::string be32(uint32_t v);
uint32_t rd32(const std::string &s, size_t off);
uint32_t opcodeOf(const std::string &m);

// ---- device-protocol messages ----
enum : uint8_t { T_BYTE = 0, T_INT = 2, T_STRING = 4, T_BYTES = 5, T_SERIAL = 7 };

struct Arg {
    uint8_t type;
    int32_t num;
    std::string text;
};
inline Arg byteArg(int32_t v) { return {T_BYTE, v, {}}; }
inline Arg intArg(int32_t v) { return {T_INT, v, {}}; }
inline Arg strArg(const std::string &s) { return {T_STRING, 0, s}; }
inline Arg snArg(const std::string &s) { return {T_SERIAL, 0, s}; }
inline Arg bytesArg(const std::string &s) { return {T_BYTES, 0, s}; }

struct Bvp {
    uint8_t pdu = 0;
    uint32_t requestId = 0;
    uint8_t index = 0;
    uint16_t group = 0;
    std::string args;  // raw argument bytes
};

// A whole message with the arguments written back to back.
std::string bvpBuild(uint8_t pdu, uint32_t requestId, uint16_t group, uint8_t index,
                     const std::vector<Arg> &args);
// Header fields and the argument bytes; false for a malformed message.
bool bvpParse(const std::string &m, Bvp &out);
// Reads the argument bytes by a type string ("7422": serial, string, int,
// int); table rows repeat the types until the end marker. false when the
// bytes do not match.
bool bvpArgs(const std::string &argBytes, const std::string &types, std::vector<Arg> &out,
             bool table = false);

// ---- the peer ----
struct SetAnswer {
    std::string text = "(reply :status (success))";
    bool silent = false;  // never answer; the session stays open
    bool close = false;   // end the session without answer
    uint32_t delayMs = 0; // answer this long after the request arrived
};

// A device as the key store of the device directive handler knows it: by
// its client id (42 upper-case hex digits), its ids, and either the
// one-time password of its first connection or the keys saved after it.
struct DeviceKeys {
    uint32_t domainId = 0;
    uint32_t deviceId = 0;
    std::string otp;        // firstconnotp
    std::string ourPrivate; // ekoprvkey, hex; empty until saved
    std::string theirPublic; // devpubkey, hex
};

struct ServerSession {
    uint32_t serverId = 0;
    uint32_t ourId = 0;
    std::string service;  // for sessions the server opened
    std::vector<std::string> data;  // payloads received
    bool ended = false;
};

class SimSuitePeer {
public:
    // pet non-zero: the link opens with that protocol tag, as devices and
    // suite servers do towards the connection manager's port.
    explicit SimSuitePeer(int port, uint32_t pet = 0);
    ~SimSuitePeer();
    SimSuitePeer(const SimSuitePeer &) = delete;
    SimSuitePeer &operator=(const SimSuitePeer &) = delete;

    // Reads, answers what is scripted, writes what is queued.
    void poll();
    void closeLink();
    bool linkClosed() const { return closed_; }
    int fd() const { return fd_; }
    bool pendingOutput() const { return !out_.empty() || !delayed_.empty(); }

    // Opens a session to a service of the server; the peer's session id.
    uint32_t open(const std::string &service, const std::string &first);
    void send(uint32_t ourId, const std::string &payload);
    void end(uint32_t ourId, uint32_t cause = 1);
    ServerSession *session(uint32_t ourId);

    // Scripted answers to the server's set requests, by service name: the
    // front of `next` for that service first, then `handlers`, then
    // `answers`, then success.
    std::map<std::string, SetAnswer> answers;
    std::map<std::string, std::deque<SetAnswer>> next;
    // A service answered from the request itself (a store of records, a
    // sink that records): after `next`, before `answers`. Runs in poll().
    std::map<std::string, std::function<SetAnswer(const std::string &request)>> handlers;
    // With keyStore set, "verifyDeviceId" and "saveDeviceConnInfo" to
    // "deviceDirectiveManager" are answered from devices (by client id)
    // ahead of `next` and the rest; an unknown id gets status failure, a save
    // stores the keys for the device's next connection.
    bool keyStore = false;
    std::map<std::string, DeviceKeys> devices;
    // Every set request the server sent, in order: service and text.
    std::vector<std::pair<std::string, std::string>> requests;

private:
    void handle(const std::string &m);
    // The key store's answer to a request text; false when it is none of its.
    bool keyStoreAnswer(const std::string &text, std::string &answer);
    void sendFrame(const std::string &m);

    int fd_ = -1;
    bool closed_ = false;
    uint32_t nextId_ = 7000;
    std::string out_;
    std::string in_;
    std::map<uint32_t, ServerSession> sessions_;  // by our id
    // Answers waiting for their time: due (steady clock, microseconds) and frame.
    std::deque<std::pair<int64_t, std::string>> delayed_;
};

} // namespace simpeer
