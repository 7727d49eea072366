// Policy tuple repair against a fake database manager that answers the
// "setDbManager" requests from canned reply texts.
#include "logrecorder/policy_repo.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "foundation/base/trace_capture.h"
#include "logrecorder/log_recorder_test_util.h"
#include "mechs/set/set_text_reader.h"
#include "session/sync_test_support.h"

using namespace rectest;

namespace {

// The fake: replies by the request's category and where-value; requests are
// counted. A missing answer is a silent database manager.
struct FakeDbManager {
    std::map<std::string, std::string> policylookup; // device reference -> response members
    std::map<std::string, std::string> qrmpolicy;    // "domain/name" -> response members
    std::vector<std::string> requests;               // "category:domain:value"

    static ZoSet *answer(ZoSet *request, void *user)
    {
        auto *f = static_cast<FakeDbManager *>(user);
        ZoSet *select = zoSetGet(request, "request");
        ZoSet *from = zoSetGet(select, "from");
        const std::string category = zoSetGetName(from, "category");
        const char *domain = zoSetGetName(from, category == "qrmpolicy" ? "domainId" : "domain");
        ZoSet *where = zoSetGet(select, "where");
        const char *value = where != nullptr ? zoSetGetName(zoSetGet(where, "expression"), "value") : "";
        f->requests.push_back(category + ":" + domain + ":" + value);
        std::string members;
        if (category == "policylookup") {
            auto it = f->policylookup.find(value);
            if (it == f->policylookup.end()) {
                return nullptr;
            }
            members = it->second;
        } else {
            auto it = f->qrmpolicy.find(std::string(domain) + "/" + value);
            if (it == f->qrmpolicy.end()) {
                return nullptr;
            }
            members = it->second;
        }
        const std::string text = "(r :status (success) :response (resp " + members + "))";
        ZoSet *reply = zoSetFromBuf(text.c_str(), 0, 0, 0, nullptr);
        EXPECT_NE(reply, nullptr) << text;
        return reply;
    }
};

std::string tuple(const std::string &leaves)
{
    return ": (t " + leaves + ")";
}

std::string device(const std::string &ref, const std::string &versions)
{
    return ": (\"" + ref + "\" " + versions + ")";
}

std::string version(const std::string &v, const std::string &tuples)
{
    return ": (\"" + v + "\" " + tuples + ")";
}

const std::string kFull = ":domain-id (20) :policy-number (1000) :domain-version (12) :policy-id (300) "
                          ":rule-base (7) :rule-id (44) :action (2) :src-zone (inside) :dst-zone (outside)";

class Repair : public Recorder {
protected:
    void SetUp() override
    {
        Recorder::SetUp();
        logRecorderSetDbQuery(FakeDbManager::answer, &fake_);
    }
    void writeConfig() override
    {
        if (!config_.empty()) {
            std::filesystem::create_directories(dir_ / "var");
            systest::writeFile(dir_ / "var/devSvr.cfg", config_);
        }
    }
    // Records one record from the qrm side (no source) and reads it back.
    Stored recordOne(const RecordSpec &spec)
    {
        auto bytes = record(spec);
        EXPECT_EQ(repairAndRecordBvLog(recorder_, nullptr, bytes.data(), static_cast<uint32_t>(bytes.size())),
                  ZO_SUCCESS);
        auto rows = stored();
        EXPECT_FALSE(rows.empty());
        return rows.empty() ? Stored{} : rows.back();
    }

