// The SSH client against a real OpenSSH sshd in inetd mode: key exchange
// for every method combination both sides support, public-key and password
// login, netconf channels with window flow, keep-alives and channel close.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/memory.h"
#include "transports/ssh/ssh_test_util.h"

namespace {

using sshtest::Driver;
using sshtest::SshdPeer;
using sshtest::SshdSetup;

class SshdTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (sshtest::haveSshd()) {
            setup_ = new SshdSetup;
            if (!setup_->make()) {
                delete setup_;
                setup_ = nullptr;
            }
        }
    }
    static void TearDownTestSuite()
    {
        delete setup_;
        setup_ = nullptr;
    }
    void SetUp() override
    {
        if (setup_ == nullptr) {
            GTEST_SKIP() << "OpenSSH sshd (package openssh-server) or ssh-keygen is missing";
        }
    }

    // Starts sshd with the options and takes a driver through the handshake.
    int connect(std::vector<std::string> options, const std::string &kind = "rsa",
                const std::string &subsystem = "/bin/cat", std::string accepted = "")
    {
        const std::string key = setup_->hostKeyText(kind);
        if (accepted.empty()) {
            accepted = key;
        }
        options.push_back("Subsystem=netconf " + subsystem);
        std::remove(setup_->path("sshd.log").c_str());
        const int fd = peer_.start(*setup_, sshtest::connInfoHeader(key), options);
        if (fd < 0) {
            return -100;
        }
        driver_ = std::make_unique<Driver>(fd);
        return driver_->handshake(accepted);
    }
    int login()
    {
        return driver_->publicKeyLogin(SshdSetup::userName(), setup_->path("client_rsa.pub"),
                                       setup_->path("client_rsa"));
    }
    // Public-key login as the user running the tests; an account that
    // sshd does not let in (a locked system account, when not run as
    // root) skips the test instead of failing it.
    bool loginOrSkip()
    {
        const int rc = login();
        if (rc != 1 && sshdLog().find("not allowed because") != std::string::npos) {
            return false;
        }
        EXPECT_EQ(rc, 1) << clientLog() << sshdLog();
        return rc == 1;
    }
    std::string sshdLog() const { return sshtest::slurp(setup_->path("sshd.log")); }
    std::string clientLog() const
    {
        std::string all;
        for (const std::string &l : driver_->log) {
            all += l + "\n";
        }
        return all;
    }

    static SshdSetup *setup_;
    SshdPeer peer_;
    std::unique_ptr<Driver> driver_;
};

SshdSetup *SshdTest::setup_ = nullptr;

TEST_F(SshdTest, NewKeysForEveryMethodRow)
{
    const char *kexes[] = {"diffie-hellman-group14-sha1", "diffie-hellman-group-exchange-sha1",
                           "diffie-hellman-group1-sha1"};
    const char *hostKeys[] = {"rsa", "dsa"};
    const char *ciphers[] = {"aes256-cbc", "aes192-cbc", "aes128-cbc", "3des-cbc"};
    const char *macs[] = {"hmac-sha1", "hmac-sha1-96"};
    for (const char *kex : kexes) {
        for (const char *hk : hostKeys) {
            for (const char *cipher : ciphers) {
                for (const char *mac : macs) {
                    SCOPED_TRACE(std::string(kex) + " " + hk + " " + cipher + " " + mac);
                    const std::string alg = std::string(hk) == "rsa" ? "ssh-rsa" : "ssh-dss";
                    ASSERT_EQ(connect({std::string("KexAlgorithms=") + kex,
                                       "HostKeyAlgorithms=" + alg,
                                       std::string("Ciphers=") + cipher,
                                       std::string("MACs=") + mac},
                                      hk),
                              1)
                        << clientLog() << sshdLog();
                    // The service request goes out under the new keys and is accepted.
                    int phase = SSHAPI_AUTH_WAIT_SERVICE;
                    ASSERT_EQ(sshApiServiceReq(driver_->session(), "ssh-userauth"), 0);
                    ASSERT_EQ(driver_->step([&] {
                        return sshApiUserAuthRev(driver_->session(), &phase);
                    }),
                              1);
                    EXPECT_EQ(phase, SSHAPI_AUTH_WAIT_ANSWER);
                    const SshApiTransport *t = driver_->session()->transport;
                    EXPECT_STREQ(t->local.cipher->name, cipher);
                    EXPECT_STREQ(t->remote.mac->name, mac);
                    driver_.reset();
                    peer_.stop();
                }
            }
        }
    }
}

