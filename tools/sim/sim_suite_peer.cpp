/*
 * Plays a suite server on one loopback TCP link: it carries many sessions over length-prefixed
 * frames, answers requests and encodes and decodes device-protocol messages. sendFrame() only
 * appends to out_; poll() releases delayed answers that are due, writes, reads, and hands each
 * whole frame to handle(). A session has an id from each side, so sessions_ is keyed by ours and
 * stores the server's for addressing. Requests the server opens are answered from the built-in key
 * store or from the answers set up by the owner, while data on existing sessions is collected for
 * the owner to read.
 */
#include "tools/sim/sim_suite_peer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace simpeer {

namespace {

// Carried in the top byte of a frame's first word; headWord() places them and opcodeOf() takes
// them out.
enum : uint32_t {
    OP_HEARTBEAT = 1,
    OP_HEARTBEAT_REPLY = 2,
    OP_INITIATE = 3,
    OP_INITIATE_RESPONSE = 4,
    OP_FLOW = 5,
    OP_DATA = 6,
    OP_DISCONNECT = 7,
};

// Closes the rows of a table; bvpArgs() looks for it where a row would begin.
constexpr uint32_t TABLE_END = 0xFF77FF77u;

// The steady clock keeps delayed answers on time when the wall clock is changed.
int64_t nowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A disconnect, opcode 7, with cause 2 gives 0x07000200.
uint32_t headWord(uint32_t opcode, uint32_t cause = 0, uint32_t flags = 0)
{
    return opcode << 24 | cause << 8 | flags;
}

// The 12-byte head of frames on an open session. The sender's own id comes first, so the two swap
// places with the direction.
std::string ids(uint32_t word, uint32_t sender, uint32_t receiver)
{
    return be32(word) + be32(sender) + be32(receiver);
}

// The value of ":key (value)" in a set text, or "" (values of the key
// store's requests are bare hex tokens).
std::string valueOf(const std::string &text, const std::string &key)
{
    // The colon and the \" (\" make the whole key match: deviceId is not found inside a longer key
    // that starts with it. The value then runs to the first closing bracket.
    const std::string mark = ":" + key + " (";
    const size_t at = text.find(mark);
    if (at == std::string::npos) {
        return "";
    }
    const size_t from = at + mark.size();
    const size_t to = text.find(')', from);
    return to == std::string::npos ? "" : text.substr(from, to - from);
}

} // namespace

std::string be32(uint32_t v)
{
    std::string s(4, '\0');
    s[0] = static_cast<char>(v >> 24);
    s[1] = static_cast<char>(v >> 16);
    s[2] = static_cast<char>(v >> 8);
    s[3] = static_cast<char>(v);
    return s;
}

