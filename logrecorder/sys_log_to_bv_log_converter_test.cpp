// The converter: mapping-file paths and loading rules, and the field setters
// through syslogToBvLog, with addresses checked against inet_pton.
#include "logrecorder/sys_log_to_bv_log_converter.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "foundation/base/level_scope.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/trace_capture.h"
#include "foundation/sys/sys_test_util.h"

namespace {

// Runs parallel to familyDirs: index i pairs a family number with its directory, so 3 goes with
// pelix-kb and 4 with urv-tc. The numbers are not sorted, so an entry moved in one array must move
// in the other.
const uint32_t families[] = {3, 5, 4, 6, 7};
const char *const familyDirs[] = {"pelix-kb", "urv-ta", "urv-tc", "pelix-ka", "pelix"};

// The strings are pasted in without XML escaping, so a tag or field holding markup characters
// would change the document's structure.
std::string fieldMapping(const std::string &tag, const std::string &field)
{
    return "  <field-mapping><field-tag>" + tag + "</field-tag><map-to-field-tag>" + field +
           "</map-to-field-tag></field-mapping>\n";
}

// A negative action leaves the action element out altogether, which is how MappingRules builds an
// entry that has no action of its own.
std::string catEntry(const std::string &msgid, int cat, int sub, int action = -1)
{
    std::string s = "    <enum><msgid-tag>" + msgid + "</msgid-tag><map-to-category_enum-tag>" +
                    std::to_string(cat) + "</map-to-category_enum-tag>" +
                    "<map-to-subcategory_enum-tag>" + std::to_string(sub) +
                    "</map-to-subcategory_enum-tag>";
    if (action >= 0) {
        s += "<map-to-action_enum-tag>" + std::to_string(action) + "</map-to-action_enum-tag>";
    }
    return s + "</enum>\n";
}

// The first argument is pasted directly under the root and the second inside the catsubcat area. A
// catEntry passed with the fields therefore lands outside that area, which MappingRules uses for
// its OUT entry.
std::string mappingDocument(const std::string &fields, const std::string &cats)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<logging-field-mappings>\n" + fields +
           "  <catsubcat-field-mapping>\n" + cats + "  </catsubcat-field-mapping>\n" +
           "</logging-field-mappings>\n";
}

// Gives each test its own root directory and drops the converter's global tables afterwards, so no
// mapping leaks from one test into the next.
class SyslogConverter : public ::testing::Test {
protected:
    // Has to come before initializeSyslogConverter, because the mapping paths are built from
    // BVROOT when the files are loaded.
    void SetUp() override { setenv("BVROOT", dir.path().c_str(), 1); }
    void TearDown() override
    {
        // Also runs after MappingFilePaths, which never initializes the converter, so the destruct
        // call must cope with tables that were never built.
        destructSyslogConvertor();
        unsetenv("BVROOT");
    }

    // Must be called before initializeSyslogConverter, which is when the files are read. A family
    // that is not in the families array writes nothing and reports nothing.
    void writeMapping(uint32_t family, const std::string &content)
    {
        for (size_t i = 0; i < 5; i++) {
            if (families[i] == family) {
                const std::string d =
                    dir / ("DevSvr/var/update/qrm/logging/" + std::string(familyDirs[i]));
                std::filesystem::create_directories(d);
                systest::writeFile(d + "/logging-field-mappings.xml", content);
            }
        }
    }

    // Lives as long as the fixture object, which gtest deletes only after TearDown, so the files
    // exist for the whole test.
    systest::TempDir dir;
};

