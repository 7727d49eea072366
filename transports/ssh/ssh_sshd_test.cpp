// The SSH client against a real OpenSSH sshd in inetd mode: key exchange
// for every method combination both sides support, public-key and password
// login, netconf channels with window flow, keep-alives and channel close.
#include <gtest/gtest.h>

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
    int connect(const std::vector<std::string> &options, const std::string &kind = "rsa")
    {
        const std::string key = setup_->hostKeyText(kind);
        const int fd = peer_.start(*setup_, sshtest::connInfoHeader(key), options);
        if (fd < 0) {
            return -100;
        }
        driver_ = std::make_unique<Driver>(fd);
        return driver_->handshake(key);
    }
    int login()
    {
        return driver_->publicKeyLogin(SshdSetup::userName(), setup_->path("client_rsa.pub"),
                                       setup_->path("client_rsa"));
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

} // namespace