// A read past the end gives 0xFFFFFFFF, which a real word can also hold, so callers that must tell
// them apart check the size first.
uint32_t rd32(const std::string &s, size_t off)
{
    if (s.size() < off + 4) {
        return 0xFFFFFFFF;
    }
    const auto *p = reinterpret_cast<const unsigned char *>(s.data() + off);
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

uint32_t opcodeOf(const std::string &m)
{
    // A message too short for a word gives 0xFF, which matches none of the opcodes.
    return rd32(m, 0) >> 24;
}

// 39 bytes come before the arguments and 4 zero bytes after them, hence the 43 in the total
// length; a message without arguments is exactly 43 bytes. bvpParse() relies on these offsets: pdu
// at 17, request id at 20, index at 30, group at 32, argument length at 35.
std::string bvpBuild(uint8_t pdu, uint32_t requestId, uint16_t group, uint8_t index,
                     const std::vector<Arg> &args)
{
    std::string a;
    for (const Arg &x : args) {
        switch (x.type) {
        case T_BYTE:
            a += static_cast<char>(x.num);
            break;
        case T_INT:
            a += be32(static_cast<uint32_t>(x.num));
            break;
        // Types other than byte and int are written as a 4-byte length and their text.
        default:
            a += be32(static_cast<uint32_t>(x.text.size())) + x.text;
            break;
        }
    }
    std::string m;
    m += '\x01';
    m += be32(static_cast<uint32_t>(43 + a.size()));
    // The explicit length keeps the zero bytes, which would otherwise end the string early.
    m += std::string("\x02\x01\x02\x02\x01\x04\x02\x01\x00\x02\x01\x00", 12);
    m += static_cast<char>(pdu);
    m += std::string("\x02\x04", 2) + be32(requestId);
    m += std::string("\x02\x01\x00\x02\x01\x00", 6);
    m += static_cast<char>(index);
    m += '\0';
    m += static_cast<char>(group >> 8);
    m += static_cast<char>(group & 0xFF);
    m += '\x03';
    m += be32(static_cast<uint32_t>(a.size()));
    m += a;
    m += std::string(4, '\0');
    return m;
}

// Checks the leading byte, the marker at 34 and that both lengths agree with the real size; the
// other fixed bytes are not compared. A message of 50 bytes must state 50 at offset 1 and 7 at
// offset 35. On failure out is left untouched.
bool bvpParse(const std::string &m, Bvp &out)
{
    if (m.size() < 43 || static_cast<uint8_t>(m[0]) != 1 || rd32(m, 1) != m.size() ||
        static_cast<uint8_t>(m[34]) != 3) {
        return false;
    }
    const uint32_t n = rd32(m, 35);
    if (n != m.size() - 43) {
        return false;
    }
    out.pdu = static_cast<uint8_t>(m[17]);
    out.requestId = rd32(m, 20);
    out.index = static_cast<uint8_t>(m[30]);
    out.group = static_cast<uint16_t>(static_cast<uint8_t>(m[32]) << 8 | static_cast<uint8_t>(m[33]));
    out.args = m.substr(39, n);
    return true;
}

// types has one digit for each argument, the digit being its type. Without table they are read
// once and must use up the whole body. With table they describe a row that repeats up to the end
// word, so types must not be empty there or the loop would not advance. On false, out keeps what
// was read so far.
bool bvpArgs(const std::string &b, const std::string &types, std::vector<Arg> &out, bool table)
{
    size_t pos = 0;
    out.clear();
    for (;;) {
        // The end word counts only as the last four bytes, so a cell with the same value earlier
        // in the table is read as data.
        if (table && b.size() - pos == 4 && rd32(b, pos) == TABLE_END) {
            return true;
        }
        for (char t : types) {
            const uint8_t type = static_cast<uint8_t>(t - '0');
            if (type == T_BYTE) {
                if (pos + 1 > b.size()) {
                    return false;
                }
                out.push_back(byteArg(static_cast<int8_t>(b[pos])));
                pos += 1;
            } else if (type == T_INT || type == 6) {
                if (pos + 4 > b.size()) {
                    return false;
                }
                out.push_back(intArg(static_cast<int32_t>(rd32(b, pos))));
                pos += 4;
            } else {
                if (pos + 4 > b.size()) {
                    return false;
                }
                const uint32_t len = rd32(b, pos);
                // Compared by subtraction, as the check above guarantees four bytes; adding a huge
                // length to pos could wrap where size_t is 32 bits.
                if (len > b.size() - pos - 4) {
                    return false;
                }
                out.push_back({type, 0, b.substr(pos + 4, len)});
                pos += 4 + len;
            }
        }
        if (!table) {
            return pos == b.size();
        }
    }
}

SimSuitePeer::SimSuitePeer(int port, uint32_t pet)
{
    // Queued before the connection exists so that it is the first frame on the wire. 0 leaves it
    // out.
    if (pet != 0) {
        sendFrame(be32(pet));
    }
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        closeLink();
        return;
    }
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // Set after connect(), which may therefore block; poll() depends on reads and writes that
    // return at once.
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

SimSuitePeer::~SimSuitePeer()
{
    closeLink();
}

// Can be called repeatedly. Sessions and buffered input are kept, so poll() still handles frames
// that arrived before the close.
void SimSuitePeer::closeLink()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    closed_ = true;
}

void SimSuitePeer::sendFrame(const std::string &m)
{
    out_ += be32(static_cast<uint32_t>(m.size())) + m;
}