TEST_F(SyslogConverter, MappingFilePaths)
{
    char path[512];
    for (size_t i = 0; i < 5; i++) {
        // The part shared by both layouts. Under BVROOT it follows DevSvr/var/, while under the
        // default root it follows DevSvr/ alone, so the prefixes differ by more than the root.
        const std::string rel = "update/qrm/logging/" + std::string(familyDirs[i]) +
                                "/logging-field-mappings.xml";
        ASSERT_EQ(hviMappingFilePath(families[i], path, sizeof path), 0);
        EXPECT_EQ(std::string(path), dir.path() + "/DevSvr/var/" + rel);
        // Changing the variable between two calls shows that the root is looked up on each call
        // and not remembered from the first one.
        unsetenv("BVROOT");
        ASSERT_EQ(hviMappingFilePath(families[i], path, sizeof path), 0);
        EXPECT_EQ(std::string(path), "/var/brelvane/DevSvr/" + rel);
        // Puts the temporary root back, as the next pass starts by expecting a path below it.
        setenv("BVROOT", dir.path().c_str(), 1);
    }
    EXPECT_EQ(hviMappingFilePath(2, path, sizeof path), -1);
    // Twenty bytes cannot hold even the relative part, so the call has to fail instead of handing
    // back a shortened path.
    EXPECT_EQ(hviMappingFilePath(7, path, 20), -1);
}

// Each family loads its own file; a missing file leaves empty tables, a
// malformed one no mapping at all, and neither stops the others.
TEST_F(SyslogConverter, FamiliesLoadIndependently)
{
    LevelScope quiet(hviLogAdaptorLinkSupport_level, 0);
    writeMapping(3, mappingDocument(fieldMapping("a", "srcPort"), catEntry("M1", 1, 2)));
    writeMapping(5, mappingDocument(fieldMapping("a", "srcPort") + fieldMapping("b", "dstPort"),
                                    catEntry("M1", 1, 2) + catEntry("M2", 1, 3)));
    // Both elements are left open, so parsing fails. Family 4 gets no file at all, which is the
    // other case to tell apart.
    writeMapping(6, "<logging-field-mappings><field-mapping>");
    writeMapping(7, mappingDocument("", catEntry("M1", 1, 2) + catEntry("M2", 1, 2) +
                                            catEntry("M3", 1, 2)));
    ASSERT_EQ(initializeSyslogConverter(), 0);
    // Family 4 without a file still succeeds with zero counts, whereas family 6 with the malformed
    // file gives -1. The zeros in the row for 6 are fillers that are not compared.
    const struct {
        uint32_t family;
        int result;
        uint32_t fields, cats;
    } want[] = {{3, 0, 1, 1}, {5, 0, 2, 2}, {4, 0, 0, 0}, {6, -1, 0, 0}, {7, 0, 0, 3}};
    for (const auto &w : want) {
        uint32_t fields = 0;
        uint32_t cats = 0;
        EXPECT_EQ(hviMappingCounts(w.family, &fields, &cats), w.result) << w.family;
        if (w.result == 0) {
            EXPECT_EQ(fields, w.fields) << w.family;
            EXPECT_EQ(cats, w.cats) << w.family;
        }
    }
    BvLogCoreData core = {};
    BvLog log = {};
    log.coreData = &core;
    HviSyslogRecord rec = {&log, nullptr, 0};
    char v[] = "80";
    // Family 6 has neither table, so both the name lookup and the msgid lookup report -1.
    EXPECT_EQ(syslogToBvLog("a", &rec, v, 6), -1);
    EXPECT_EQ(msgIdToBvLog("M1", &rec, 6), -1);
    EXPECT_EQ(syslogToBvLog("a", &rec, v, 3), 0);
    EXPECT_EQ(bvLogCore16(&core, BV_LOG_OFF_SRC_PORT), 80);
    // Only family 5's file maps b, so the same name fails for 3 and succeeds on the next line:
    // tables are not shared between families.
    EXPECT_EQ(syslogToBvLog("b", &rec, v, 3), -1);
    EXPECT_EQ(syslogToBvLog("b", &rec, v, 5), 0);
    // An empty category table still answers 0 with the default values, while an empty field table
    // gives -1 for an unmapped name, as the next line shows.
    EXPECT_EQ(msgIdToBvLog("M1", &rec, 4), 0);
    EXPECT_EQ(syslogToBvLog("a", &rec, v, 4), -1);

    // Unset, the root is the installation's; none of its files exist here.
    unsetenv("BVROOT");
    // On a machine that has the default root, real mapping files could be loaded and the zero
    // counts would not hold, so this part is skipped there.
    if (!std::filesystem::exists("/var/brelvane")) {
        // A second initialization with no destruct in between. Family 7 had three msgids before,
        // so the zero expected below proves that the old tables are replaced and not added to.
        ASSERT_EQ(initializeSyslogConverter(), 0);
        // Starts at 1 so that the zero sum can only come from the call writing both counts.
        uint32_t fields = 1;
        uint32_t cats = 1;
        EXPECT_EQ(hviMappingCounts(7, &fields, &cats), 0);
        EXPECT_EQ(fields + cats, 0u);
    }
}