    FakeDbManager fake_;
    std::string config_;
};

// A record with rulebase 2 whose tuple is stored under rulebase 7: found on
// the second lookup, every repaired field rewritten.
TEST_F(Repair, RulebaseTwoFallsBackToSeven)
{
    fake_.policylookup["5.deviceobj.7"] = device("5.deviceobj.7", version("12", tuple(kFull)));
    const Stored s = recordOne({.domainId = 5, .deviceId = 7, .rulebase = 2, .policyHash = 1000, .action = 1});
    EXPECT_EQ(s.field(BV_LOG_RULE_DOMAIN_ID), 20u);
    EXPECT_EQ(s.field(BV_LOG_RULE_DOMAIN_VER), 12u);
    EXPECT_EQ(s.u16(BV_LOG_OFF_RULE_POLICY_ID), 300u);
    EXPECT_EQ(s.field(BV_LOG_RULEBASE_ENUM), 7u);
    EXPECT_EQ(s.u16(BV_LOG_OFF_RULE_NUMBER), 44u);
    EXPECT_EQ(s.field(BV_LOG_ACTION_ENUM), 2u);
    EXPECT_EQ(s.field(BV_LOG_DEVICE_DOMAIN_VER2), 0x30000u + 1000);
    EXPECT_EQ(s.field(BV_LOG_DEVICE_FAMILY_ENUM), 1u);
    EXPECT_EQ(s.srcZone, "inside");
    EXPECT_EQ(s.dstZone, "outside");
    // The device is loaded: further records of it ask nothing.
    const size_t asked = fake_.requests.size();
    recordOne({.domainId = 5, .deviceId = 7, .rulebase = 7, .policyHash = 1000});
    recordOne({.domainId = 5, .deviceId = 7, .rulebase = 7, .policyHash = 999});
    EXPECT_EQ(fake_.requests.size(), asked); // a miss of a loaded device asks nothing
}

// Policy numbers above 0xFFFF: a record with only the low 16 bits finds the
// tuple in the limited table; one whose hash is above 0xFFFF and misses is
// not looked up there.
TEST_F(Repair, LimitedTableServesLowSixteenBits)
{
    fake_.policylookup["5.deviceobj.7"] = device(
        "5.deviceobj.7", version("3", tuple(":domain-id (21) :policy-number (74565) :domain-version (3) "
                                            ":policy-id (301) :rule-base (2)")));
    const Stored low = recordOne({.domainId = 5, .deviceId = 7, .rulebase = 2, .policyHash = 0x2345});
    EXPECT_EQ(low.u16(BV_LOG_OFF_RULE_POLICY_ID), 301u);
    EXPECT_EQ(low.field(BV_LOG_RULE_DOMAIN_ID), 21u);
    const Stored full = recordOne({.domainId = 5, .deviceId = 7, .rulebase = 2, .policyHash = 0x12345});
    EXPECT_EQ(full.u16(BV_LOG_OFF_RULE_POLICY_ID), 301u);
    const Stored other = recordOne({.domainId = 5, .deviceId = 7, .rulebase = 2, .policyHash = 0x22345});
    EXPECT_EQ(other.u16(BV_LOG_OFF_RULE_POLICY_ID), 0u);
    EXPECT_EQ(other.field(BV_LOG_RULE_DOMAIN_ID), 0u);
}

// Version sets 3, 12 and 5: version 12 is loaded. A device set with one
// version that is no number loads nothing; the next device still loads.
TEST_F(Repair, VersionChoiceAndMalformedDevices)
{
    ZoSet *reply = zoSetFromBuf(
        ("(resp " +
         device("1.deviceobj.1", version("3", tuple(":domain-id (3) :policy-number (10) :domain-version (3)")) +
                                     version("12", tuple(":domain-id (12) :policy-number (10) :domain-version (12)")) +
                                     version("5", tuple(":domain-id (5) :policy-number (10) :domain-version (5)"))) +
         device("1.deviceobj.2", version("4", tuple(":domain-id (4) :policy-number (10) :domain-version (4)")) +
                                     version("v9", tuple(":domain-id (9) :policy-number (10) :domain-version (9)"))) +
         device("1.deviceobj.3", version("-10000", tuple(":domain-id (8) :policy-number (10) :domain-version (8)"))) +
         device("bad.ref.3", version("1", tuple(":domain-id (8) :policy-number (10) :domain-version (8)"))) +
         device("1.deviceobj.4", version("-2", tuple(":domain-id (6) :policy-number (10) :domain-version (6)"))) +
         ")")
            .c_str(),
        0, 0, 0, nullptr);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(processPolicyTuplesForDevices(reply), ZO_SUCCESS);
    zoSetDestruct(reply);
    auto found = [](uint32_t dev) {
        const PolicyTupleKey key{1, dev, 0, 10};
        void *v = nullptr;
        uint16_t len = 0;
        return bbHashFind(logRecorderTables.policyTable, &key, sizeof key, &v, &len) == 0
                   ? static_cast<PolicyTupleEntry *>(v)->ruleDomainId
                   : 0u;
    };
    EXPECT_EQ(found(1), 12u);
    EXPECT_EQ(found(2), 0u);
    EXPECT_EQ(found(3), 0u); // not above -9999: never chosen
    EXPECT_EQ(found(4), 6u);
}

// Domain versions 7, then 7 again (nothing changes), then 8 (replaces).
TEST_F(Repair, OnlyAHigherVersionReplacesATuple)
{
    const PolicyTupleKey key{2, 3, 2, 0x10005};
    PolicyTupleEntry e{};
    e.domainVersion = 7;
    e.policyId = 70;
    EXPECT_EQ(policyTableEntryInsert(logRecorderTables.policyTable, key, e), ZO_SUCCESS);
    e.policyId = 71;
    EXPECT_EQ(policyTableEntryInsert(logRecorderTables.policyTable, key, e), ZO_FAILURE);
    uint32_t state = 0;
    logRecorderRegisterDevice(2, 3);
    const uint32_t loaded[2] = {2, 3};
    void *v = nullptr;
    uint16_t len = 0;
    ASSERT_EQ(bbHashFind(logRecorderTables.deviceTable, loaded, 8, &v, &len), 0);
    static_cast<RecorderDeviceEntry *>(v)->policyLookupState = POLICY_LOOKUP_LOADED;
    EXPECT_EQ(policyTableLookup(2, 3, 2, 0x10005, &state)->policyId, 70u);
    EXPECT_EQ(policyTableLookup(2, 3, 2, 0x5, &state)->policyId, 70u);
    e.domainVersion = 8;
    e.policyId = 80;
    EXPECT_EQ(policyTableEntryInsert(logRecorderTables.policyTable, key, e), ZO_SUCCESS);
    EXPECT_EQ(policyTableLookup(2, 3, 2, 0x10005, &state)->policyId, 80u);
    EXPECT_EQ(policyTableLookup(2, 3, 2, 0x5, &state)->policyId, 80u);
    EXPECT_EQ(state, POLICY_LOOKUP_LOADED);
    EXPECT_TRUE(fake_.requests.empty());
}

struct LeafCase {
    const char *name;
    std::string leaves;
    bool stored;
    uint32_t policyId;
    const char *srcZone;
};

TEST_F(Repair, MissingAndMalformedLeaves)
{
    const LeafCase cases[] = {
        {"no src-zone", ":domain-id (1) :policy-number (10) :domain-version (1) :policy-id (5)", true, 5, ""},
        {"no policy-id", ":domain-id (1) :policy-number (11) :domain-version (1) :src-zone (z)", true, 0, "z"},
        {"rule-id not a number", ":domain-id (1) :policy-number (12) :domain-version (1) :rule-id (x)", false, 0, ""},
        {"no domain-id", ":policy-number (13) :domain-version (1)", false, 0, ""},
        {"policy-number too big", ":domain-id (1) :policy-number (4294967296) :domain-version (1)", false, 0, ""},
        {"action not a number", ":domain-id (1) :policy-number (14) :domain-version (1) :action (q)", true, 0, ""},
        {"long zone cut to 63", ":domain-id (1) :policy-number (15) :domain-version (1) :src-zone (" +
                                    std::string(80, 'a') + ")", true, 0, nullptr},
    };
    for (const auto &c : cases) {
        ZoSet *reply = zoSetFromBuf(("(resp " + device("9.deviceobj.9", version("1", tuple(c.leaves))) + ")").c_str(),
                                    0, 0, 0, nullptr);
        ASSERT_NE(reply, nullptr) << c.name;
        processPolicyTuplesForDevices(reply);
        zoSetDestruct(reply);
        const char *num = strstr(c.leaves.c_str(), ":policy-number (") + 16;
        const PolicyTupleKey key{9, 9, 0, static_cast<uint32_t>(strtoul(num, nullptr, 10))};
        void *v = nullptr;
        uint16_t len = 0;
        const bool stored = bbHashFind(logRecorderTables.policyTable, &key, sizeof key, &v, &len) == 0;
        EXPECT_EQ(stored, c.stored) << c.name;
        if (stored) {
            const auto *e = static_cast<PolicyTupleEntry *>(v);
            EXPECT_EQ(e->policyId, c.policyId) << c.name;
            EXPECT_EQ(std::string(e->srcZone), c.srcZone != nullptr ? c.srcZone : std::string(63, 'a')) << c.name;
        }
    }
}

// A notification queues the device reference; the next repair asks again
// although the device is loaded. Malformed notifications are dropped.
TEST_F(Repair, NotificationForcesANewQuery)
{
    fake_.policylookup["5.deviceobj.7"] = device("5.deviceobj.7", version("12", tuple(kFull)));
    recordOne({.domainId = 5, .deviceId = 7, .rulebase = 7, .policyHash = 1000});
    ASSERT_EQ(fake_.requests.size(), 1u);
    ZoSet *note = zoSetConstruct("5.deviceobj.7", 0);
    ZoSet *reply = nullptr;
    ASSERT_EQ(logDbTupleRepairSetHandler(nullptr, nullptr, note, &reply), ZO_SUCCESS);
    ASSERT_NE(reply, nullptr);
    EXPECT_STREQ(zoSetName(reply), "LogTupleRepair");
    EXPECT_STREQ(zoSetGetName(reply, "status"), "success");
    zoSetDestruct(reply);
    zoSetDestruct(note);
    EXPECT_EQ(policyRepository->count, 1u);
    recordOne({.domainId = 5, .deviceId = 7, .rulebase = 7, .policyHash = 1000});
    EXPECT_EQ(fake_.requests.size(), 2u);
    EXPECT_EQ(fake_.requests[1], "policylookup:SYSTEM:5.deviceobj.7");
    EXPECT_EQ(policyRepository->count, 0u);

    // Newest first; a bad reference ends the run, the older one waits.
    ASSERT_EQ(policyRepositoryInsert(zoSetConstruct("5.deviceobj.7", 0)), ZO_SUCCESS);
    ASSERT_EQ(policyRepositoryInsert(zoSetConstruct("5.notadevice.7", 0)), ZO_SUCCESS);
    EXPECT_EQ(policyRepositoryLookup(), ZO_FAILURE);
    EXPECT_EQ(policyRepository->count, 1u);
    EXPECT_EQ(policyRepositoryLookup(), ZO_SUCCESS);
    EXPECT_EQ(policyRepository->count, 0u);
    EXPECT_EQ(fake_.requests.size(), 3u);
    EXPECT_EQ(policyRepositoryInsert(nullptr), ZO_FAILURE);
    reply = nullptr;
    EXPECT_EQ(logDbTupleRepairSetHandler(nullptr, nullptr, nullptr, &reply), ZO_FAILURE);
    EXPECT_STREQ(zoSetGetName(reply, "status"), "failure");
    zoSetDestruct(reply);
}

// Notifications keep coming while no record is repaired: the repository
// holds at most its bound, the oldest are dropped with a trace, and the
// newest wait in order.
TEST_F(Repair, WaitingNotificationsAreBounded)
{
    TraceCapture traces;
    LevelScope loud{logRecorderLinkSupport_level, ZO_PRINTER_ERROR};
    const uint32_t total = POLICY_REPOSITORY_MAX_SETS + 100;
    for (uint32_t i = 0; i < total; i++) {
        ZoSet *note = zoSetConstruct(("5.deviceobj." + std::to_string(i)).c_str(), 0);
        ZoSet *reply = nullptr;
        ASSERT_EQ(logDbTupleRepairSetHandler(nullptr, nullptr, note, &reply), ZO_SUCCESS);
        zoSetDestruct(reply);
        zoSetDestruct(note);
    }
    // The chain itself, newest first.
    std::vector<std::string> names;
    for (ZoChain *c = policyRepository->head.next; c != &policyRepository->head; c = c->next) {
        names.push_back(zoSetName(static_cast<RepositoryLink *>(zoChainPayload(c))->set));
    }
    ASSERT_EQ(names.size(), size_t{POLICY_REPOSITORY_MAX_SETS});
    EXPECT_EQ(policyRepository->count, uint32_t{POLICY_REPOSITORY_MAX_SETS});
    EXPECT_EQ(names.front(), "5.deviceobj." + std::to_string(total - 1));
    EXPECT_EQ(names.back(), "5.deviceobj.100");
    EXPECT_TRUE(traces.contains("PPPPP 4096 policy update sets wait: the oldest (5.deviceobj.0) is dropped\n"));
    EXPECT_TRUE(traces.contains("(5.deviceobj.99) is dropped"));
    EXPECT_FALSE(traces.contains("(5.deviceobj.100) is dropped"));
}

// A device named again while it waits is the newest notice: at the bound
// the oldest other notice makes room, not the one just renewed.
TEST_F(Repair, ADeviceNamedAgainWaitsAsTheNewest)
{
    TraceCapture traces;
    LevelScope loud{logRecorderLinkSupport_level, ZO_PRINTER_ERROR};
    const auto notify = [](const std::string &name) {
        ZoSet *note = zoSetConstruct(name.c_str(), 0);
        ZoSet *reply = nullptr;
        ASSERT_EQ(logDbTupleRepairSetHandler(nullptr, nullptr, note, &reply), ZO_SUCCESS);
        zoSetDestruct(reply);
        zoSetDestruct(note);
    };
    notify("5.deviceobj.7");
    for (uint32_t i = 1; i < POLICY_REPOSITORY_MAX_SETS; i++) {
        notify("6.deviceobj." + std::to_string(i));
    }
    notify("5.deviceobj.7");
    notify("7.deviceobj.1");
    std::vector<std::string> names;
    for (ZoChain *c = policyRepository->head.next; c != &policyRepository->head; c = c->next) {
        names.push_back(zoSetName(static_cast<RepositoryLink *>(zoChainPayload(c))->set));
    }
    ASSERT_EQ(names.size(), size_t{POLICY_REPOSITORY_MAX_SETS});
    EXPECT_EQ(names[0], "7.deviceobj.1");
    EXPECT_EQ(names[1], "5.deviceobj.7");
    EXPECT_EQ(std::count(names.begin(), names.end(), "5.deviceobj.7"), 1);
    EXPECT_FALSE(traces.contains("(5.deviceobj.7) is dropped"));
    EXPECT_TRUE(traces.contains("(6.deviceobj.1) is dropped"));
}

long residentKiB()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// A waiting notification keeps only the device reference it names: a full
// repository of notifications with large requests holds little memory
// (resident size from /proc), a device named again while it waits is asked
// once, and of a long name only what a reference is read from is kept.
TEST_F(Repair, WaitingNotificationsKeepOnlyTheirDevice)
{
    fake_.policylookup["5.deviceobj.7"] = device("5.deviceobj.7", version("12", tuple(kFull)));
    ZoSet *note = zoSetConstruct("5.deviceobj.7", 0);
    ASSERT_EQ(zoSetInsert(note, "leaf", std::string(size_t{128} << 10, 'x').c_str()), 0);
    const auto notify = [&](const std::string &name) {
        ASSERT_EQ(zoSetSetName(note, name.c_str()), 0);
        ZoSet *reply = nullptr;
        ASSERT_EQ(logDbTupleRepairSetHandler(nullptr, nullptr, note, &reply), ZO_SUCCESS);
        EXPECT_STREQ(zoSetGetName(reply, "status"), "success");
        zoSetDestruct(reply);
    };
    notify("5.deviceobj.7");
    notify("5.deviceobj.7");
    notify("5.deviceobj.8." + std::string(size_t{1} << 20, 'y'));
    EXPECT_EQ(policyRepository->count, 2u);
    const char *kept = zoSetName(static_cast<RepositoryLink *>(zoChainPayload(policyRepository->head.next))->set);
    EXPECT_EQ(strlen(kept), size_t{POLICY_DEVICE_REF_MAX});
    EXPECT_EQ(policyRepositoryLookup(), ZO_SUCCESS);
    EXPECT_EQ(fake_.requests,
              (std::vector<std::string>{"policylookup:SYSTEM:5.deviceobj.8", "policylookup:SYSTEM:5.deviceobj.7"}));

    const long before = residentKiB();
    ASSERT_GT(before, 0);
    for (uint32_t i = 0; i < POLICY_REPOSITORY_MAX_SETS; i++) {
        notify("5.deviceobj." + std::to_string(i));
    }
    EXPECT_EQ(policyRepository->count, uint32_t{POLICY_REPOSITORY_MAX_SETS});
    // A copy of each request would hold 512 MiB.
    EXPECT_LT(residentKiB() - before, 32L * 1024);
    zoSetDestruct(note);
}

// A silent database manager: records are still stored, with the policy id
// cleared, the device is not asked again within the retry interval, and is
// asked once it has passed.
TEST_F(Repair, SilentManagerHoldsRetriesForAnInterval)
{
    for (int i = 0; i < 5; i++) {
        const Stored s = recordOne({.domainId = 5, .deviceId = 8, .rulebase = 2, .policyHash = 1000});
        EXPECT_EQ(s.u16(BV_LOG_OFF_RULE_POLICY_ID), 0u);
    }
    EXPECT_EQ(fake_.requests.size(), 1u);
    EXPECT_EQ(received(), 5u);
    fakeNow = fakeNow.load() + LOG_RECORDER_QUERY_RETRY_SECS + 1;
    recordOne({.domainId = 5, .deviceId = 8, .rulebase = 2, .policyHash = 1000});
    EXPECT_EQ(fake_.requests.size(), 2u);
    // A TPX name that no domain knows is searched once per interval too.
    auto bytes = record({.domainId = 5, .deviceId = 8, .rulebase = 3});
    BvLog log{};
    ASSERT_EQ(bvLogDecode(bytes.data(), static_cast<uint32_t>(bytes.size()), &log), 1);
    repairSyslogPolicy(&log, 5, 8, "web-policy");
    repairSyslogPolicy(&log, 5, 8, "web-policy");
    EXPECT_EQ(fake_.requests.size(), 5u);
}

// Devices choose TPX names: no more than a bounded number is held back.
// Beyond it a name is searched every time; once the interval has passed the
// expired names make room again.
TEST_F(Repair, HeldTpxNamesAreBounded)
{
    auto bytes = record({.domainId = 5, .deviceId = 8, .rulebase = 3});
    BvLog log{};
    ASSERT_EQ(bvLogDecode(bytes.data(), static_cast<uint32_t>(bytes.size()), &log), 1);
    const auto name = [](unsigned i) { return "policy-" + std::to_string(i); };
    for (unsigned i = 0; i < LOG_RECORDER_TPX_HELD_MAX; i++) {
        repairSyslogPolicy(&log, 5, 8, name(i).c_str());
    }
    const size_t searched = fake_.requests.size();
    EXPECT_EQ(searched, 3u * LOG_RECORDER_TPX_HELD_MAX); // domains 5, 1 and 0 each
    repairSyslogPolicy(&log, 5, 8, name(0).c_str());
    EXPECT_EQ(fake_.requests.size(), searched); // held
    repairSyslogPolicy(&log, 5, 8, "one-more");
    repairSyslogPolicy(&log, 5, 8, "one-more");
    EXPECT_EQ(fake_.requests.size(), searched + 6); // searched both times
    EXPECT_EQ(bbHashNumElements(logRecorderTables.tpxRetryTable), uint32_t{LOG_RECORDER_TPX_HELD_MAX});

    fakeNow = fakeNow.load() + LOG_RECORDER_QUERY_RETRY_SECS + 1;
    repairSyslogPolicy(&log, 5, 8, "after-the-interval");
    repairSyslogPolicy(&log, 5, 8, "after-the-interval");
    EXPECT_EQ(fake_.requests.size(), searched + 9); // held again
    EXPECT_EQ(bbHashNumElements(logRecorderTables.tpxRetryTable), 1u);
}

// A TPX record of a device in domain 5 whose policy exists only in domain
// 0: domains 5, 1 and 0 are asked, then the record is repaired. The name
// travels as a leaf value whatever its characters.
TEST_F(Repair, TpxNameSearchesDomainsInOrder)
{
    const std::string name = "a) :x (b";
    fake_.qrmpolicy["0/" + name] = ": (\"4711\") : (\"4712\")";
    fake_.qrmpolicy["5/" + name] = ""; // answered: no such policy there
    auto bytes = record({.domainId = 5, .deviceId = 8, .rulebase = 3, .policyHash = 9});
    BvLog log{};
    ASSERT_EQ(bvLogDecode(bytes.data(), static_cast<uint32_t>(bytes.size()), &log), 1);
    repairSyslogPolicy(&log, 5, 8, name.c_str());
    EXPECT_EQ(fake_.requests, (std::vector<std::string>{"qrmpolicy:5:" + name, "qrmpolicy:1:" + name,
                                                          "qrmpolicy:0:" + name}));
    EXPECT_EQ(bvLogCoreGet(log.coreData, BV_LOG_RULE_DOMAIN_ID), 0u);
    EXPECT_EQ(bvLogCore16(log.coreData, BV_LOG_OFF_RULE_POLICY_ID), 4711u);
    ASSERT_NE(tpxPolicyNameLookup(name.c_str()), nullptr);
    repairSyslogPolicy(&log, 5, 8, name.c_str());
    EXPECT_EQ(fake_.requests.size(), 3u);
}

// Rulebases 3 and 5 are not repaired; from a device-broker item whose own
// domain was set, the rule domain takes the device's numbering.
TEST_F(Repair, NonRepairableRulebases)
{
    auto bytes = record({.domainId = 6, .deviceId = 8, .rulebase = 5, .policyHash = 77});
    bvLogStore32(bytes.data() + 4, (6u << 18) | 0x123);
    const auto b = batch({bytes});
    std::vector<uint8_t> copy = b;
    const LogRecorderSource source{9, 8};
    ASSERT_EQ(devDaemonLogMsgHandler(recorder_, 3, &source, copy.data(), copy.data() + copy.size()), ZO_SUCCESS);
    const auto rows = stored();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].field(BV_LOG_RULE_DOMAIN_ID), 6u);
    EXPECT_EQ(rows[0].field(BV_LOG_RULE_DOMAIN_VER), 0x123u);
    EXPECT_EQ(rows[0].field(BV_LOG_DEVICE_DOMAIN_VER2), 0u);
    EXPECT_EQ(rows[0].field(BV_LOG_DEVICE_FAMILY_ENUM), 2u);
    EXPECT_EQ(rows[0].u16(BV_LOG_OFF_RULE_POLICY_ID), 77u);
    EXPECT_TRUE(fake_.requests.empty());
}