// Returns our id at once, before the server has answered; handle() fills in serverId from the
// first frame that comes back. The service name starts at offset 9, after the head word, our id
// and one byte, and ends with a zero byte.
uint32_t SimSuitePeer::open(const std::string &service, const std::string &first)
{
    const uint32_t id = nextId_++;
    ServerSession &s = sessions_[id];
    s.ourId = id;
    s.service = service;
    sendFrame(be32(headWord(OP_INITIATE)) + be32(id) + std::string(1, '\x01') + service +
              std::string(1, '\0') + first);
    return id;
}

// An unknown id is ignored. The payload goes out as given, with no terminator added.
void SimSuitePeer::send(uint32_t ourId, const std::string &payload)
{
    ServerSession *s = session(ourId);
    if (s != nullptr) {
        sendFrame(ids(headWord(OP_DATA), ourId, s->serverId) + payload);
    }
}

// Sends one disconnect at most: ended is also set when the server disconnects, and then nothing is
// sent.
void SimSuitePeer::end(uint32_t ourId, uint32_t cause)
{
    ServerSession *s = session(ourId);
    if (s != nullptr && !s->ended) {
        sendFrame(ids(headWord(OP_DISCONNECT, cause), ourId, s->serverId));
        s->ended = true;
    }
}

ServerSession *SimSuitePeer::session(uint32_t ourId)
{
    auto it = sessions_.find(ourId);
    return it == sessions_.end() ? nullptr : &it->second;
}

void SimSuitePeer::handle(const std::string &m)
{
    const uint32_t op = opcodeOf(m);
    if (op == OP_HEARTBEAT) {
        sendFrame(be32(headWord(OP_HEARTBEAT_REPLY)));
        return;
    }
    if (op == OP_INITIATE && m.size() >= 9) {
        // The server opens a session: a set request to one of our services.
        const size_t nul = m.find('\0', 9);
        if (nul == std::string::npos) {
            return;
        }
        const std::string service = m.substr(9, nul - 9);
        std::string text = m.substr(nul + 1);
        // Terminators are stripped, so recorded requests and handlers see the bare text.
        while (!text.empty() && text.back() == '\0') {
            text.pop_back();
        }
        // Recorded before an answer is chosen, so requests that stay unanswered are seen too.
        requests.emplace_back(service, text);
        const uint32_t id = nextId_++;
        ServerSession &s = sessions_[id];
        // Registered before the reply, with the server's id from its opening frame, so later
        // frames in either direction find the session.
        s.ourId = id;
        s.serverId = rd32(m, 4);
        s.service = service;
        SetAnswer answer;
        // The key store comes first but takes only the commands it knows; others fall through to
        // the answers below. Its replies skip the silent, close and delay settings.
        if (keyStore && service == "deviceDirectiveManager" && keyStoreAnswer(text, answer.text)) {
            sendFrame(ids(headWord(OP_DATA), id, s.serverId) + answer.text + std::string(1, '\0'));
            return;
        }
        const auto q = next.find(service);
        const auto a = answers.find(service);
        const auto h = handlers.find(service);
        // A queued answer is used up by one request, then the handler applies, then the fixed
        // answer. With two queued, the third request reaches the handler. A service with none of
        // these gets a default SetAnswer.
        if (q != next.end() && !q->second.empty()) {
            answer = q->second.front();
            q->second.pop_front();
        } else if (h != handlers.end()) {
            answer = h->second(text);
        } else if (a != answers.end()) {
            answer = a->second;
        }
        // Checked before close, so an answer with both set leaves the session open.
        if (answer.silent) {
            return;
        }
        if (answer.close) {
            end(id);
            return;
        }
        const std::string frame = ids(headWord(OP_DATA), id, s.serverId) + answer.text + std::string(1, '\0');
        if (answer.delayMs > 0) {
            delayed_.emplace_back(nowUs() + int64_t(answer.delayMs) * 1000, frame);
        } else {
            sendFrame(frame);
        }
        return;
    }
    if (m.size() < 12) {
        return;
    }
    // A sender that has not yet heard our id addresses 0; the session is
    // then the one that sender opened to us.
    ServerSession *s = nullptr;
    if (const uint32_t receiver = rd32(m, 8); receiver != 0) {
        s = session(receiver);
    } else {
        const uint32_t sender = rd32(m, 4);
        for (auto &[id, candidate] : sessions_) {
            if (sender != 0 && candidate.serverId == sender) {
                s = &candidate;
                break;
            }
        }
    }
    if (s == nullptr) {
        return;
    }
    // The first frame on a session we opened tells us the server's id, whatever its opcode.
    if (s->serverId == 0) {
        s->serverId = rd32(m, 4);
    }
    if (op == OP_DATA) {
        s->data.push_back(m.substr(12));
    } else if (op == OP_DISCONNECT) {
        s->ended = true;
    }
    (void)OP_INITIATE_RESPONSE;
    (void)OP_FLOW;
}