TEST_F(SyslogConverter, MappingRules)
{
    // Five characters longer than HVI_MAX_FIELD_TAG_LEN, so the loader has to cut it to 55.
    const std::string longTag(60, 't');
    // Each irregular entry is followed by a valid one, so the counts also show that a refused
    // mapping does not end the loading.
    writeMapping(7, mappingDocument(fieldMapping("dup", "srcPort") +
                                        fieldMapping("dup", "dstPort") +
                                        fieldMapping("nowhere", "noSuchField") +
                                        fieldMapping("after", "ruleNumber") +
                                        fieldMapping(longTag, "protocolEnum") +
                                        // outside the category area
                                        catEntry("OUT", 2, 9),
                                    catEntry("IN", 3, 77, 2) + catEntry("IN", 5, 1) +
                                        catEntry("NOACT", 6, 0x1234)));
    // Capture and level must be in place before the initialization, since the messages checked
    // below are written while the file is loaded.
    TraceCapture traces;
    LevelScope level(hviLogAdaptorLinkSupport_level, ZO_PRINTER_DEBUG);
    ASSERT_EQ(initializeSyslogConverter(), 0);
    EXPECT_TRUE(traces.contains("Not found noSuchField \n"));
    EXPECT_TRUE(traces.contains("Error Inserting convertor\n"));
    EXPECT_TRUE(traces.contains("Already Exists cat subcat mapping IN \n"));
    uint32_t fields = 0;
    uint32_t cats = 0;
    ASSERT_EQ(hviMappingCounts(7, &fields, &cats), 0);
    EXPECT_EQ(fields, 3u); // dup, after and the cut long tag
    // IN and NOACT remain: the second IN is refused as a duplicate and OUT stands outside the
    // category area.
    EXPECT_EQ(cats, 2u);

    BvLogCoreData core = {};
    BvLog log = {};
    log.coreData = &core;
    HviSyslogRecord rec = {&log, nullptr, 0};
    char v[] = "443";
    EXPECT_EQ(syslogToBvLog("dup", &rec, v, 7), 0);
    // The first mapping of a repeated tag wins: 443 reaches the source port, and the destination
    // port of the second mapping stays 0.
    EXPECT_EQ(bvLogCore16(&core, BV_LOG_OFF_SRC_PORT), 443);
    EXPECT_EQ(bvLogCore16(&core, BV_LOG_OFF_DST_PORT), 0);
    EXPECT_EQ(syslogToBvLog("nowhere", &rec, v, 7), -1);
    // Looks the tag up by its first 55 characters, the length to which the loader cut the key.
    EXPECT_EQ(syslogToBvLog(longTag.substr(0, 55).c_str(), &rec, v, 7), 0);
    // The protocol is one byte wide, so 443 (0x1BB) is stored as 0xBB, that is 187.
    EXPECT_EQ(core.bytes[BV_LOG_OFF_PROTOCOL], uint8_t(443));

    EXPECT_EQ(msgIdToBvLog("IN", &rec, 7), 0);
    EXPECT_EQ(bvLogCoreGet(&core, BV_LOG_CATEGORY_ENUM), 3u);
    EXPECT_EQ(bvLogCoreGet(&core, BV_LOG_SUB_CATEGORY_ENUM), 77u);
    EXPECT_EQ(bvLogCoreGet(&core, BV_LOG_ACTION_ENUM), 2u);
    EXPECT_EQ(msgIdToBvLog("NOACT", &rec, 7), 0);
    EXPECT_EQ(bvLogCoreGet(&core, BV_LOG_CATEGORY_ENUM), 6u);
    EXPECT_EQ(bvLogCoreGet(&core, BV_LOG_SUB_CATEGORY_ENUM), 0x1234u);
    // NOACT carries no action, so the 2 left by the IN message stays in the record. Category and
    // subcategory are overwritten all the same.
    EXPECT_EQ(bvLogCoreGet(&core, BV_LOG_ACTION_ENUM), 2u);
    EXPECT_EQ(msgIdToBvLog("OUT", &rec, 7), 0);
    EXPECT_EQ(bvLogCoreGet(&core, BV_LOG_CATEGORY_ENUM), 0u);
    EXPECT_EQ(bvLogCoreGet(&core, BV_LOG_SUB_CATEGORY_ENUM), 0u);
    // An unknown msgid, unlike an entry without an action, does overwrite the action: the earlier
    // 2 becomes 8.
    EXPECT_EQ(bvLogCoreGet(&core, BV_LOG_ACTION_ENUM), 8u);
    EXPECT_EQ(msgIdToBvLog("M", &rec, 2), -1);
}