TEST(DeviceRef, Parse)
{
    LevelScope quiet(logRecorderLinkSupport_level, 0);
    struct {
        const char *text;
        int rc;
        uint32_t domain, device;
    } cases[] = {
        {"5.deviceobj.7", ZO_SUCCESS, 5, 7},   {"5.deviceobj.7.tail", ZO_SUCCESS, 5, 7},
        {"5.deviceObj.7", ZO_FAILURE, 0, 0},   {"x.deviceobj.7", ZO_FAILURE, 0, 0},
        {"5.deviceobj", ZO_FAILURE, 0, 0},     {"5.deviceobj.7x", ZO_FAILURE, 0, 0},
        {"5.deviceobj.99999999999", ZO_FAILURE, 0, 0}, {"", ZO_FAILURE, 0, 0},
    };
    for (const auto &c : cases) {
        uint32_t d = 0, n = 0;
        EXPECT_EQ(parseDeviceRef(c.text, &d, &n), c.rc) << c.text;
        if (c.rc == ZO_SUCCESS) {
            EXPECT_EQ(d, c.domain);
            EXPECT_EQ(n, c.device);
        }
    }
}

class Bypass : public Repair {
protected:
    void writeConfig() override
    {
        config_ = "devSvrManager.bypass_policylookup_enabled 1\ndevSvrManager.qyv_correlation_enabled 1\n";
        Repair::writeConfig();
    }
};

