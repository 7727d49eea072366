/*
 * Drives the device lookup, the bulk claim and the cleanup without a network, by handing
 * hand-written reply texts to the reply handler. A handler call returns the next request to send
 * or -1, and what it learned stays in the context, from which the next request's text is built.
 * Replies therefore have to be fed in sequence, or the fields an earlier step would have filled
 * set by hand. Request texts are parsed back into sets and compared by structure, not as strings.
 * The last two tests cover the device family code and the parser of the connection header, which
 * need no context.
 */
#include "transports/sshplug/ssh_plug_db.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/base/memory.h"
#include "mechs/set/set_text_reader.h"
#include "transports/sshplug/ssh_plug.h"

namespace {

// Owns the parsed set until the end of the scope. Tests use the pointers from path() and leaf()
// only while this object lives, and do not destruct them. A text that does not parse leaves set
// null, hence the ASSERT_NE before the leaves are read.
struct Parsed {
    ZoSet *set = nullptr;
    explicit Parsed(const std::string &text)
    {
        char error[ZOSET_ERROR_TEXT_LEN] = "";
        set = zoSetFromBuf(text.c_str(), 0, 0, 0, error);
    }
    ~Parsed() { zoSetDestruct(set); }
};

// Copies the text and frees the original. A request that cannot be built (null) comes back as an
// empty string.
std::string requestText(const sshPlugDbCtx &ctx, int which)
{
    char *text = sshPlugDbRequestText(&ctx, which);
    std::string s = text != nullptr ? text : "";
    bvFree(text);
    return s;
}

// Steps down one key at a time. Once a key is missing the result stays null through the remaining
// keys, so a wrong structure fails an expectation instead of crashing.
ZoSet *path(ZoSet *set, std::initializer_list<const char *> keys)
{
    for (const char *k : keys) {
        set = set != nullptr ? zoSetGet(set, k) : nullptr;
    }
    return set;
}

// A value is the name of the set below its key: ":command (select)" gives "select". A set with
// attributes of its own works the same way, so "request" gives "selectRequest" although where and
// from hang below it.
const char *leaf(ZoSet *set, std::initializer_list<const char *> keys)
{
    ZoSet *s = path(set, keys);
    return s != nullptr ? zoSetName(s) : nullptr;
}

// The length counts the terminating NUL, so the handler gets it as the reply's last byte.
int reply(sshPlugDbCtx &ctx, int which, const std::string &text)
{
    return sshPlugDbHandleReply(&ctx, which, reinterpret_cast<const uint8_t *>(text.c_str()),
                                text.size() + 1);
}

// The context has no session processor, so nothing can really be sent. Tests call the handler
// directly, or rely on status 2 to show that a send was attempted.
class SshPlugDbTest : public ::testing::Test {
protected:
    void SetUp() override { sshPlugDbCtxInit(&ctx, nullptr, nullptr); }
    void TearDown() override { sshPlugDbCtxClean(&ctx); }
    sshPlugDbCtx ctx{};
};

TEST_F(SshPlugDbTest, FreshContextNamesTheDefaultRecord)
{
    EXPECT_EQ(ctx.magic, SSHPLUG_DBCTX_MAGIC);
    EXPECT_EQ(std::string(ctx.name), std::string(41, '0') + "2");
}

TEST_F(SshPlugDbTest, DeviceIdFillsNamePositions35To40)
{
    // Counted from 0, the id goes to indexes 34 to 39 of the 42-character default. Six characters
    // leave the default's last two, "02", in place; the seventh and later ones are dropped. Five
    // characters end the name at index 39, so it is only 39 long.
    struct Case {
        const char *id;
        std::string name;
    } cases[] = {
        {"ABCDE", std::string(34, '0') + "ABCDE"},
        {"ABCDEF", std::string(34, '0') + "ABCDEF02"},
        {"ABCDEFGH", std::string(34, '0') + "ABCDEF02"},
    };
    for (const Case &c : cases) {
        // Starts again from the default name, so that no case builds on the id before it.
        sshPlugDbCtxInit(&ctx, nullptr, nullptr);
        sshPlugSetDeviceName(ctx.name, c.id);
        EXPECT_EQ(std::string(ctx.name), c.name) << c.id;
    }
}

TEST_F(SshPlugDbTest, FirstQueryCarriesTheNameAsOneValueWhateverItHolds)
{
    // Text from the device must stay a value: quotes and parentheses do not
    // open new attributes.
    sshPlugSetDeviceName(ctx.name, "a )(:");
    Parsed p(requestText(ctx, SSHPLUG_DB_REQ_FIRST));
    ASSERT_NE(p.set, nullptr);
    EXPECT_STREQ(zoSetName(p.set), "setDbManager");
    EXPECT_STREQ(leaf(p.set, {"command"}), "select");
    EXPECT_STREQ(leaf(p.set, {"request"}), "selectRequest");
    EXPECT_STREQ(leaf(p.set, {"request", "where", "expression", "key"}), "NAME");
    // Comparing after a parse is the point: had the ")" closed the value early, the text read back
    // would differ from the name.
    EXPECT_STREQ(leaf(p.set, {"request", "where", "expression", "value"}), ctx.name);
    EXPECT_STREQ(leaf(p.set, {"request", "where", "expression", "op"}), "EQUALS");
    EXPECT_STREQ(leaf(p.set, {"request", "from", "domain"}), "SYSTEM");
    EXPECT_STREQ(leaf(p.set, {"request", "from", "category"}), "deviceobj");
}

TEST_F(SshPlugDbTest, LookupWithoutBulkEndsAfterTwoQueries)
{
    EXPECT_EQ(reply(ctx, SSHPLUG_DB_REQ_FIRST,
                    "(r :status (success) :response (x :rec (rec :domainId (3) :deviceId (17))))"),
              SSHPLUG_DB_REQ_SECOND);
    EXPECT_EQ(ctx.domainId, 3u);
    EXPECT_EQ(ctx.deviceId, 17u);
    // The record has no hostkey attribute, which is what sets this flag.
    EXPECT_EQ(ctx.noStoredHostKey, 1u);
    EXPECT_EQ(ctx.found, 1u);
    Parsed second(requestText(ctx, SSHPLUG_DB_REQ_SECOND));
    ASSERT_NE(second.set, nullptr);
    // The second query no longer uses the name: it selects by the ids that the first reply left in
    // the context, here 17 in domain 3.
    EXPECT_STREQ(leaf(second.set, {"request", "where", "expression", "key"}), "ID");
    EXPECT_STREQ(leaf(second.set, {"request", "where", "expression", "value"}), "17");
    EXPECT_STREQ(leaf(second.set, {"request", "from", "domainId"}), "3");
    EXPECT_EQ(zoSetNAttrs(path(second.set, {"request", "select"}), nullptr), 5);

    EXPECT_EQ(reply(ctx, SSHPLUG_DB_REQ_SECOND,
                    "(r :status (success) :response (x :17 (d :startup (s :devicefamily (pelix-kb) "
                    ":firstconnotp (otp1) :adminName (admin) :adminPass (pw) :is_bulk_deployment "
                    "(false)))))"),
              -1);
    EXPECT_EQ(ctx.status, SSHPLUG_DBCTX_STATUS_SUCCESS);
    EXPECT_STREQ(ctx.adminName, "admin");
    EXPECT_STREQ(ctx.adminPass, "pw");
    EXPECT_STREQ(ctx.otp, "otp1");
    // "pelix-kb" also begins with "pelix" (7), so 3 shows that the longer prefix is tried first.
    EXPECT_EQ(sshPlugDbFamilyCode(ctx.deviceFamily), 3u);
}

TEST_F(SshPlugDbTest, StoredHostKeyClearsTheFirstConnectionFlag)
{
    // The key text holds spaces and is quoted in the reply; it is stored without the quotes.
    EXPECT_EQ(reply(ctx, SSHPLUG_DB_REQ_FIRST,
                    "(r :status (success) :response (x :rec (rec :domainId (1) :deviceId (2) "
                    ":hostkey (\"ssh-rsa AAAA key\"))))"),
              SSHPLUG_DB_REQ_SECOND);
    EXPECT_EQ(ctx.noStoredHostKey, 0u);
    EXPECT_STREQ(ctx.hostKey, "ssh-rsa AAAA key");
}

TEST_F(SshPlugDbTest, FailedRepliesGiveTheirStatus)
{
    // The status depends on the request that was answered. For the first query, a bad status or
    // unreadable text gives 2, while a success without a record, or with only one of the two ids,
    // gives 7. Failures of the second query give 3, even when just adminPass is missing, and those
    // of the three bulk steps give 4.
    struct Case {
        int request;
        const char *text;
        uint32_t status;
    } cases[] = {
        {SSHPLUG_DB_REQ_FIRST, "(r :status (failure))", SSHPLUG_DBCTX_STATUS_FAILED},
        {SSHPLUG_DB_REQ_FIRST, "(r :nostatus (x))", SSHPLUG_DBCTX_STATUS_FAILED},
        {SSHPLUG_DB_REQ_FIRST, "(((", SSHPLUG_DBCTX_STATUS_FAILED},
        {SSHPLUG_DB_REQ_FIRST, "(r :status (success))", SSHPLUG_DBCTX_STATUS_NO_RECORD},
        {SSHPLUG_DB_REQ_FIRST, "(r :status (success) :response (x))", SSHPLUG_DBCTX_STATUS_NO_RECORD},
        {SSHPLUG_DB_REQ_FIRST, "(r :status (success) :response (x :a (a :deviceId (2))))",
         SSHPLUG_DBCTX_STATUS_NO_RECORD},
        {SSHPLUG_DB_REQ_FIRST, "(r :status (success) :response (x :a (a :domainId (2))))",
         SSHPLUG_DBCTX_STATUS_NO_RECORD},
        {SSHPLUG_DB_REQ_SECOND, "(r :status (success) :response (x :a (a)))",
         SSHPLUG_DBCTX_STATUS_STARTUP_FAILED},
        {SSHPLUG_DB_REQ_SECOND,
         "(r :status (success) :response (x :a (a :startup (s :devicefamily (f) :firstconnotp (o) "
         ":adminName (n)))))",
         SSHPLUG_DBCTX_STATUS_STARTUP_FAILED},
        {SSHPLUG_DB_REQ_SECOND, "(r :status (no))", SSHPLUG_DBCTX_STATUS_STARTUP_FAILED},
        {SSHPLUG_DB_REQ_BULK_MASTER, "(r :status (success) :response (x :a (M :startup (s))))",
         SSHPLUG_DBCTX_STATUS_BULK_FAILED},
        {SSHPLUG_DB_REQ_BULK_DEVICE, "(r :status (success) :response (x))",
         SSHPLUG_DBCTX_STATUS_BULK_FAILED},
        {SSHPLUG_DB_REQ_BULK_UPDATE, "(r :status (denied))", SSHPLUG_DBCTX_STATUS_BULK_FAILED},
    };
    for (const Case &c : cases) {
        sshPlugDbCtxInit(&ctx, nullptr, nullptr);
        EXPECT_EQ(reply(ctx, c.request, c.text), -1) << c.text;
        EXPECT_EQ(ctx.status, c.status) << c.text;
    }
    // The error text is the status word of the refused reply.
    sshPlugDbCtxInit(&ctx, nullptr, nullptr);
    reply(ctx, SSHPLUG_DB_REQ_FIRST, "(r :status (failure))");
    EXPECT_STREQ(ctx.errorText, "failure");
}

TEST_F(SshPlugDbTest, BulkDeploymentTakesTheNextDeviceAndCountsOn)
{
    // Set by hand because the first query is skipped; 40 is the id of the master record.
    ctx.domainId = 9;
    ctx.deviceId = 40;
    // The lookup ends with the record read; the pool is left alone until
    // the device has finished its key exchange.
    EXPECT_EQ(reply(ctx, SSHPLUG_DB_REQ_SECOND,
                    "(r :status (success) :response (x :40 (d :startup (s :devicefamily (pelix) "
                    ":firstconnotp (o) :adminName (n) :adminPass (p) :is_bulk_deployment (true)))))"),
              -1);
    EXPECT_EQ(ctx.status, SSHPLUG_DBCTX_STATUS_SUCCESS);
    EXPECT_EQ(ctx.bulkPending, 1u);
    EXPECT_EQ(ctx.deviceId, 40u);
    EXPECT_EQ(reply(ctx, SSHPLUG_DB_REQ_BULK_MASTER,
                    "(r :status (success) :response (x :40 (M :startup (s "
                    ":bulk_deploy_device_count (10) :bulk_deploy_next_device (3)))))"),
              SSHPLUG_DB_REQ_BULK_DEVICE);
    Parsed ask(requestText(ctx, SSHPLUG_DB_REQ_BULK_DEVICE));
    ASSERT_NE(ask.set, nullptr);
    // The pool device's name is the master's name, an underscore and the counter: "M" and 3 give
    // "M_3".
    EXPECT_STREQ(leaf(ask.set, {"request", "where", "expression", "value"}), "M_3");
    EXPECT_EQ(reply(ctx, SSHPLUG_DB_REQ_BULK_DEVICE, "(r :status (success) :response (x :77 (d)))"),
              SSHPLUG_DB_REQ_BULK_UPDATE);
    // From here the context stands for the pool device (77), no longer for the master (40).
    EXPECT_EQ(ctx.deviceId, 77u);
    Parsed update(requestText(ctx, SSHPLUG_DB_REQ_BULK_UPDATE));
    ASSERT_NE(update.set, nullptr);
    EXPECT_STREQ(leaf(update.set, {"command"}), "modify");
    EXPECT_STREQ(leaf(update.set, {"request"}), "updateRequest");
    ZoSet *fields = path(update.set, {"request", "set", "fields"});
    ASSERT_NE(fields, nullptr);
    // The entry is reached by position, and its path and value are then read as attributes. The
    // dotted path is one plain value, not nested keys.
    ZoSetIter iter;
    zoSetIterInit(fields, nullptr, &iter);
    ZoSet *entry = nullptr;
    ASSERT_EQ(zoSetIterNext(&iter, nullptr, &entry), 0);
    EXPECT_STREQ(zoSetGetName(entry, "path"), "startup.bulk_deploy_next_device");
    // The counter read was 3, so 4 is written.
    EXPECT_STREQ(zoSetGetName(entry, "value"), "4");
    // The counter belongs to the master, so the update must still address 40 although deviceId is
    // now 77.
    EXPECT_STREQ(leaf(update.set, {"request", "where", "expression", "value"}), "40");
    EXPECT_EQ(reply(ctx, SSHPLUG_DB_REQ_BULK_UPDATE, "(r :status (success))"), -1);
    EXPECT_EQ(ctx.status, SSHPLUG_DBCTX_STATUS_SUCCESS);
    // The mark is gone once the counter is written, so another claim on this context would have
    // nothing to do.
    EXPECT_EQ(ctx.bulkPending, 0u);
}

// Devices of a pool of three are numbered 0 to 2: the counter never goes
// past the count, and a pool that is used up is refused.
TEST_F(SshPlugDbTest, BulkPoolUsedUpIsRefused)
{
    // A device is taken only while next is below count: 2 of 3 goes on to the device query with
    // status 5, whereas 3 of 3, 7 of 3 and the empty pool 0 of 0 end with 4.
    struct Case {
        const char *count;
        const char *next;
        int step;
        uint32_t status;
    } cases[] = {
        {"3", "2", SSHPLUG_DB_REQ_BULK_DEVICE, SSHPLUG_DBCTX_STATUS_IN_FLIGHT},
        {"3", "3", -1, SSHPLUG_DBCTX_STATUS_BULK_FAILED},
        {"3", "7", -1, SSHPLUG_DBCTX_STATUS_BULK_FAILED},
        {"0", "0", -1, SSHPLUG_DBCTX_STATUS_BULK_FAILED},
    };
    for (const Case &c : cases) {
        sshPlugDbCtxInit(&ctx, nullptr, nullptr);
        ctx.deviceId = 40;
        EXPECT_EQ(reply(ctx, SSHPLUG_DB_REQ_BULK_MASTER,
                        std::string("(r :status (success) :response (x :40 (M :startup (s "
                                    ":bulk_deploy_device_count (") +
                            c.count + ") :bulk_deploy_next_device (" + c.next + ")))))"),
                  c.step)
            << c.count << " " << c.next;
        EXPECT_EQ(ctx.status, c.status) << c.count << " " << c.next;
    }
    // The last device of the pool moves the counter to the count.
    sshPlugDbCtxInit(&ctx, nullptr, nullptr);
    ctx.deviceId = 40;
    reply(ctx, SSHPLUG_DB_REQ_BULK_MASTER,
          "(r :status (success) :response (x :40 (M :startup (s :bulk_deploy_device_count (3) "
          ":bulk_deploy_next_device (2)))))");
    ASSERT_EQ(reply(ctx, SSHPLUG_DB_REQ_BULK_DEVICE, "(r :status (success) :response (x :77 (d)))"),
              SSHPLUG_DB_REQ_BULK_UPDATE);
    Parsed update(requestText(ctx, SSHPLUG_DB_REQ_BULK_UPDATE));
    ZoSet *fields = path(update.set, {"request", "set", "fields"});
    ASSERT_NE(fields, nullptr);
    ZoSetIter iter;
    zoSetIterInit(fields, nullptr, &iter);
    ZoSet *entry = nullptr;
    ASSERT_EQ(zoSetIterNext(&iter, nullptr, &entry), 0);
    // 2 + 1 = 3, the count itself. The next claim would read 3 of 3, which the table above shows
    // refused.
    EXPECT_STREQ(zoSetGetName(entry, "value"), "3");
}

TEST_F(SshPlugDbTest, NothingToClaimWithoutBulkRecord)
{
    // No session processor: anything sent would fail with 2.
    EXPECT_EQ(sshPlugDbClaimBulkDevice(&ctx), SSHPLUG_DBCTX_STATUS_SUCCESS);
    EXPECT_EQ(ctx.pendingRequest, nullptr);
    // The same call now has something to claim, tries to send and fails for want of a processor.
    ctx.bulkPending = 1;
    EXPECT_EQ(sshPlugDbClaimBulkDevice(&ctx), SSHPLUG_DBCTX_STATUS_FAILED);
    // A claim that could not start leaves the way free for the next.
    sshPlugDbCtx other{};
    // A second context is needed because claims take turns across the process. Had the failed
    // claim kept its turn, this one would be left waiting with status 5 instead of failing at once
    // with 2.
    sshPlugDbCtxInit(&other, nullptr, nullptr);
    other.bulkPending = 1;
    EXPECT_EQ(sshPlugDbClaimBulkDevice(&other), SSHPLUG_DBCTX_STATUS_FAILED);
    sshPlugDbCtxClean(&other);
}

TEST_F(SshPlugDbTest, CleanupWithoutRecordSendsNothing)
{
    // No session processor: anything sent would fail with 2.
    EXPECT_EQ(sshPlugDbCleanupClientData(&ctx), SSHPLUG_DBCTX_STATUS_SUCCESS);
    EXPECT_EQ(ctx.pendingRequest, nullptr);
    // Saving has no early exit for a missing record: it tries to send and gets 2, where the
    // cleanup above returned 6.
    EXPECT_EQ(sshPlugDbSaveClientData(&ctx), SSHPLUG_DBCTX_STATUS_FAILED);
}

TEST_F(SshPlugDbTest, CleanupDeletesThenClearsQrmid)
{
    // Stands for a lookup that found a record.
    ctx.found = 1;
    EXPECT_EQ(reply(ctx, SSHPLUG_DB_REQ_CLEANUP_DELETE, "(r :status (success))"),
              SSHPLUG_DB_REQ_CLEANUP_UPDATE);
    // Cleared by the reply to the delete, before the update is answered. A further cleanup would
    // then return 6 without sending anything.
    EXPECT_EQ(ctx.found, 0u);
    Parsed p(requestText(ctx, SSHPLUG_DB_REQ_CLEANUP_UPDATE));
    ASSERT_NE(p.set, nullptr);
    EXPECT_STREQ(leaf(p.set, {"request", "implicitOpenForEdit"}), "TRUE");
}

TEST(SshPlugFamily, PrefixesInOrder)
{
    // The longer names must be compared before plain "pelix": "pelix-ka" gives 6, while "pelix-kc"
    // matches no longer prefix and falls back to 7. An empty or unknown family gives 0.
    struct Case {
        const char *family;
        uint32_t code;
    } cases[] = {{"korvanix-x", 1}, {"tpx", 2},      {"pelix-kb", 3}, {"urv-tc9", 4},
                 {"urv-ta", 5},     {"pelix-ka", 6}, {"pelix", 7},    {"pelix-kc", 7},
                 {"", 0},           {"other", 0}};
    for (const Case &c : cases) {
        EXPECT_EQ(sshPlugDbFamilyCode(c.family), c.code) << c.family;
    }
}

TEST(SshPlugHeader, ParsesKeysByPrefixAndRefusesMalformedLines)
{
    SshDevConnInfo info{};
    // The "DEV 12345678" line shows that a shortened key and a blank in place of the colon are
    // accepted; HMAC has a tab before its value.
    const std::string good = "MSG-ID: 1\r\nDEV 12345678\r\nHOST-KEY: ssh-rsa AAAAB3NzaC1yc2E "
                             "c\r\nHMAC:\tabc\r\nDEVICE-ID: XY1234\r\n\r\n";
    // Passed by length without a terminating NUL, unlike the database replies.
    ASSERT_EQ(sshPlugParseConnInfo(reinterpret_cast<const uint8_t *>(good.data()), good.size(),
                                   &info),
              0);
    EXPECT_STREQ(info.msgId, "1");
    EXPECT_STREQ(info.deviceId, "XY1234"); // the later line replaces the earlier
    EXPECT_STREQ(info.hostKey, "ssh-rsa AAAAB3NzaC1yc2E c");
    EXPECT_STREQ(info.hmac, "abc");
    sshPlugFreeConnInfo(&info);
    // In order: no separator, an unknown key, a carriage return inside a value, a first byte
    // outside ASCII, and a header without the blank line that ends it.
    const char *bad[] = {
        "NOSEPARATOR\r\n\r\n",  "UNKNOWN: x\r\n\r\n", "DEVICE-ID: a\rb\r\n\r\n",
        "\x80VICE-ID: a\r\n\r\n", "DEVICE-ID: a\r\n",
    };
    for (const char *b : bad) {
        SshDevConnInfo i{};
        EXPECT_EQ(sshPlugParseConnInfo(reinterpret_cast<const uint8_t *>(b), strlen(b), &i), -1)
            << b;
        // Freed after a refusal too, as a line may have filled a field before the header turns out
        // to be malformed.
        sshPlugFreeConnInfo(&i);
    }
    // The key is known and the blank line is there, so the length of the line alone is what gets
    // it refused.
    const std::string longLine = "MSG-VER: " + std::string(1100, 'a') + "\r\n\r\n";
    SshDevConnInfo i{};
    EXPECT_EQ(sshPlugParseConnInfo(reinterpret_cast<const uint8_t *>(longLine.data()),
                                   longLine.size(), &i),
              -1);
    sshPlugFreeConnInfo(&i);
}

} // namespace