// ---- the setters ----

struct Record {
    BvLogCoreData core{};
    BvLogNatData nat{};
    BvLogAcctingData acct{};
    // Slots are in the order source, destination, NAT source, NAT destination. The checks below
    // pick them by these indexes.
    BvLogIPv6 v6[4]{};
    BvLog log{};
    char misc[64]{};
    HviSyslogRecord rec{};

    Record()
    {
        log.coreData = &core;
        log.natData = &nat;
        log.acctingData = &acct;
        log.srcAddrv6 = &v6[0];
        log.dstAddrv6 = &v6[1];
        log.natSrcAddrv6 = &v6[2];
        log.natDstAddrv6 = &v6[3];
        rec = {&log, misc, sizeof misc};
    }
    uint32_t flag(BvLogBits f) const { return bvLogCoreGet(&core, f); }
};

// The halves of inet_pton's bytes in host order, as the record keeps them.
void expectV6(const BvLogIPv6 &area, const char *text)
{
    uint8_t net[16];
    ASSERT_EQ(inet_pton(AF_INET6, text, net), 1);
    uint64_t hi = 0;
    uint64_t lo = 0;
    for (int i = 0; i < 8; i++) {
        hi = hi << 8 | net[i];
        lo = lo << 8 | net[8 + i];
    }
    EXPECT_EQ(bvLogIPv6Half(&area, 0), hi) << text;
    EXPECT_EQ(bvLogIPv6Half(&area, 1), lo) << text;
}

// One value for one field. The result is that of the setter called directly, and check receives
// the original text, from which the IPv6 checks derive the expected address. A null check means
// that only the result matters.
struct SetterCase {
    const char *field;
    std::string value;
    int result;
    std::function<void(const Record &, const std::string &value)> check;
};