// Bypass: no request is ever sent and "LogTupleRepair" commands fail; the
// correlation flag builds its two tables.
TEST_F(Bypass, SendsNothingAndRefusesNotifications)
{
    EXPECT_NE(logRecorderTables.firstHash, nullptr);
    EXPECT_NE(logRecorderTables.secondHash, nullptr);
    fake_.policylookup["5.deviceobj.7"] = device("5.deviceobj.7", version("12", tuple(kFull)));
    const Stored s = recordOne({.domainId = 5, .deviceId = 7, .rulebase = 7, .policyHash = 1000});
    EXPECT_EQ(s.u16(BV_LOG_OFF_RULE_POLICY_ID), 0u);
    EXPECT_EQ(logRecorderPreloadPolicylookup(), ZO_SUCCESS);
    EXPECT_EQ(queryPolicyTable(0, "p"), ZO_SUCCESS);
    EXPECT_TRUE(fake_.requests.empty());
    ZoSet *note = zoSetConstruct("5.deviceobj.7", 0);
    ZoSet *reply = nullptr;
    EXPECT_EQ(logDbTupleRepairSetHandler(nullptr, nullptr, note, &reply), ZO_FAILURE);
    EXPECT_EQ(reply, nullptr);
    zoSetDestruct(note);
}

} // namespace