TEST_F(SshdTest, NetconfChannelEchoesThroughWindowAdjustments)
{
    ASSERT_EQ(connect({}), 1) << clientLog() << sshdLog();
    if (!loginOrSkip()) {
        GTEST_SKIP() << "sshd does not let " << SshdSetup::userName() << " log in";
    }
    ASSERT_EQ(sshApiSendCmd(driver_->session(), 7, SSHAPI_CMD_OPEN, "netconf", 7), 0);
    Driver::Event e{};
    ASSERT_EQ(driver_->nextEvent(&e), 1) << clientLog() << sshdLog();
    EXPECT_EQ(e.channel, 7u);
    EXPECT_EQ(e.event, SSHAPI_EVENT_OPEN_RESULT);
    EXPECT_EQ(e.status, 1);
    // A second open of a number in use is refused.
    EXPECT_EQ(sshApiSendCmd(driver_->session(), 7, SSHAPI_CMD_OPEN, "netconf", 7), -1);

    // 3 MiB exceeds sshd's 2 MiB window and ours of 64 KiB many times over,
    // so both sides must adjust windows for it to come back.
    std::string data(3 * 1024 * 1024, '\0');
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = static_cast<char>((i * 131) >> 7);
    }
    const std::string got = sshtest::echo(*driver_, 7, data);
    EXPECT_EQ(got.size(), data.size()) << clientLog() << sshdLog();
    EXPECT_TRUE(got == data);
    bool adjusted = false;
    for (const auto &f : driver_->flow) {
        adjusted = adjusted || (f.first == 7 && f.second == 1);
    }
    EXPECT_TRUE(adjusted) << "no window adjustment from sshd";

    // A keep-alive is answered.
    ASSERT_EQ(sshApiSendCmd(driver_->session(), 0, SSHAPI_CMD_KEEPALIVE, nullptr, 0), 0);
    ASSERT_EQ(driver_->nextEvent(&e), 1);
    EXPECT_EQ(e.event, SSHAPI_EVENT_KEEPALIVE);
    EXPECT_EQ(e.status, 1);

    // Our close: the number stays taken until sshd's CLOSE, which is no event.
    ASSERT_EQ(sshApiSendCmd(driver_->session(), 7, SSHAPI_CMD_CLOSE, nullptr, 0), 0);
    EXPECT_EQ(sshApiSendCmd(driver_->session(), 7, SSHAPI_CMD_OPEN, "netconf", 7), -1);
    EXPECT_EQ(sshApiSendCmd(driver_->session(), 7, SSHAPI_CMD_CLOSE, nullptr, 0), -1);
    std::vector<int> events;
    EXPECT_EQ(driver_->step([&] {
        if (sshApiConnectionRev(driver_->session(), &e.channel, &e.event, &e.status) == 1) {
            events.push_back(e.event);
        }
        return sshapi_channel_locate(driver_->session(), 7) == nullptr ? 1 : 0;
    }),
              1);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(sshApiSendCmd(driver_->session(), 7, SSHAPI_CMD_OPEN, "netconf", 7), 0);
}

TEST_F(SshdTest, SubsystemExitClosesChannel)
{
    ASSERT_EQ(connect({}, "rsa", "/bin/echo hello"), 1) << clientLog() << sshdLog();
    if (!loginOrSkip()) {
        GTEST_SKIP() << "sshd does not let " << SshdSetup::userName() << " log in";
    }
    ASSERT_EQ(sshApiSendCmd(driver_->session(), 3, SSHAPI_CMD_OPEN, "netconf", 7), 0);
    std::vector<Driver::Event> events;
    Driver::Event e{};
    while (driver_->nextEvent(&e) == 1) {
        events.push_back(e);
        if (e.event == SSHAPI_EVENT_CLOSED) {
            break;
        }
    }
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().event, SSHAPI_EVENT_OPEN_RESULT);
    EXPECT_EQ(events.back().event, SSHAPI_EVENT_CLOSED);
    EXPECT_EQ(events.back().status, 2);
    EXPECT_EQ(events.back().channel, 3u);
    // What the subsystem wrote before it ended is still there to take; the
    // channel goes once its owner releases it.
    std::string said;
    uint8_t *b = nullptr;
    int32_t from = 0, to = 0, size = 0;
    while (sshApiGetDataFromChannel(driver_->session(), 3, &b, &from, &to, &size) == 1) {
        said.append(reinterpret_cast<char *>(b) + from, static_cast<size_t>(to - from));
        bvFree(b);
    }
    EXPECT_EQ(said, "hello\n");
    EXPECT_EQ(sshApiSendCmd(driver_->session(), 3, SSHAPI_CMD_OPEN, "netconf", 7), -1);
    sshApiReleaseChannel(driver_->session(), 3);
    EXPECT_EQ(sshapi_channel_locate(driver_->session(), 3), nullptr);
    EXPECT_NE(clientLog().find("channel 3 received a request exit-status with status 0"),
              std::string::npos)
        << clientLog();
}