TEST_F(SyslogConverter, Setters)
{
    // Family 7 maps "p_<field>" onto each field.
    std::string fields;
    // The p_ prefix keeps the parameter name different from the field name, so a lookup that
    // wrongly used the field name would fail.
    for (const HviFieldSetterEntry &e : hviFieldSetters) {
        fields += fieldMapping(std::string("p_") + e.name, e.name);
    }
    writeMapping(7, mappingDocument(fields, ""));
    LevelScope quiet(hviLogAdaptorLinkSupport_level, 0);
    ASSERT_EQ(initializeSyslogConverter(), 0);
    uint32_t nFields = 0;
    uint32_t nCats = 0;
    ASSERT_EQ(hviMappingCounts(7, &nFields, &nCats), 0);
    // Equality proves that every name in hviFieldSetters can be used in a mapping file and that
    // none was dropped as unknown or duplicate.
    ASSERT_EQ(nFields, uint32_t(HVI_NUM_FIELD_SETTERS));

    const std::string uri300(300, 'u');
    // Refusal differs by field: an unknown rulebaseEnum gives -1, but an unknown actionEnum gives
    // 0 and stores 0. Oversized numbers lose their upper bits: 536870911 is 0x1FFFFFFF, of which
    // subcatEnum keeps 0x0FFFFFFF.
    const SetterCase cases[] = {
        {"timeGenerated", "1234567890", 0,
         [](const Record &r, auto &) { EXPECT_EQ(bvLogCore32(&r.core, 0), 1234567890u); }},
        {"rulePolicyId", "65535", 0,
         [](const Record &r, auto &) {
             EXPECT_EQ(bvLogCore16(&r.core, BV_LOG_OFF_RULE_POLICY_ID), 0xFFFF);
             // The id is split into a 16-bit part and a high byte. 65535 fills only the first;
             // 65537 in the next case is 0x10001 and needs both.
             EXPECT_EQ(r.core.bytes[BV_LOG_OFF_RULE_POLICY_ID_HIGH], 0);
         }},
        {"rulePolicyId", "65537", 0,
         [](const Record &r, auto &) { EXPECT_EQ(bvLogRulePolicyId(&r.core), 0x10001u); }},
        {"rulePolicyId", "12a", -1,
         [](const Record &r, auto &) { EXPECT_EQ(bvLogRulePolicyId(&r.core), 0u); }},
        {"repeatCount", "7", 0,
         [](const Record &r, auto &) { EXPECT_EQ(bvLogCore16(&r.core, BV_LOG_OFF_REPEAT_COUNT), 7); }},
        {"bytesTotal", "99", 0,
         [](const Record &r, auto &) {
             EXPECT_EQ(bvLogAcct(&r.acct, BV_LOG_ACCT_BYTES_TOTAL), 99u);
             // bytesTotal is stored without marking the record as having accounting data, whereas
             // bytesIn and packetsTotal below set the flag.
             EXPECT_EQ(r.flag(BV_LOG_HAS_ACCTING_DATA), 0u);
         }},
        {"bytesIn", "10", 0,
         [](const Record &r, auto &) {
             EXPECT_EQ(bvLogAcct(&r.acct, BV_LOG_ACCT_BYTES_IN), 10u);
             EXPECT_EQ(r.flag(BV_LOG_HAS_ACCTING_DATA), 1u);
         }},
        {"packetsTotal", "3", 0,
         [](const Record &r, auto &) {
             EXPECT_EQ(bvLogAcct(&r.acct, BV_LOG_ACCT_PACKETS_TOTAL), 3u);
             EXPECT_EQ(r.flag(BV_LOG_HAS_ACCTING_DATA), 1u);
         }},
        {"dstPort", "8443", 0,
         [](const Record &r, auto &) { EXPECT_EQ(bvLogCore16(&r.core, BV_LOG_OFF_DST_PORT), 8443); }},
        {"natSrcPort", "1025", 0,
         [](const Record &r, auto &) {
             EXPECT_EQ(bvLogLoad16(r.nat.bytes + BV_LOG_NAT_OFF_SRC_PORT), 1025);
             EXPECT_EQ(r.flag(BV_LOG_HAS_NAT_DATA), 1u);
         }},
        {"srcAddr", "10.1.2.3", 0,
         [](const Record &r, auto &) { EXPECT_EQ(bvLogCore32(&r.core, BV_LOG_OFF_SRC_ADDR), 0x0A010203u); }},
        {"dstAddr", "2001:db8:85a3::8a2e:370:7334", 0,
         [](const Record &r, auto &v) {
             // The plain address field accepts IPv6 text too: the 32-bit word then holds only the
             // mark, and the address itself goes to the IPv6 slot.
             EXPECT_EQ(bvLogCore32(&r.core, BV_LOG_OFF_DST_ADDR), BV_LOG_ADDR_V6);
             expectV6(r.v6[1], v.c_str());
         }},
        {"natDstAddr", "192.168.0.255", 0,
         [](const Record &r, auto &) {
             // Only a first byte of 255 is special; here 255 is the last byte, so the address
             // stays a bare word.
             EXPECT_EQ(bvLogLoad32(r.nat.bytes + BV_LOG_NAT_OFF_DST_ADDR), 0xC0A800FFu);
             EXPECT_EQ(r.flag(BV_LOG_HAS_NAT_DATA), 1u);
         }},
        // A first byte of 255 would make the bare word an IPv6 mark: such
        // an address goes into the IPv6 slot in its IPv4-mapped form.
        {"srcAddr", "255.255.255.255", 0,
         [](const Record &r, auto &v) {
             EXPECT_EQ(bvLogCore32(&r.core, BV_LOG_OFF_SRC_ADDR), BV_LOG_ADDR_V6);
             expectV6(r.v6[0], ("::ffff:" + v).c_str());
         }},
        {"dstAddr", "255.1.2.3", 0,
         [](const Record &r, auto &v) {
             EXPECT_EQ(bvLogCore32(&r.core, BV_LOG_OFF_DST_ADDR), BV_LOG_ADDR_V6);
             expectV6(r.v6[1], ("::ffff:" + v).c_str());
         }},
        {"natSrcAddr", "255.0.0.1", 0,
         [](const Record &r, auto &v) {
             EXPECT_EQ(bvLogLoad32(r.nat.bytes + BV_LOG_NAT_OFF_SRC_ADDR), BV_LOG_ADDR_V6);
             EXPECT_EQ(r.flag(BV_LOG_HAS_NAT_DATA), 1u);
             expectV6(r.v6[2], ("::ffff:" + v).c_str());
         }},
        {"natDstAddr", "255.1.2.3", 0,
         [](const Record &r, auto &v) {
             EXPECT_EQ(bvLogLoad32(r.nat.bytes + BV_LOG_NAT_OFF_DST_ADDR), BV_LOG_ADDR_V6);
             expectV6(r.v6[3], ("::ffff:" + v).c_str());
         }},
        {"srcAddr", "254.255.255.255", 0,
         [](const Record &r, auto &) {
             // The highest IPv4 address that still fits the bare word, one below the 255 range, so
             // the IPv6 slot must stay untouched.
             EXPECT_EQ(bvLogCore32(&r.core, BV_LOG_OFF_SRC_ADDR), 0xFEFFFFFFu);
             EXPECT_EQ(bvLogIPv6Half(&r.v6[0], 1), 0u);
         }},
        // Names are never looked up: "localhost" would resolve locally.
        {"srcAddr", "localhost", 0,
         [](const Record &r, auto &) {
             EXPECT_EQ(bvLogCore32(&r.core, BV_LOG_OFF_SRC_ADDR), 0u);
         }},
        {"natSrcAddr", "fw.example.com", 0,
         [](const Record &r, auto &) { EXPECT_EQ(r.flag(BV_LOG_HAS_NAT_DATA), 0u); }},
        {"srcAddrv6", "fe80::1:2", 0,
         [](const Record &r, auto &v) {
             EXPECT_EQ(bvLogCore32(&r.core, BV_LOG_OFF_SRC_ADDR), BV_LOG_ADDR_V6);
             expectV6(r.v6[0], v.c_str());
         }},
        {"natDstAddrv6", "::ffff:1.2.3.4", 0,
         [](const Record &r, auto &v) {
             EXPECT_EQ(bvLogLoad32(r.nat.bytes + BV_LOG_NAT_OFF_DST_ADDR), BV_LOG_ADDR_V6);
             EXPECT_EQ(r.flag(BV_LOG_HAS_NAT_DATA), 1u);
             expectV6(r.v6[3], v.c_str());
         }},
        {"dstAddrv6", "10.1.2.3", 0,
         [](const Record &r, auto &) { EXPECT_EQ(bvLogCore32(&r.core, BV_LOG_OFF_DST_ADDR), 0u); }},
        {"dstAddrv6", "1:2:3", 0,
         [](const Record &r, auto &) { EXPECT_EQ(bvLogCore32(&r.core, BV_LOG_OFF_DST_ADDR), 0u); }},
        {"userStr", "alice", 0,
         [](const Record &r, auto &) { EXPECT_STREQ(r.log.userStr, "alice"); }},
        {"dstIntfStr", "eth1", 0,
         [](const Record &r, auto &) { EXPECT_STREQ(r.log.dstIntfStr, "eth1"); }},
        {"uriStr", uri300, 0,
         [](const Record &r, auto &) {
             // Of the 300 characters 190 are kept and the note counts the other 110. The next case
             // shows that 255 characters pass uncut.
             EXPECT_EQ(std::string(r.log.uriStr),
                       std::string(190, 'u') + " (TRUNCATED 110 CHARS FROM MSG!)\n");
         }},
        {"uriStr", std::string(255, 'u'), 0,
         [](const Record &r, auto &) { EXPECT_EQ(strlen(r.log.uriStr), 255u); }},
        {"miscStr", "first", 0,
         [](const Record &r, auto &) { EXPECT_STREQ(r.log.miscStr, "first"); }},
        {"categoryEnum", "ALARM", 0,
         [](const Record &r, auto &) { EXPECT_EQ(r.flag(BV_LOG_CATEGORY_ENUM), 3u); }},
        {"categoryEnum", "AB", 0,
         [](const Record &r, auto &) { EXPECT_EQ(r.flag(BV_LOG_CATEGORY_ENUM), 0u); }},
        {"categoryEnum", "BOGUS", -1, nullptr},
        {"subcatEnum", "536870911", 0,
         [](const Record &r, auto &) { EXPECT_EQ(r.flag(BV_LOG_SUB_CATEGORY_ENUM), 0x0FFFFFFFu); }},
        {"rulebaseEnum", "FW", 0,
         [](const Record &r, auto &) { EXPECT_EQ(r.flag(BV_LOG_RULEBASE_ENUM), 2u); }},
        {"rulebaseEnum", "TSIG", 0,
         [](const Record &r, auto &) { EXPECT_EQ(r.flag(BV_LOG_RULEBASE_ENUM), 9u); }},
        {"rulebaseEnum", "F", -1, nullptr},
        {"rulebaseEnum", "NOPE", -1, nullptr},
        {"actionEnum", "CLOSE_SERVER", 0,
         [](const Record &r, auto &) { EXPECT_EQ(r.flag(BV_LOG_ACTION_ENUM), 5u); }},
        {"actionEnum", "UNKNOWN", 0,
         [](const Record &r, auto &) { EXPECT_EQ(r.flag(BV_LOG_ACTION_ENUM), 8u); }},
        {"actionEnum", "DR", -1, nullptr},
        {"actionEnum", "NOPE", 0,
         [](const Record &r, auto &) { EXPECT_EQ(r.flag(BV_LOG_ACTION_ENUM), 0u); }},
        {"protocolEnum", "17", 0,
         [](const Record &r, auto &) { EXPECT_EQ(r.core.bytes[BV_LOG_OFF_PROTOCOL], 17); }},
        {"catsubCatEnum", "5", 0,
         [](const Record &r, auto &) {
             // Comparing all core bytes with a fresh record shows that the value is accepted but
             // changes nothing there.
             Record empty;
             EXPECT_EQ(memcmp(r.core.bytes, empty.core.bytes, sizeof r.core.bytes), 0);
         }},
    };
    for (const SetterCase &c : cases) {
        SCOPED_TRACE(std::string(c.field) + " = " + c.value.substr(0, 40));
        Record r;
        // Setters take a writable pointer and string fields keep pointing into it, so each case
        // works on its own copy, which must live until the check has run.
        std::string value = c.value;
        const std::string name = std::string("p_") + c.field;
        HviFieldSetter setter = nullptr;
        for (const HviFieldSetterEntry &e : hviFieldSetters) {
            if (strcmp(e.name, c.field) == 0) {
                setter = e.setter;
            }
        }
        ASSERT_NE(setter, nullptr);
        EXPECT_EQ(setter(value.data(), &r.rec), c.result);
        if (c.check) {
            c.check(r, c.value);
        }
        // The same through the family's mapping.
        Record again;
        std::string value2 = c.value;
        // Expects 0 even for cases whose setter gives -1, because syslogToBvLog reports only
        // whether a setter was found and run.
        EXPECT_EQ(syslogToBvLog(name.c_str(), &again.rec, value2.data(), 7), 0);
        // Compares the core bytes alone. String fields point into different buffers in the two
        // records, so they could not be compared this way.
        EXPECT_EQ(memcmp(again.core.bytes, r.core.bytes, sizeof r.core.bytes), 0);
    }
}