// ---- the same over sessions: a database manager on another processor ----

namespace {

using csptest::Net;
using csptest::Node;
using synctest::Async;

// "setDbManager" as a set service of the simulated GUI server: it answers
// from canned texts or, while held, keeps the request unanswered.
struct SessionDbManager {
    std::mutex m;
    std::condition_variable cv;
    bool hold = false;
    std::vector<std::string> requests;
    std::string reply;

    static int handle(SyncCmd *, void *user, ZoSet *request, ZoSet **response)
    {
        auto *self = static_cast<SessionDbManager *>(user);
        std::unique_lock<std::mutex> lock(self->m);
        self->requests.push_back(synctest::textOf(request));
        self->cv.wait(lock, [&] { return !self->hold; });
        *response = synctest::setOf(self->reply.c_str());
        return 0;
    }
};

class RepairOverSessions : public Repair {
protected:
    RepairOverSessions() : recorderNode_(net_, "recorder-node"), gui_(net_, "gui-node") {}
    void SetUp() override
    {
        Repair::SetUp();
        logRecorderSetDbQuery(nullptr, nullptr); // the real transport
        ASSERT_EQ(syncCmdSetHandlerRegister(gui_.csp, 0, "setDbManager", &db_, nullptr, SessionDbManager::handle), 1);
        setupLogTupleRepairService(nullptr, recorderNode_.csp);
        gui_.acceptLocation = "devSvr";
        recorderNode_.connectTo(gui_, "myGuiSvr");
        ASSERT_TRUE(net_.runUntil([&] {
            return cspRouteLocation(recorderNode_.csp, "myGuiSvr") != 0 && cspRouteLocation(gui_.csp, "devSvr") != 0;
        }));
    }
    void TearDown() override
    {
        {
            std::lock_guard<std::mutex> lock(db_.m);
            db_.hold = false;
        }
        db_.cv.notify_all();
        synctest::workersQuiet(net_);
        syncCmdHandlerUnregister("LogTupleRepair");
        syncCmdHandlerUnregister("setDbManager");
        logRecorderSetDbCsp(nullptr);
        logRecorderSetDbQueryTimeout(LOG_RECORDER_QUERY_TIMEOUT_MSECS);
        Repair::TearDown();
    }
    // Records on a thread of its own while the test turns the loop.
    Stored recordAsync(const RecordSpec &spec)
    {
        auto bytes = record(spec);
        int rc = -2;
        Async call([&] { rc = repairAndRecordBvLog(recorder_, nullptr, bytes.data(), static_cast<uint32_t>(bytes.size())); });
        EXPECT_TRUE(call.finish(net_));
        EXPECT_EQ(rc, ZO_SUCCESS);
        auto rows = stored();
        return rows.empty() ? Stored{} : rows.back();
    }

