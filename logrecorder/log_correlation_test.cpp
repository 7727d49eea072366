// User and address correlation: entries collected from recorded records,
// the "qyvUpdate" set a fake profiler manager receives over a session, the
// limits, and a requester racing the recording thread.
#include "logrecorder/log_correlation.h"

#include <map>
#include <thread>

#include "logrecorder/log_recorder_test_util.h"
#include "session/sync_test_support.h"

using namespace rectest;

namespace {

struct Member {
    std::map<std::string, std::string> leaves;
};

// The members of a "qyvUpdate" set, leaf by leaf.
std::vector<Member> members(ZoSet *set)
{
    std::vector<Member> out;
    EXPECT_STREQ(zoSetName(set), "qyvUpdate");
    for (const ZoSetAttr &a : ZoSetAttrRange(set)) {
        Member m;
        for (const ZoSetAttr &leaf : ZoSetAttrRange(a.child)) {
            const std::string name(leaf.key, leaf.keyLen);
            const char *v = zoSetGetName(a.child, name.c_str());
            m.leaves[name] = v != nullptr ? v : "";
        }
        out.push_back(m);
    }
    return out;
}

// A record naming a user: header, an IPv6 source area when v6 is given,
// then the eight strings (user and role first).
std::vector<uint8_t> userRecord(uint32_t time, uint32_t srcAddr, const std::string &user,
                                const std::string &role, const uint8_t *v6 = nullptr)
{
    std::vector<uint8_t> b = record({.seq = time, .appli = 1});
    b.resize(BV_LOG_CORE_LEN);
    bvLogStore32(b.data() + BV_LOG_OFF_SRC_ADDR, srcAddr);
    if (v6 != nullptr) {
        b.insert(b.end(), v6, v6 + 16);
    }
    for (const std::string *s : {&user, &role}) {
        if (s->empty()) {
            b.push_back(0);
        } else {
            b.push_back(static_cast<uint8_t>(s->size() + 1));
            b.insert(b.end(), s->begin(), s->end());
            b.push_back(0);
        }
    }
    b.insert(b.end(), 6, 0);
    while (b.size() % 4 != 0) {
        b.push_back(0);
    }
    return b;
}

class Correlation : public Recorder {
protected:
    void writeConfig() override
    {
        systest::writeFile(dir_ / "var/devSvr.cfg", "devSvrManager.qyv_correlation_enabled 1\n");
    }
    void recordOne(std::vector<uint8_t> bytes)
    {
        ASSERT_EQ(repairAndRecordBvLog(recorder_, nullptr, bytes.data(), static_cast<uint32_t>(bytes.size())),
                  ZO_SUCCESS);
    }
    std::vector<Member> request()
    {
        ZoSet *set = nullptr;
        EXPECT_EQ(getTheCorrelationInfo(&set), ZO_SUCCESS);
        if (set == nullptr) {
            return {};
        }
        auto m = members(set);
        zoSetDestruct(set);
        return m;
    }
};

TEST_F(Correlation, EntriesAndTheirRendering)
{
    recordOne(userRecord(100, 0x0A000001, "alice", "admin"));
    recordOne(userRecord(90, 0x0A000001, "alice", "admin"));
    recordOne(userRecord(150, 0x0A000001, "alice", "other"));
    recordOne(userRecord(200, 0xC0A80001, "bob", ""));
    // Two 64-bit halves in host order, the more significant first.
    const uint8_t v6[16] = {0x00, 0x00, 0x00, 0x00, 0xB8, 0x0D, 0x01, 0x20,
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x0D, 0x00, 0x00};
    recordOne(userRecord(300, 0xFF000000, "carol", "ops", v6));
    recordOne(userRecord(400, 0x0A000001, "x", "")); // a user of one character is not collected
    recordOne(userRecord(400, 0, "dave", ""));       // nor a record without source address
    auto m = request();
    ASSERT_EQ(m.size(), 3u);
    std::map<std::string, Member> byName;
    for (const auto &e : m) {
        byName[e.leaves.at("name")] = e;
    }
    EXPECT_EQ(byName["alice"].leaves,
              (std::map<std::string, std::string>{
                  {"srcip", "167772161"}, {"name", "alice"}, {"start", "100"}, {"end", "150"}, {"role", "admin"}}));
    EXPECT_EQ(byName["bob"].leaves.at("srcip"), "-1062731775"); // 192.168.0.1 as signed 32 bits
    EXPECT_EQ(byName["bob"].leaves.count("role"), 0u);
    EXPECT_EQ(byName["carol"].leaves.at("srcip"), "2001:db8:0:0:0:d00:0:0");
    // The drained hash is empty; the other one got nothing meanwhile.
    ZoSet *set = nullptr;
    EXPECT_EQ(getTheCorrelationInfo(&set), ZO_FAILURE);
    EXPECT_EQ(set, nullptr);
    EXPECT_EQ(getTheCorrelationInfo(&set), ZO_FAILURE);
}

// A full write hash refuses new pairs while existing ones keep widening.
TEST_F(Correlation, ThousandPairsThenOnlyWidening)
{
    for (uint32_t i = 0; i < CORRELATION_MAX_ENTRIES; i++) {
        recordOne(userRecord(100, 0x0A000000 + i + 1, "user", ""));
    }
    recordOne(userRecord(100, 0x0B000001, "newcomer", ""));
    recordOne(userRecord(500, 0x0A000001, "user", ""));
    auto m = request();
    ASSERT_EQ(m.size(), CORRELATION_MAX_ENTRIES);
    bool widened = false;
    for (const auto &e : m) {
        EXPECT_NE(e.leaves.at("name"), "newcomer");
        widened = widened || (e.leaves.at("srcip") == "167772161" && e.leaves.at("end") == "500");
    }
    EXPECT_TRUE(widened);
    // After the switch the other hash collects a new pair at once.
    recordOne(userRecord(100, 0x0B000001, "newcomer", ""));
    EXPECT_EQ(request().size(), 1u);
}

TEST_F(Correlation, DisabledCollectsNothing)
{
    logRecorderTables.correlationFlag = 0;
    recordOne(userRecord(100, 0x0A000001, "alice", ""));
    ZoSet *set = nullptr;
    EXPECT_EQ(getTheCorrelationInfo(&set), ZO_SUCCESS);
    EXPECT_EQ(set, nullptr);
    EXPECT_EQ(zoProfilerLogsCmdProcessor(nullptr, nullptr, nullptr, nullptr), ZO_SUCCESS);
    logRecorderTables.correlationFlag = 1;
    EXPECT_EQ(bbHashNumElements(logRecorderTables.firstHash) + bbHashNumElements(logRecorderTables.secondHash), 0u);
}

// The reader records while a requester drains: every record's pair lands in
// exactly one request (or stays in a hash), never lost to a drain racing a write.
TEST_F(Correlation, RequesterRacesRecording)
{
    constexpr uint32_t kRecords = 3000;
    std::atomic<bool> done{false};
    std::atomic<uint32_t> collected{0};
    std::thread requester([&] {
        while (!done.load()) {
            ZoSet *set = nullptr;
            if (getTheCorrelationInfo(&set) == ZO_SUCCESS && set != nullptr) {
                collected += static_cast<uint32_t>(members(set).size());
                zoSetDestruct(set);
            }
            std::this_thread::yield();
        }
    });
    for (uint32_t i = 0; i < kRecords; i++) {
        // Each record a new pair, fewer than the limit per switch.
        BvLogCoreData core{};
        bvLogCoreSet32(&core, BV_LOG_OFF_SRC_ADDR, 0x0A000000 + i + 1);
        bvLogCoreSet32(&core, BV_LOG_OFF_TIME_GENERATED, 100);
        BvLog log{};
        log.coreData = &core;
        log.userStr = "racer";
        log.roleStr = "";
        while (setTheCorrelationInfo(&log) != ZO_SUCCESS) {
            std::this_thread::yield(); // the write hash is full until the next request
        }
    }
    done = true;
    requester.join();
    uint32_t rest = 0;
    for (int i = 0; i < 2; i++) {
        ZoSet *set = nullptr;
        if (getTheCorrelationInfo(&set) == ZO_SUCCESS && set != nullptr) {
            rest += static_cast<uint32_t>(members(set).size());
            zoSetDestruct(set);
        }
    }
    EXPECT_EQ(collected.load() + rest, kRecords);
}

// ---- over sessions: the profiler manager on another processor ----

using csptest::Net;
using csptest::Node;
using synctest::Async;

struct ProfilerSink {
    std::mutex m;
    std::vector<std::string> received;
    static int handle(SyncCmd *, void *user, ZoSet *request, ZoSet **response)
    {
        auto *self = static_cast<ProfilerSink *>(user);
        std::lock_guard<std::mutex> lock(self->m);
        self->received.push_back(synctest::textOf(request));
        *response = nullptr;
        return 0;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(m);
        return received.size();
    }
};

class CorrelationOverSessions : public Correlation {
protected:
    CorrelationOverSessions() : recorderNode_(net_, "recorder-node"), pm_(net_, "pm-node") {}
    void SetUp() override
    {
        Correlation::SetUp();
        ASSERT_EQ(syncCmdSetHandlerRegister(pm_.csp, 0, "profilerReceiverSet", &sink_, nullptr,
                                            ProfilerSink::handle),
                  1);
        setupLogDbProfilerLogsService(nullptr, recorderNode_.csp);
        pm_.acceptLocation = "devSvr";
        recorderNode_.connectTo(pm_, "profilerMgrLink");
        ASSERT_TRUE(net_.runUntil([&] {
            return cspRouteLocation(recorderNode_.csp, "profilerMgrLink") != 0 &&
                   cspRouteLocation(pm_.csp, "devSvr") != 0;
        }));
    }
    void TearDown() override
    {
        synctest::workersQuiet(net_);
        syncCmdHandlerUnregister("logCorrelationService");
        syncCmdHandlerUnregister("profilerReceiverSet");
        Correlation::TearDown();
    }
    // The profiler manager asks through the service, one-way.
    void ask()
    {
        uint32_t rc = 99;
        Async send([&] {
            PlugBuff payload = kvxtest::heapBuff("ask");
            rc = syncCmdSendIndication(pm_.csp, "devSvr", 1, "logCorrelationService", &payload);
            netPlugReleaseBuff(&payload);
        });
        ASSERT_TRUE(send.finish(net_));
        EXPECT_EQ(rc, 0u);
        ASSERT_TRUE(synctest::workersQuiet(net_));
    }

    Net net_;
    Node recorderNode_;
    Node pm_;
    ProfilerSink sink_;
};

TEST_F(CorrelationOverSessions, ProfilerManagerReceivesQyvUpdate)
{
    recordOne(userRecord(100, 0x0A000001, "alice", "admin"));
    recordOne(userRecord(90, 0x0A000001, "alice", "admin"));
    recordOne(userRecord(150, 0x0A000001, "alice", "admin"));
    ask();
    ASSERT_TRUE(net_.runUntil([&] { return sink_.count() == 1; }));
    // A second request finds nothing and sends nothing.
    ask();
    net_.turns(50);
    EXPECT_EQ(sink_.count(), 1u);
    std::lock_guard<std::mutex> lock(sink_.m);
    ZoSet *set = synctest::setOf(sink_.received[0].c_str());
    ASSERT_NE(set, nullptr) << sink_.received[0];
    const auto m = members(set);
    zoSetDestruct(set);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].leaves,
              (std::map<std::string, std::string>{
                  {"srcip", "167772161"}, {"name", "alice"}, {"start", "100"}, {"end", "150"}, {"role", "admin"}}));
}

} // namespace