// A record without an IPv6 slot for an address whose first byte is 255
// keeps it in the misc text, never as another address.
TEST_F(SyslogConverter, AnAddressOf255WithoutAnIPv6SlotStaysInTheText)
{
    ASSERT_EQ(initializeSyslogConverter(), 0);
    LevelScope level(hviLogAdaptorLinkSupport_level, ZO_PRINTER_WARN);
    TraceCapture trace;
    Record r;
    // Takes away just the two slots used here, one plain and one NAT, to cover both kinds of
    // address.
    r.log.srcAddrv6 = nullptr;
    r.log.natDstAddrv6 = nullptr;
    // Setters run in table order, so the text expected below also relies on srcAddr standing
    // before natDstAddr in hviFieldSetters.
    for (const HviFieldSetterEntry &e : hviFieldSetters) {
        // These arrays end with each pass of the loop, so the text read afterwards must have been
        // copied into the misc buffer, not pointed to.
        char broadcast[] = "255.255.255.255";
        char other[] = "255.1.2.3";
        if (strcmp(e.name, "srcAddr") == 0) {
            EXPECT_EQ(e.setter(broadcast, &r.rec), 0);
        } else if (strcmp(e.name, "natDstAddr") == 0) {
            EXPECT_EQ(e.setter(other, &r.rec), 0);
        }
    }
    EXPECT_EQ(bvLogCore32(&r.core, BV_LOG_OFF_SRC_ADDR), 0u);
    EXPECT_EQ(bvLogLoad32(r.nat.bytes + BV_LOG_NAT_OFF_DST_ADDR), 0u);
    // No NAT address was stored, so the record must not claim to have NAT data.
    EXPECT_EQ(r.flag(BV_LOG_HAS_NAT_DATA), 0u);
    // Each entry brings a space before and after it, hence the two spaces between the entries.
    EXPECT_STREQ(r.log.miscStr, " srcAddr=255.255.255.255  natDstAddr=255.1.2.3 ");
    EXPECT_TRUE(trace.contains("srcAddr 255.255.255.255 has no IPv6 slot for its mapped form: kept in the misc text"));
}