// sshd checks an idle client every second and drops it after two checks
// go unanswered: the link stays up as long as each one is answered. sshd's
// own log counts the answers it got, REQUEST_FAILURE (82) to its global
// form while no channel is open, CHANNEL_FAILURE (100) to its channel form
// once one is.
TEST_F(SshdTest, ClientAliveChecksAreAnswered)
{
    ASSERT_EQ(connect({"ClientAliveInterval=1", "ClientAliveCountMax=2", "LogLevel=DEBUG"}), 1)
        << clientLog() << sshdLog();
    if (!loginOrSkip()) {
        GTEST_SKIP() << "sshd does not let " << SshdSetup::userName() << " log in";
    }
    auto answered = [&](const std::string &type) {
        const std::string log = sshdLog();
        const std::string got = "Got " + type + "/";
        size_t count = 0;
        for (size_t at = log.find(got); at != std::string::npos; at = log.find(got, at + 1)) {
            count++;
        }
        return count;
    };
    // Runs the connection driver until sshd has logged this many answers
    // of the type; 1 then, else the driver's failure (sshd dropped us).
    auto runUntil = [&](const std::string &type, size_t count) {
        return driver_->step([&] {
            Driver::Event e{};
            const int rc = sshApiConnectionRev(driver_->session(), &e.channel, &e.event, &e.status);
            if (rc < 0) {
                return rc;
            }
            return answered(type) >= count ? 1 : 0;
        });
    };
    ASSERT_EQ(runUntil("82", 2), 1) << clientLog() << sshdLog();
    ASSERT_EQ(sshApiSendCmd(driver_->session(), 4, SSHAPI_CMD_OPEN, "netconf", 7), 0);
    Driver::Event e{};
    ASSERT_EQ(driver_->nextEvent(&e), 1) << clientLog() << sshdLog();
    ASSERT_EQ(e.event, SSHAPI_EVENT_OPEN_RESULT);
    ASSERT_EQ(e.status, 1);
    ASSERT_EQ(runUntil("100", 5), 1) << clientLog() << sshdLog();
    // The channel still carries data after all those rounds.
    EXPECT_EQ(sshtest::echo(*driver_, 4, "still here"), "still here");
    EXPECT_EQ(sshdLog().find("Timeout, client not responding"), std::string::npos);
}

TEST_F(SshdTest, HostKeyOtherThanTheAcceptedOneFails)
{
    // sshd proves its own key, but the device check accepted another one.
    const std::string other = sshtest::firstLine(sshtest::slurp(setup_->path("client_rsa.pub")));
    EXPECT_LT(connect({"HostKeyAlgorithms=ssh-rsa"}, "rsa", "/bin/cat", other), 0);
    EXPECT_NE(clientLog().find("Device host key differs from the accepted one"),
              std::string::npos)
        << clientLog();
}

TEST_F(SshdTest, PasswordLoginWithThrowawayAccount)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "password login needs a throwaway account, made only as root";
    }
    const std::string user = "kvxssh" + std::to_string(getpid() % 100000);
    const std::string password = "Pw-" + std::to_string(getpid()) + "-x";
    ASSERT_TRUE(sshtest::run("useradd -M -s /bin/sh " + user));
    const bool set = sshtest::run("echo '" + user + ":" + password + "' | chpasswd");
    int wrong = 0;
    int right = 0;
    if (set) {
        if (connect({}) == 1) {
            wrong = driver_->passwordLogin(user, password + "wrong");
        }
        driver_.reset();
        peer_.stop();
        if (connect({}) == 1) {
            right = driver_->passwordLogin(user, password);
        }
    }
    std::string remembered;
    std::string logs;
    if (driver_ != nullptr && driver_->session()->password != nullptr) {
        remembered.assign(reinterpret_cast<char *>(driver_->session()->password),
                          driver_->session()->passwordLength);
        logs = clientLog() + sshdLog();
    }
    driver_.reset();
    peer_.stop();
    sshtest::run("userdel " + user);
    ASSERT_TRUE(set);
    EXPECT_LT(wrong, 0);
    EXPECT_EQ(right, 1) << logs;
    // The remembered password is the one sent.
    EXPECT_EQ(remembered, password);
}

} // namespace