// Returns whether the command was recognised, not whether it succeeded: an unknown device gives a
// failure reply and true. Saving keys changes the next lookup, which then returns the key pair
// instead of the one-time password.
bool SimSuitePeer::keyStoreAnswer(const std::string &text, std::string &answer)
{
    const std::string command = valueOf(text, "command");
    if (command == "verifyDeviceId") {
        const auto it = devices.find(valueOf(text, "deviceId"));
        if (it == devices.end()) {
            answer = "(reply :status (failure))";
            return true;
        }
        const DeviceKeys &d = it->second;
        answer = "(reply :status (success) :response ( :device ( :domainId (" + std::to_string(d.domainId) +
                 ") :deviceId (" + std::to_string(d.deviceId) + ")";
        // Both keys are needed. A save request that lacked one stored an empty string, and the
        // device is then offered its password again.
        if (!d.ourPrivate.empty() && !d.theirPublic.empty()) {
            answer += " :ekoprvkey (" + d.ourPrivate + ") :devpubkey (" + d.theirPublic + ")";
        } else {
            answer += " :firstconnotp (\"" + d.otp + "\")";
        }
        answer += ")))";
        return true;
    }
    if (command == "saveDeviceConnInfo") {
        const auto it = devices.find(valueOf(text, "deviceKey"));
        if (it == devices.end()) {
            answer = "(reply :status (failure))";
            return true;
        }
        it->second.ourPrivate = valueOf(text, "ekoprvkey");
        it->second.theirPublic = valueOf(text, "devpubkey");
        answer = "(reply :status (success))";
        return true;
    }
    return false;
}

void SimSuitePeer::poll()
{
    const int64_t now = nowUs();
    // Only the front is examined, so answers leave in the order they were queued: one of 10 ms
    // behind one of 50 ms waits for it.
    while (!delayed_.empty() && delayed_.front().first <= now) {
        sendFrame(delayed_.front().second);
        delayed_.pop_front();
    }
    while (!out_.empty() && fd_ >= 0) {
        const ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
        // A full buffer leaves the rest in out_ for later; a broken connection is noticed by the
        // read below.
        if (n <= 0) {
            break;
        }
        out_.erase(0, static_cast<size_t>(n));
    }
    char buf[65536];
    while (fd_ >= 0) {
        const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
        if (n > 0) {
            in_.append(buf, static_cast<size_t>(n));
            // The server's sockets leave Nagle on: acknowledging at once
            // keeps a small second write from waiting for a delayed ACK.
            const int one = 1;
            setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof(one));
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            closeLink();
        }
        break;
    }
    while (in_.size() >= 4) {
        const uint32_t len = rd32(in_, 0);
        if (in_.size() < 4 + static_cast<size_t>(len)) {
            break;
        }
        // Copied out and removed from in_ before handling, so each frame is consumed once whatever
        // handle() does with it. A partial frame stays for the next poll().
        const std::string m = in_.substr(4, len);
        in_.erase(0, 4 + static_cast<size_t>(len));
        handle(m);
    }
    // Sends what handle() queued, so an answer without a delay leaves in the same call as its
    // request.
    while (!out_.empty() && fd_ >= 0) {
        const ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        out_.erase(0, static_cast<size_t>(n));
    }
}

} // namespace simpeer