// The misc text collects in the caller's buffer and stops at its end.
TEST_F(SyslogConverter, MiscAppendsBounded)
{
    ASSERT_EQ(initializeSyslogConverter(), 0);
    Record r;
    HviFieldSetter misc = nullptr;
    for (const HviFieldSetterEntry &e : hviFieldSetters) {
        if (strcmp(e.name, "miscStr") == 0) {
            misc = e.setter;
        }
    }
    char a[] = "alpha ";
    char b[] = "beta";
    ASSERT_EQ(misc(a, &r.rec), 0);
    ASSERT_EQ(misc(b, &r.rec), 0);
    EXPECT_STREQ(r.log.miscStr, "alpha beta");
    // The first value is unchanged after the second was appended, so the joining happens in the
    // caller's buffer and not in the value.
    EXPECT_STREQ(a, "alpha ");
    std::string big(100, 'z');
    ASSERT_EQ(misc(big.data(), &r.rec), 0);
    // Ten characters are already there, so 53 of the 100 fit into the 64 bytes before the
    // terminator. The cut is not an error: the setter still returns 0.
    EXPECT_EQ(strlen(r.log.miscStr), sizeof r.misc - 1);
    // Without a buffer only the first value is taken.
    Record bare;
    bare.rec.miscBuf = nullptr;
    bare.rec.miscBufSize = 0;
    EXPECT_EQ(misc(a, &bare.rec), 0);
    // Compares pointers, not text: without a buffer the record adopts the value itself, which must
    // then outlive it.
    EXPECT_EQ(bare.log.miscStr, a);
    // The slot is taken and there is nowhere to join the texts, so a second value is refused.
    EXPECT_EQ(misc(b, &bare.rec), -1);
}

TEST(SyslogConverterPlain, PrintTheData)
{
    // Static because the lambda must convert to a plain function pointer and so cannot capture a
    // local variable.
    static uint32_t seen;
    char v[] = "42";
    EXPECT_EQ(printTheData(v, nullptr, nullptr), 1);
    EXPECT_EQ(printTheData(v, nullptr,
                           [](char *value, HviSyslogRecord *rec) {
                               // Adds 42 from the value, 0 from the first word of the empty record
                               // and 1000 only if NAT and accounting are both attached, giving
                               // 1042.
                               seen = uint32_t(atoi(value)) + bvLogCore32(rec->log->coreData, 0) +
                                      (rec->log->natData && rec->log->acctingData ? 1000 : 0);
                               // The callback returns 0 while printTheData is expected to return
                               // 1, so its result does not come from the callback.
                               return 0;
                           }),
              1);
    EXPECT_EQ(seen, 1042u);
}

} // namespace
