// The server-role key store against a stand-in directive handler bound as
// location "DDH": one completion per request, from the answer or from the
// session's end, none once the plug has dropped the request.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "net/crypto/bv_rsa.h"
#include "server/ddh_stand_in_test_support.h"
#include "server/kvx_key_store.h"

namespace {

using ddhtest::Reply;

// Completion is a plain function pointer with no context argument, so the count is static; SetUp
// zeroes it because it outlives a single test.
struct Completions {
    static inline int count = 0;
    static void done(BvCryptoMTMPlugDbRecord *) { count++; }
};

class KeyStoreWithDdh : public ::testing::Test {
protected:
    void SetUp() override
    {
        node.acceptLocation = "DDH";
        ddh = std::make_unique<ddhtest::StandInDdh>(node.port);
        net.peers.push_back(&ddh->peer);
        // Without a route to "DDH" a request fails at once with 11, so the tests start once the
        // location is known.
        ASSERT_TRUE(net.runUntil([&] { return cspRouteLocation(node.csp, "DDH") != 0; }));
        kvxKeyStoreSetCsp(node.csp);
        Completions::count = 0;
    }
    void TearDown() override
    {
        kvxKeyStoreSetCsp(nullptr);
        net.peers.clear();
    }
    BvCryptoMTMPlugDbRecord fresh()
    {
        BvCryptoMTMPlugDbRecord r{};
        // Bytes 0 to 20 make every position distinct: the request must show them as 42 hex digits,
        // from 00 up to 14.
        for (int i = 0; i < 21; i++) {
            r.clientId[i] = static_cast<uint8_t>(i);
        }
        r.completion = Completions::done;
        return r;
    }
    bool serveUntil(const std::function<bool()> &done)
    {
        // The handler is served before the condition is tested, so an answer it has just sent can
        // take effect on a later turn.
        return net.runUntil([&] {
            ddh->serve();
            return done();
        });
    }
    csptest::Net net;
    csptest::Node node{net, "ddh-listener"};
    std::unique_ptr<ddhtest::StandInDdh> ddh;
};

TEST_F(KeyStoreWithDdh, AnswersCompleteOnceWithTheirStatus)
{
    const struct {
        const char *name;
        Reply how;
        std::string text;
        uint32_t status;
    } cases[] = {
        {"otp", Reply::Answer,
         "(d :status (success) :response ( :r ( :domainId (5) :deviceId (7) :firstconnotp "
         "(abcdefghijklmnopqrst))))",
         0},
        {"failure", Reply::Answer, "(d :status (failure))", 3},
        {"no record", Reply::Answer, "(d :status (success) :response ())", 7},
        {"closed first", Reply::Disconnect, "", 12},
    };
    for (const auto &k : cases) {
        ddh->script(k.how, k.text);
        // The record lives on the stack while the request is pending, so the loop must see the
        // completion before the record goes out of scope.
        BvCryptoMTMPlugDbRecord r = fresh();
        const int before = Completions::count;
        ASSERT_EQ(kvxSvrCryptoMTMDbServerGetClientData(&r), 1) << k.name;
        EXPECT_NE(r.pendingRequest, nullptr);
        ASSERT_TRUE(serveUntil([&] { return Completions::count > before; })) << k.name;
        // These extra turns give a wrongly repeated completion time to arrive before the count is
        // compared.
        net.turns(20);
        ddh->serve();
        EXPECT_EQ(Completions::count, before + 1) << k.name;
        EXPECT_EQ(r.status, k.status) << k.name;
        EXPECT_EQ(r.pendingRequest, nullptr) << k.name;
    }
    // The request that ended in a disconnect counts too: the handler had received it before
    // closing.
    ASSERT_EQ(ddh->requests.size(), std::size(cases));
    EXPECT_EQ(ddh->services[0], "deviceDirectiveManager");
    // The NUL is part of what is sent, and it is appended as a separate string because a literal
    // converted to std::string stops at its first NUL.
    EXPECT_EQ(ddh->requests[0],
              "(deviceDirectiveManager\n      :command (verifyDeviceId)\n      :request "
              "(selectRequest\n        :deviceId (000102030405060708090A0B0C0D0E0F101112131"
              "4)\n    )\n)\n" +
                  std::string(1, '\0'));
}

TEST_F(KeyStoreWithDdh, SaveGoesAsSaveDeviceConnInfo)
{
    // A word other than "success" ends a save with status 2, and the word itself is kept in
    // statusText.
    ddh->script(Reply::Answer, "(d :status (refused))");
    BvCryptoMTMPlugDbRecord r = fresh();
    r.ourPrivateKey = bvRsaPrivateKeyConstruct(512, 0);
    r.theirPublicKey = bvRsaPublicKeyConstruct(r.ourPrivateKey);
    ASSERT_EQ(kvxSvrCryptoMTMDbServerSaveClientData(&r), 1);
    ASSERT_TRUE(serveUntil([&] { return Completions::count == 1; }));
    EXPECT_EQ(r.status, 2u);
    EXPECT_STREQ(r.statusText, "refused");
    ASSERT_EQ(ddh->requests.size(), 1u);
    EXPECT_NE(ddh->requests[0].find(":command (saveDeviceConnInfo)"), std::string::npos);
    // This plain record has no destructor to release its keys, so the test frees both.
    bvRsaPrivateKeyDestruct(r.ourPrivateKey);
    bvRsaPublicKeyDestruct(r.theirPublicKey);
}

TEST_F(KeyStoreWithDdh, PlugGoneFirstMeansNoCompletion)
{
    ddh->script(Reply::Silence);
    BvCryptoMTMPlugDbRecord r = fresh();
    ASSERT_EQ(kvxSvrCryptoMTMDbServerGetClientData(&r), 1);
    // Waiting for the handler to hold the request makes sure the disconnect below hits one in
    // flight.
    ASSERT_TRUE(serveUntil([&] { return ddh->requests.size() == 1; }));
    // What the plug does when it is destroyed with a request in flight.
    netPlugDisconnect(r.pendingRequest, 0);
    net.turns(50);
    ddh->serve();
    net.turns(50);
    EXPECT_EQ(Completions::count, 0);
}

} // namespace
