// The SSH client against a scripted paramiko server playing a device that
// sends what OpenSSH's sshd never sends: a password change request, a login
// banner, success answers to keep-alives, zlib packets, a channel
// confirmation without window and a refused subsystem.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include <openssl/evp.h>

#include "transports/ssh/ssh_test_util.h"

namespace {

using sshtest::Driver;

const char python[] = "/usr/bin/python3";

class ScriptedTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The key is made once (a repeated run finds it in place).
        const std::string keyFile = dir_->path() + "/host_rsa";
        available_ = access(python, X_OK) == 0 &&
                     sshtest::run(std::string(python) + " -c 'import paramiko' 2>/dev/null") &&
                     (access(keyFile.c_str(), R_OK) == 0 ||
                      sshtest::run("ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f " + keyFile));
    }
    void SetUp() override
    {
        if (!available_) {
            GTEST_SKIP() << "python3-paramiko or ssh-keygen is missing";
        }
    }
    void TearDown() override { stop(); }
    void stop()
    {
        driver_.reset();
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
        if (pid_ > 0) {
            int status = 0;
            kill(pid_, SIGTERM);
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

    int start(const std::string &scenario)
    {
        const std::string key = hostKey();
        fd_ = sshtest::startScriptedPeer(sshtest::connInfoHeader(key), dir_->path() + "/host_rsa",
                                         scenario, password, &pid_);
        if (fd_ < 0) {
            return -1;
        }
        driver_ = std::make_unique<Driver>(fd_);
        return driver_->handshake(key);
    }
    static std::string hostKey()
    {
        return sshtest::firstLine(sshtest::slurp(dir_->path() + "/host_rsa.pub"));
    }
    std::string clientLog() const
    {
        std::string all;
        for (const std::string &l : driver_->log) {
            all += l + "\n";
        }
        return all;
    }

    static constexpr const char *password = "db-Password-1";
    static inline std::unique_ptr<sshtest::TempDir> dir_ = std::make_unique<sshtest::TempDir>();
    static inline bool available_ = false;
    std::unique_ptr<Driver> driver_;
    pid_t pid_ = -1;
    int fd_ = -1;
};

TEST_F(ScriptedTest, PasswordChangeBannerKeepAliveAndZlib)
{
    ASSERT_EQ(start("change"), 1) << clientLog();
    // The device offers zlib only; both directions compress.
    EXPECT_STREQ(driver_->session()->transport->local.comp->name, "zlib");
    EXPECT_STREQ(driver_->session()->transport->remote.comp->name, "zlib");
    // Banner, change request, then success only for old = new = password.
    ASSERT_EQ(driver_->passwordLogin("admin", password), 1) << clientLog();
    EXPECT_EQ(std::string(reinterpret_cast<char *>(driver_->session()->newPassword)), password);

    ASSERT_EQ(sshApiSendCmd(driver_->session(), 0, SSHAPI_CMD_KEEPALIVE, nullptr, 0), 0);
    Driver::Event e{};
    ASSERT_EQ(driver_->nextEvent(&e), 1);
    EXPECT_EQ(e.event, SSHAPI_EVENT_KEEPALIVE);
    EXPECT_EQ(e.status, 1);

    ASSERT_EQ(sshApiSendCmd(driver_->session(), 9, SSHAPI_CMD_OPEN, "netconf", 7), 0);
    ASSERT_EQ(driver_->nextEvent(&e), 1) << clientLog();
    EXPECT_EQ(e.event, SSHAPI_EVENT_OPEN_RESULT);
    EXPECT_EQ(e.status, 1);
    std::string data;
    for (int i = 0; data.size() < 300000; i++) {
        data += "<rpc message-id=\"" + std::to_string(i) + "\"><get/></rpc>\n";
    }
    EXPECT_TRUE(sshtest::echo(*driver_, 9, data) == data) << clientLog();
}

TEST_F(ScriptedTest, ChannelWithoutWindowAndRefusedSubsystem)
{
    ASSERT_EQ(start("channels"), 1) << clientLog();
    ASSERT_EQ(driver_->passwordLogin("admin", password), 1) << clientLog();
    Driver::Event e{};
    ASSERT_EQ(sshApiSendCmd(driver_->session(), 1, SSHAPI_CMD_OPEN, "shell", 5), 0);
    ASSERT_EQ(driver_->nextEvent(&e), 1) << clientLog();
    EXPECT_EQ(e.event, SSHAPI_EVENT_OPEN_RESULT);
    EXPECT_EQ(e.status, 1);
    SshApiChannel *c = sshapi_channel_locate(driver_->session(), 1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->state->sendWindow, 32768u);
    EXPECT_EQ(c->state->sendMaxPacket, 32768u);

    ASSERT_EQ(sshApiSendCmd(driver_->session(), 2, SSHAPI_CMD_OPEN, "netconf", 7), 0);
    ASSERT_EQ(driver_->nextEvent(&e), 1) << clientLog();
    EXPECT_EQ(e.channel, 2u);
    EXPECT_EQ(e.event, SSHAPI_EVENT_OPEN_RESULT);
    EXPECT_EQ(e.status, 2);
    // Our close lets go of the channel the device confirmed; its answer
    // frees the number, and nothing goes up for it.
    EXPECT_NE(sshapi_channel_locate(driver_->session(), 2), nullptr);
    EXPECT_EQ(driver_->step([&] {
        const int rc = sshApiConnectionRev(driver_->session(), &e.channel, &e.event, &e.status);
        return rc != 0 ? rc : (sshapi_channel_locate(driver_->session(), 2) == nullptr ? 2 : 0);
    }),
              2)
        << clientLog();
}

// A device that pads its data messages behind the data string, sends them
// zlib-compressed, or cuts its data into one-byte messages, while nothing
// reads the channel: the window pays for every byte after each message's
// header, and what the channel holds (the allocator's own count, and the
// channel's) stays within its window and one packet.
TEST_F(ScriptedTest, ChannelHoldsNoMoreThanItsWindowAndOnePacket)
{
    struct Case {
        const char *what;
        int count;
        int data;
        int trailing;
        int zlib;
        uint32_t window;  // left once everything arrived
        size_t delivered; // data bytes queued
    } cases[] = {
        // 65,001 bytes charged, then the last 535 of the window, then full.
        {"bytes behind the data", 60, 1, 65000, 0, 0, 2},
        // Inflated to the largest data message: charged the largest packet
        // offered, which fills the window at once.
        {"zlib", 60, 1, 65535, 1, 0, 1},
        {"one-byte messages", 5000, 1, 0, 0, 65536 - 5000, 5000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string scenario = "flood:" + std::to_string(c.count) + ":" +
                                     std::to_string(c.data) + ":" + std::to_string(c.trailing) +
                                     ":" + std::to_string(c.zlib);
        ASSERT_EQ(start(scenario), 1) << clientLog();
        ASSERT_EQ(driver_->passwordLogin("admin", password), 1) << clientLog();
        EXPECT_STREQ(driver_->session()->transport->remote.comp->name, c.zlib ? "zlib" : "none");
        ASSERT_EQ(sshApiSendCmd(driver_->session(), 9, SSHAPI_CMD_OPEN, "netconf", 7), 0);
        Driver::Event e{};
        ASSERT_EQ(driver_->nextEvent(&e), 1) << clientLog();
        ASSERT_EQ(e.event, SSHAPI_EVENT_OPEN_RESULT);
        ASSERT_EQ(e.status, 1);
        SshApiChannel *channel = sshapi_channel_locate(driver_->session(), 9);
        ASSERT_NE(channel, nullptr);
        const size_t limit = sshapiChannelHeldLimit(channel);

        const auto base = static_cast<long long>(sshtest::liveHeapBytes());
        const size_t rssBase = sshtest::residentBytes();
        constexpr int32_t headroom = SSHAPI_CHANNEL_DATA_HEADER;
        auto *go = static_cast<uint8_t *>(bvMalloc(headroom + 2));
        memcpy(go + headroom, "go", 2);
        ASSERT_GE(sshApiSendData(driver_->session(), 9, go, headroom, 2, headroom + 2), 0);
        long long most = 0;
        size_t mostHeld = 0;
        uint32_t window = 0;
        size_t delivered = 0;
        int events = 0;
        bool closed = false;
        while (!closed && driver_->nextEvent(&e) == 1) {
            driver_->log.clear();
            most = std::max(most, static_cast<long long>(sshtest::liveHeapBytes()) - base);
            if (e.event == SSHAPI_EVENT_CLOSED) {
                closed = true;
                break;
            }
            if (e.event != SSHAPI_EVENT_DATA) {
                continue;
            }
            events++;
            mostHeld = std::max(mostHeld, channel->heldBytes);
            window = channel->state->recvWindow;
            delivered = 0;
            for (const SshApiPacket *p = channel->incoming.head; p != nullptr; p = p->next) {
                delivered += static_cast<size_t>(p->dataLength);
            }
        }
        const size_t rss = sshtest::residentBytes();
        bvFree(go);
        EXPECT_TRUE(closed) << clientLog();
        EXPECT_EQ(events, c.count);
        EXPECT_EQ(window, c.window);
        EXPECT_EQ(delivered, c.delivered);
        EXPECT_LE(mostHeld, limit);
        EXPECT_LE(most, static_cast<long long>(limit) + 64 * 1024)
            << "held at most " << most << " bytes, window and one packet " << limit;
        fprintf(stderr,
                "%s: live heap grew at most %lld bytes, the channel's count at most %zu (bound "
                "%zu); resident set grew %zu bytes\n",
                c.what, most, mostHeld, limit, rss > rssBase ? rss - rssBase : 0);
        stop();
    }
}

// The device's data stream of flood kinds 1 and 2: SHA-256 of a 4-byte
// big-endian counter, block after block.
std::string hashStream(size_t length)
{
    std::string out;
    for (uint32_t n = 0; out.size() < length; n++) {
        const unsigned char counter[4] = {static_cast<unsigned char>(n >> 24),
                                          static_cast<unsigned char>(n >> 16),
                                          static_cast<unsigned char>(n >> 8),
                                          static_cast<unsigned char>(n)};
        unsigned char digest[32];
        unsigned int size = 0;
        EVP_Digest(counter, sizeof(counter), digest, &size, EVP_sha256(), nullptr);
        out.append(reinterpret_cast<char *>(digest), size);
    }
    out.resize(length);
    return out;
}

// A data message carrying the whole maximum packet the channel offered
// (65,536 bytes after its header) is taken, as OpenSSH's sshd sends it: as
// data, as extended data (whose header is 4 bytes longer) and zlib-
// compressed from bytes deflate cannot shrink (the packet on the wire is
// larger than what it carries). One data byte more is refused and ends the
// connection; so does a small packet that inflates beyond that, inflated no
// further than one byte past the limit.
TEST_F(ScriptedTest, DataMessageOfTheOfferedMaximumPacketIsTaken)
{
    struct Case {
        const char *what;
        int data;
        int zlib;
        int kind;
        const char *refusal; // nullptr: taken
    } cases[] = {
        {"data", 65536, 0, 1, nullptr},
        {"extended data", 65536, 0, 2, nullptr},
        {"zlib data", 65536, 1, 1, nullptr},
        {"zlib extended data", 65536, 1, 2, nullptr},
        {"data, one byte more", 65537, 0, 1, "invalid payload length 65546 for message 94"},
        {"extended data, one byte more", 65537, 0, 2, "invalid packet length"},
        {"zlib data, one byte more", 65537, 1, 1, "invalid payload length 65546 for message 94"},
        // 8 MB of one byte, deflated to a few kilobytes.
        {"zlib bomb", 8 << 20, 1, 0, "packet_recv failed to decompress"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string scenario = "flood:1:" + std::to_string(c.data) + ":0:" +
                                     std::to_string(c.zlib) + ":" + std::to_string(c.kind);
        ASSERT_EQ(start(scenario), 1) << clientLog();
        ASSERT_EQ(driver_->passwordLogin("admin", password), 1) << clientLog();
        ASSERT_EQ(sshApiSendCmd(driver_->session(), 9, SSHAPI_CMD_OPEN, "netconf", 7), 0);
        Driver::Event e{};
        ASSERT_EQ(driver_->nextEvent(&e), 1) << clientLog();
        ASSERT_EQ(e.event, SSHAPI_EVENT_OPEN_RESULT);
        constexpr int32_t headroom = SSHAPI_CHANNEL_DATA_HEADER;
        auto *go = static_cast<uint8_t *>(bvMalloc(headroom + 2));
        memcpy(go + headroom, "go", 2);
        ASSERT_GE(sshApiSendData(driver_->session(), 9, go, headroom, 2, headroom + 2), 0);
        const int rc = driver_->nextEvent(&e);
        std::string got;
        uint8_t *b = nullptr;
        int32_t from = 0, to = 0, size = 0;
        while (rc == 1 &&
               sshApiGetDataFromChannel(driver_->session(), 9, &b, &from, &to, &size) == 1) {
            got.append(reinterpret_cast<char *>(b) + from, static_cast<size_t>(to - from));
            bvFree(b);
        }
        if (c.refusal == nullptr) {
            EXPECT_EQ(rc, 1) << clientLog();
            EXPECT_EQ(e.event, SSHAPI_EVENT_DATA);
            EXPECT_EQ(got.size(), static_cast<size_t>(c.data));
            EXPECT_TRUE(got == hashStream(static_cast<size_t>(c.data)));
        } else {
            EXPECT_LT(rc, 0) << clientLog();
            EXPECT_TRUE(got.empty());
            EXPECT_NE(clientLog().find(c.refusal), std::string::npos)
                << clientLog();
        }
        bvFree(go);
        stop();
    }
}

TEST_F(ScriptedTest, WrongPasswordFails)
{
    ASSERT_EQ(start("channels"), 1) << clientLog();
    EXPECT_LT(driver_->passwordLogin("admin", "not-the-password"), 0);
}

} // namespace