    Net net_;
    Node recorderNode_;
    Node gui_;
    SessionDbManager db_;
};

// The request goes to "setDbManager" at "myGuiSvr" and its reply repairs
// the record; a notification sent to "LogTupleRepair" is acknowledged.
TEST_F(RepairOverSessions, QueryAndNotification)
{
    db_.reply = "(r :status (success) :response (resp " + device("5.deviceobj.7", version("12", tuple(kFull))) + "))";
    const Stored s = recordAsync({.domainId = 5, .deviceId = 7, .rulebase = 7, .policyHash = 1000});
    EXPECT_EQ(s.u16(BV_LOG_OFF_RULE_POLICY_ID), 300u);
    {
        std::lock_guard<std::mutex> lock(db_.m);
        ASSERT_EQ(db_.requests.size(), 1u);
        ZoSet *req = synctest::setOf(db_.requests[0].c_str());
        ASSERT_NE(req, nullptr);
        EXPECT_STREQ(zoSetGetName(req, "command"), "select");
        ZoSet *select = zoSetGet(req, "request");
        EXPECT_STREQ(zoSetName(select), "selectRequest");
        EXPECT_STREQ(zoSetGetName(zoSetGet(zoSetGet(select, "where"), "expression"), "value"), "5.deviceobj.7");
        EXPECT_STREQ(zoSetGetName(zoSetGet(select, "from"), "category"), "policylookup");
        EXPECT_STREQ(zoSetGetName(zoSetGet(select, "from"), "domain"), "SYSTEM");
        zoSetDestruct(req);
    }
    ZoSet *note = synctest::setOf("(\"5.deviceobj.7\" :anything (1))");
    ZoSet *ack = nullptr;
    uint32_t result = 99;
    Async send([&] { result = syncCmdExecuteSet(gui_.csp, "devSvr", 1, "LogTupleRepair", note, &ack, 0); });
    ASSERT_TRUE(send.finish(net_));
    EXPECT_EQ(result, 0u);
    ASSERT_NE(ack, nullptr);
    EXPECT_STREQ(zoSetGetName(ack, "status"), "success");
    zoSetDestruct(ack);
    zoSetDestruct(note);
    EXPECT_EQ(policyRepository->count, 1u);
}

// A database manager that does not answer: the record is stored after the
// recorder's own time-out, and the device is not asked again meanwhile.
TEST_F(RepairOverSessions, SilentManagerCostsOneTimeOut)
{
    logRecorderSetDbQueryTimeout(300);
    {
        std::lock_guard<std::mutex> lock(db_.m);
        db_.hold = true;
    }
    db_.reply = "(r :status (success) :response (resp))";
    const Stored first = recordAsync({.domainId = 5, .deviceId = 9, .rulebase = 2, .policyHash = 1000});
    EXPECT_EQ(first.u16(BV_LOG_OFF_RULE_POLICY_ID), 0u);
    recordAsync({.domainId = 5, .deviceId = 9, .rulebase = 2, .policyHash = 1000});
    EXPECT_EQ(received(), 2u);
    std::lock_guard<std::mutex> lock(db_.m);
    EXPECT_EQ(db_.requests.size(), 1u);
}

} // namespace
