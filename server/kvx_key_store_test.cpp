// The key store's answers, request texts and client file. Answers are
// written here as the directive handler would send them (set text with its
// NUL); keys are made by the RSA code and checked after a round trip.
#include "server/kvx_key_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "foundation/base/level_scope.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/trace_capture.h"
#include "foundation/sys/process_frame.h"
#include "net/crypto/bv_hex.h"
#include "net/crypto/bv_key_expand.h"
#include "net/crypto/bv_rsa.h"

namespace {

namespace fs = std::filesystem;

// Owns whatever keys the record holds at scope end; a test that lends it keys must null both
// pointers first or they are freed twice. Keys left unset reach the destruct functions as null.
struct Record {
    BvCryptoMTMPlugDbRecord r{};
    ~Record()
    {
        bvRsaPrivateKeyDestruct(r.ourPrivateKey);
        bvRsaPublicKeyDestruct(r.theirPublicKey);
    }
};

// Serialises the key and returns it as hex, so that two keys can be compared by value instead of
// by pointer. The buffer from the RSA code belongs to the caller, hence the free.
std::string privHex(const BvRsaPrivateKey *k)
{
    uint8_t *mem = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(bvRsaPrivateKeyGetToMem(k, &mem, &len), 0);
    // Two digits a byte plus room for the NUL the converter writes: 3 bytes need 7 characters, and
    // pop_back leaves the 6 digits.
    std::string hex(2 * len + 1, '\0');
    bvBuf2HexStr(mem, len, hex.data(), static_cast<uint32_t>(hex.size()));
    free(mem);
    hex.pop_back();
    return hex;
}

// The public counterpart of privHex, with the same ownership of the returned buffer and the same
// dropped NUL.
std::string pubHex(const BvRsaPublicKey *k)
{
    uint8_t *mem = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(bvRsaPublicKeyGetToMem(k, &mem, &len), 0);
    std::string hex(2 * len + 1, '\0');
    bvBuf2HexStr(mem, len, hex.data(), static_cast<uint32_t>(hex.size()));
    free(mem);
    hex.pop_back();
    return hex;
}

// A fresh 512-bit pair. Members are initialised in declaration order, so priv has to stay above
// pub, which is derived from it.
struct Keys {
    BvRsaPrivateKey *priv = bvRsaPrivateKeyConstruct(512, 0);
    BvRsaPublicKey *pub = bvRsaPublicKeyConstruct(priv);
    ~Keys()
    {
        bvRsaPrivateKeyDestruct(priv);
        bvRsaPublicKeyDestruct(pub);
    }
};

// Adds the NUL and counts it in the length, as the apply function requires; the same text without
// it is refused with 12.
uint32_t applyVerify(Record &rec, const std::string &text)
{
    std::string bytes = text;
    bytes.push_back('\0');
    return kvxKeyStoreApplyVerifyAnswer(&rec.r, reinterpret_cast<const uint8_t *>(bytes.data()),
                                        bytes.size());
}

// Wraps the fields in a record nested inside the response. The nested name is not significant: the
// tests with a live handler use "r" in its place and are accepted.
std::string answer(const std::string &status, const std::string &record)
{
    return "(deviceDirectiveManager :status (" + status + ") :response ( :record (" + record +
           ")))";
}

TEST(KeyStoreVerifyAnswer, OneTimePasswordsKeysAndFailures)
{
    // The password takes three forms, all ending as a 20-byte key: 40 hex digits are decoded, 20
    // characters are used as they are, and 12 characters go through bvKeyExpand.
    Keys keys;
    const std::string hex40 = "00112233445566778899AABBCCDDEEFF01234567";
    uint8_t hexBytes[20];
    uint32_t count = 0;
    ASSERT_EQ(bvHexStr2Buf(hex40.c_str(), hexBytes, 20, &count), 0);
    uint8_t expanded[20];
    ASSERT_EQ(bvKeyExpand("shortsecret1", 12, expanded, 20), 0);
    // Holds a usable one-time password beside the keys, so the case built on it shows that stored
    // keys take precedence and isFirstConn becomes 0.
    const std::string bothKeys =
        ":domainId (5) :deviceId (7) :ekoprvkey (" + privHex(keys.priv) + ") :devpubkey (" +
        pubHex(keys.pub) + ") :firstconnotp (" + hex40 + ")";

    struct Case {
        const char *name;
        std::string text;
        uint32_t status;
        int firstConn;            // -1: not checked
        const uint8_t *otp;       // expected key, or null
        const char *statusText;   // or null
    };
    // The statuses also show the order of the checks. A missing domainId gives 7 even when
    // deviceId is present, a missing response gives the same 7, and a missing password gives 4
    // only after both ids were found. An answer that does not parse and one without a status both
    // give 12.
    const Case cases[] = {
        {"otp 40 hex", answer("success", ":domainId (5) :deviceId (7) :firstconnotp (" + hex40 + ")"),
         0, 1, hexBytes, nullptr},
        {"otp 20 chars",
         answer("success", ":domainId (5) :deviceId (7) :firstconnotp (abcdefghijklmnopqrst)"), 0, 1,
         reinterpret_cast<const uint8_t *>("abcdefghijklmnopqrst"), nullptr},
        {"otp 12 chars", answer("success", ":domainId (5) :deviceId (7) :firstconnotp (shortsecret1)"),
         0, 1, expanded, nullptr},
        {"keys beat otp", answer("success", bothKeys), 0, 0, nullptr, nullptr},
        {"no deviceId", answer("success", ":domainId (5) :firstconnotp (x)"), 8, -1, nullptr, nullptr},
        {"no domainId", answer("success", ":deviceId (7) :firstconnotp (x)"), 7, -1, nullptr, nullptr},
        {"no record", "(d :status (success) :response ())", 7, -1, nullptr, nullptr},
        {"no response", "(d :status (success))", 7, -1, nullptr, nullptr},
        {"failure", answer("failure", ":domainId (5)"), 3, -1, nullptr, "failure"},
        {"no status", "(d :response ())", 12, -1, nullptr, nullptr},
        {"no otp", answer("success", ":domainId (5) :deviceId (7)"), 4, -1, nullptr, nullptr},
        {"bad private key",
         answer("success", ":domainId (5) :deviceId (7) :ekoprvkey (ZZ) :devpubkey (00)"), 5, -1,
         nullptr, nullptr},
        {"bad public key",
         answer("success", ":domainId (5) :deviceId (7) :ekoprvkey (" + privHex(keys.priv) +
                               ") :devpubkey (0A)"),
         6, -1, nullptr, nullptr},
        {"not set text", "(((", 12, -1, nullptr, nullptr},
    };
    for (const Case &k : cases) {
        Record rec;
        // The value 99 is neither valid outcome, so a 0 or 1 found afterwards must have been
        // written by the call.
        rec.r.isFirstConn = 99;
        EXPECT_EQ(applyVerify(rec, k.text), k.status) << k.name;
        EXPECT_EQ(rec.r.status, k.status) << k.name;
        if (k.firstConn >= 0) {
            EXPECT_EQ(rec.r.isFirstConn, static_cast<uint32_t>(k.firstConn)) << k.name;
            EXPECT_EQ(rec.r.domainId, 5u) << k.name;
            EXPECT_EQ(rec.r.deviceId, 7u) << k.name;
        }
        if (k.otp != nullptr) {
            EXPECT_EQ(memcmp(rec.r.otpKey, k.otp, 20), 0) << k.name;
        }
        if (k.statusText != nullptr) {
            EXPECT_STREQ(rec.r.statusText, k.statusText) << k.name;
        }
        // Fields are filled in as they are read, so a failed answer can leave the record partly
        // set; a caller has to go by the status.
        if (k.status == 8) {
            EXPECT_EQ(rec.r.domainId, 5u) << "domain id is set before the device id is missed";
        }
    }
    // The stored keys come back as the same keys.
    Record rec;
    // The first loop looks at the flag and ids; here the key contents are compared, by serialising
    // both sides again.
    ASSERT_EQ(applyVerify(rec, answer("success", bothKeys)), 0u);
    EXPECT_EQ(privHex(rec.r.ourPrivateKey), privHex(keys.priv));
    EXPECT_EQ(pubHex(rec.r.theirPublicKey), pubHex(keys.pub));
}

// The texts a key that cannot be used is logged with.
const char *const kKeyTexts[] = {
    "bvHexStr2Buf() of ekoprvkey failed\n",
    "bvHexStr2Buf() of devpubkey failed\n",
    "bvRsaPrivateKeyConstructFromMem() failed\n",
    "bvRsaPublicKeyConstructFromMem() failed\n",
};

// Each key of an answer that cannot be decoded or built is named by its own
// line, and only that line is written.
TEST(KeyStoreVerifyAnswer, EachKeyFailureHasItsOwnText)
{
    Keys keys;
    const std::string priv = privHex(keys.priv);
    const std::string pub = pubHex(keys.pub);
    // Each case spoils one stage. "ZZ" replaces two digits so the length stays right, 1026 digits
    // are valid hex for 513 bytes and fail by length alone, and pub plus "0" has an odd number of
    // digits. "00" and "0A" decode to one byte each, which no key can be built from.
    const struct {
        const char *name;
        std::string ekoprvkey;
        std::string devpubkey;
        uint32_t status;
        const char *text;
    } cases[] = {
        {"private key not hex", "ZZ" + priv.substr(2), pub, 5, kKeyTexts[0]},
        {"private key of 1026 digits", std::string(1026, 'A'), pub, 5, kKeyTexts[0]},
        {"public key not hex", priv, pub + "0", 6, kKeyTexts[1]},
        {"both not hex: the private key is named", "XY", "XY", 5, kKeyTexts[0]},
        {"private key hex but no key", "00", pub, 5, kKeyTexts[2]},
        {"public key hex but no key", priv, "0A", 6, kKeyTexts[3]},
    };
    // The expected lines are errors, so the module's level has to let errors through to the
    // capture.
    LevelScope level(kvxAdapterCryptoDbPlugsLinkSupport_level, ZO_PRINTER_ERROR);
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        // A new capture for each case keeps the lines of earlier cases out of the check that the
        // other texts are absent.
        TraceCapture trace;
        Record rec;
        EXPECT_EQ(applyVerify(rec, answer("success", ":domainId (5) :deviceId (7) :ekoprvkey (" +
                                                         k.ekoprvkey + ") :devpubkey (" +
                                                         k.devpubkey + ")")),
                  k.status);
        // Both pointers must stay null even when the private key was good and the public one
        // failed: with status 6 no half pair is left in the record.
        EXPECT_EQ(rec.r.ourPrivateKey, nullptr);
        EXPECT_EQ(rec.r.theirPublicKey, nullptr);
        for (const char *text : kKeyTexts) {
            // Comparing the pointers is enough, because k.text was taken from this same array: the
            // text must be present for the one matching entry and absent for the other three.
            EXPECT_EQ(trace.contains(text), text == k.text) << text;
        }
    }
}

TEST(KeyStoreVerifyAnswer, AnswerWithoutItsNulIsRefused)
{
    Record rec;
    const std::string text = answer("success", ":domainId (5) :deviceId (7) :firstconnotp (x)");
    // The string does have a NUL behind its data, but size() does not count it, so the length
    // given ends at the last parenthesis.
    EXPECT_EQ(kvxKeyStoreApplyVerifyAnswer(&rec.r, reinterpret_cast<const uint8_t *>(text.data()),
                                           text.size()),
              12u);
}

TEST(KeyStoreSaveAnswer, SuccessRefusalAndNoStatus)
{
    // A save has fewer outcomes than a verify: a status word other than success gives 2, where a
    // verify gives 3, and an answer without a status gives 12 in both.
    const struct {
        std::string text;
        uint32_t status;
    } cases[] = {{"(d :status (success))", 0}, {"(d :status (failure))", 2}, {"(d)", 12}};
    for (const auto &k : cases) {
        Record rec;
        std::string bytes = k.text + std::string(1, '\0');
        EXPECT_EQ(kvxKeyStoreApplySaveAnswer(&rec.r, reinterpret_cast<const uint8_t *>(bytes.data()),
                                             bytes.size()),
                  k.status)
            << k.text;
    }
}

TEST(KeyStoreRequests, TextsAreByteExact)
{
    Record rec;
    // The bytes run from A0 to B4, so a swapped, dropped or lower-case digit shows up in the
    // compared text.
    for (int i = 0; i < 21; i++) {
        rec.r.clientId[i] = static_cast<uint8_t>(0xA0 + i);
    }
    const std::string id = "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4";
    char text[8192];
    // The returned length includes the NUL, so it is one more than the visible text, and the
    // comparison below appends that NUL explicitly.
    const int n = kvxKeyStoreVerifyRequest(&rec.r, text, sizeof(text));
    const std::string want = "(deviceDirectiveManager\n      :command (verifyDeviceId)\n      "
                             ":request (selectRequest\n        :deviceId (" +
                             id + ")\n    )\n)\n";
    ASSERT_EQ(n, static_cast<int>(want.size()) + 1);
    EXPECT_EQ(std::string(text, static_cast<size_t>(n)), want + std::string(1, '\0'));

    Keys keys;
    // The two keys come from different pairs, so a request that derived the public key from the
    // private one would not match. Both belong to rec, which frees them.
    rec.r.ourPrivateKey = bvRsaPrivateKeyConstruct(512, 0);
    rec.r.theirPublicKey = bvRsaPublicKeyConstruct(keys.priv);
    const int m = kvxKeyStoreSaveRequest(&rec.r, text, sizeof(text));
    // The client id travels as deviceKey here but as deviceId in the verify request, and the
    // indentation differs as well; the two texts are not interchangeable.
    const std::string save = "(deviceDirectiveManager\n  :command (saveDeviceConnInfo)\n  :request (\n"
                             "       :deviceKey (" + id + ")\n       :ekoprvkey (" +
                             privHex(rec.r.ourPrivateKey) + ")\n       :devpubkey (" +
                             pubHex(keys.pub) + ")\n    )\n)\n";
    ASSERT_EQ(m, static_cast<int>(save.size()) + 1);
    EXPECT_EQ(std::string(text, static_cast<size_t>(m) - 1), save);
}

TEST(KeyStoreServerRole, NoDirectiveHandlerGivesElevenAtOnce)
{
    Record rec;
    int completions = 0;
    rec.r.completion = [](BvCryptoMTMPlugDbRecord *) {};
    // The failure is known before anything is sent, so it comes back as the return value and
    // pendingRequest stays null, leaving the caller nothing to wait for or disconnect.
    EXPECT_EQ(kvxSvrCryptoMTMDbServerGetClientData(&rec.r), 11);
    EXPECT_EQ(rec.r.pendingRequest, nullptr);
    // The save is given a complete key pair, so the absent handler is what decides the result.
    rec.r.ourPrivateKey = bvRsaPrivateKeyConstruct(512, 0);
    rec.r.theirPublicKey = bvRsaPublicKeyConstruct(rec.r.ourPrivateKey);
    EXPECT_EQ(kvxSvrCryptoMTMDbServerSaveClientData(&rec.r), 11);
    EXPECT_EQ(rec.r.pendingRequest, nullptr);
    EXPECT_EQ(completions, 0);
}

// Gives each test a client file in its own temporary directory. The file and script settings are
// global, so TearDown puts both back to their defaults before removing the directory.
class ClientStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/kvx-keystore-XXXXXX";
        dir = mkdtemp(tmpl);
        path = dir / "devSvr.cfg";
        kvxKeyStoreSetClientFile(path.c_str());
    }
    void TearDown() override
    {
        kvxKeyStoreSetClientFile(nullptr);
        kvxKeyStoreSetHaScript(nullptr);
        fs::remove_all(dir);
    }
    void write(const std::string &text)
    {
        // The temporary stream is closed at the end of this statement, so the text is on file
        // before the mode changes; earlier content is replaced.
        std::ofstream(path) << text;
        chmod(path.c_str(), 0600);
    }
    std::string read()
    {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path dir;
    fs::path path;
};

TEST_F(ClientStore, IdAndPasswordFirstThenSavedKeysReplaceAndWin)
{
    // "clientIdX 9" stands ahead of the real entry on purpose: a lookup that matched by prefix
    // would pick up 9 instead of 258.
    write("highAvail.isHaEnabled n\nclientIdX 9\nclientId 258\nclientOneTimePassword abcdefghijklmnopqrst\n");
    Record first;
    int calls = 0;
    // A lambda with captures cannot become a function pointer, so the callback reaches the local
    // counter through a static pointer.
    static int *callsPtr;
    callsPtr = &calls;
    first.r.completion = [](BvCryptoMTMPlugDbRecord *) { (*callsPtr)++; };
    EXPECT_EQ(bvCryptoMTMDbClientGetData(&first.r), 0);
    // The count is already 1 here without running any event loop, because the client role calls
    // the completion before it returns.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(first.r.isFirstConn, 1u);
    // 258 is 0x00000102, and with the most significant byte first that is 0, 0, 1, 2 at the start
    // of clientId.
    const uint8_t id[4] = {0, 0, 1, 2};  // 258, network order
    EXPECT_EQ(memcmp(first.r.clientId, id, 4), 0);
    EXPECT_EQ(memcmp(first.r.otpKey, "abcdefghijklmnopqrst", 20), 0);

    Keys a;
    Keys b;
    // The order matters: a is saved first and b second, so the final read must return b.
    for (Keys *k : {&a, &b}) {
        Record save;
        // The record borrows the keys for the save only.
        save.r.ourPrivateKey = k->priv;
        save.r.theirPublicKey = k->pub;
        EXPECT_EQ(bvCryptoMTMDbClientSaveData(&save.r), 0);
        // The Keys objects still own these, so the pointers are cleared before the destructor of
        // save would free them.
        save.r.ourPrivateKey = nullptr;
        save.r.theirPublicKey = nullptr;
    }
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Rewriting the file must not widen its mode, since it now holds a private key.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = read();
    // Equal first and last positions rule out a second key line; that the line exists at all is
    // shown by the read below, which gets the keys back.
    EXPECT_EQ(text.find("ourRsaPrivateKey"), text.rfind("ourRsaPrivateKey")) << "one key line";
    EXPECT_NE(text.find("clientId 258"), std::string::npos);

    Record again;
    EXPECT_EQ(bvCryptoMTMDbClientGetData(&again.r), 0);
    EXPECT_EQ(again.r.isFirstConn, 0u);
    EXPECT_EQ(privHex(again.r.ourPrivateKey), privHex(b.priv)) << "the second save replaced the first";
    EXPECT_EQ(pubHex(again.r.theirPublicKey), pubHex(b.pub));
}

TEST_F(ClientStore, MissingPiecesAndLinksAreRefused)
{
    // A missing id gives 3 even when a password is there. A password name without a value counts
    // as no password and gives 4. Key lines that are present but unusable give 5, not the status
    // for a missing password.
    const struct {
        const char *text;
        int status;
    } cases[] = {
        {"clientOneTimePassword abc\n", 3},
        {"clientId 7\n", 4},
        {"clientId 7\nclientOneTimePassword\n", 4},
        {"clientId 7\nourRsaPrivateKey ZZ\ntheirRsaPublicKey 00\n", 5},
    };
    for (const auto &k : cases) {
        write(k.text);
        Record rec;
        EXPECT_EQ(bvCryptoMTMDbClientGetData(&rec.r), k.status) << k.text;
    }
    // The file holds private keys: a symbolic link in its place is not followed.
    fs::remove(path);
    // The target does contain a client id, so the status 3 below comes from not following the link
    // and not from what the file says.
    std::ofstream(dir / "elsewhere") << "clientId 7\nclientOneTimePassword abc\n";
    fs::create_symlink(dir / "elsewhere", path);
    Record rec;
    EXPECT_EQ(bvCryptoMTMDbClientGetData(&rec.r), 3);
}

// Each stored key that cannot be decoded or built has its own line: the
// private key by its name only, the public key with its text.
TEST_F(ClientStore, EachKeyFailureHasItsOwnText)
{
    Keys keys;
    const std::string priv = privHex(keys.priv);
    const std::string pub = pubHex(keys.pub);
    // A private key line that cannot be decoded gives 5 even with no public key beside it, so a
    // lone broken key is reported and not taken for a file without keys.
    const struct {
        const char *name;
        std::string lines;
        int status;
        std::string text;
    } cases[] = {
        {"private key not hex", "ourRsaPrivateKey ZZ" + priv + "\ntheirRsaPublicKey " + pub, 5,
         "bvHexStr2Buf('ourRsaPrivateKey') failed\n"},
        {"private key hex but no key", "ourRsaPrivateKey 00\ntheirRsaPublicKey " + pub, 5,
         "bvRsaPrivateKeyConstructFromMem('ourRsaPrivateKey') failed\n"},
        {"private key not hex, no public key", "ourRsaPrivateKey ZZ", 5,
         "bvHexStr2Buf('ourRsaPrivateKey') failed\n"},
        {"public key not hex", "ourRsaPrivateKey " + priv + "\ntheirRsaPublicKey XY", 6,
         "bvHexStr2Buf('XY') failed\n"},
        {"public key hex but no key", "ourRsaPrivateKey " + priv + "\ntheirRsaPublicKey 0A", 6,
         "bvRsaPublicKeyConstructFromMem('0A') failed\n"},
    };
    // Matching up to the opening parenthesis counts key failure lines whatever argument they
    // carry, so an extra line about the other key would raise the count above 1.
    const std::string keyNames[] = {"bvHexStr2Buf(", "bvRsaPrivateKeyConstructFromMem(",
                                    "bvRsaPublicKeyConstructFromMem("};
    LevelScope level(kvxAdapterCryptoDbPlugsLinkSupport_level, ZO_PRINTER_ERROR);
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        // An id and a password are present in each case, so 5 or 6 also shows that a broken stored
        // key is not passed over in favour of the password.
        write("clientId 7\nclientOneTimePassword abc\n" + k.lines + "\n");
        TraceCapture trace;
        Record rec;
        EXPECT_EQ(bvCryptoMTMDbClientGetData(&rec.r), k.status);
        EXPECT_EQ(rec.r.ourPrivateKey, nullptr);
        EXPECT_EQ(rec.r.theirPublicKey, nullptr);
        EXPECT_TRUE(trace.contains(k.text));
        size_t keyLines = 0;
        for (const std::string &line : trace.texts()) {
            for (const std::string &n : keyNames) {
                keyLines += line.find(n) != std::string::npos ? 1 : 0;
            }
            // The first 32 digits are enough to recognise the key. In the "ZZ" case the whole key
            // follows those two letters, so logging the rejected text would be caught here.
            EXPECT_EQ(line.find(priv.substr(0, 32)), std::string::npos) << "private key logged";
        }
        EXPECT_EQ(keyLines, 1u);
    }
}

} // namespace

namespace {

// In an HA pair a save hands the file to the replication script, as
// arguments and without a shell.
TEST(ClientStoreHa, SaveRunsTheReplicationScript)
{
    // Builds a small installation tree with DevSvr and HaSvr side by side. The status file is
    // empty, so the script runs here without any content in it.
    char tmpl[] = "/tmp/kvx-keystore-ha-XXXXXX";
    const fs::path top = mkdtemp(tmpl);
    fs::create_directories(top / "DevSvr" / "var");
    fs::create_directories(top / "HaSvr" / "var");
    std::ofstream(top / "HaSvr" / "var" / "haStatus.txt") << "";
    const fs::path script = top / "haDoDirect.sh";
    const fs::path seen = top / "seen";
    // The script records its arguments joined by spaces; the path is in single quotes so that the
    // shell running the script takes it as one word.
    std::ofstream(script) << "#!/bin/sh\necho \"$@\" > '" << seen.string() << "'\n";
    chmod(script.c_str(), 0700);
    char oldCwd[1024];
    // The working directory belongs to the whole process, so it is remembered here for the tests
    // that follow.
    ASSERT_NE(getcwd(oldCwd, sizeof(oldCwd)), nullptr);
    ASSERT_EQ(chdir((top / "DevSvr").c_str()), 0);
    setenv("BVROOT", top.c_str(), 1);
    zoSetBaseDir(0x2000008);
    kvxKeyStoreSetHaScript(script.c_str());
    const fs::path file = top / "DevSvr" / "var" / "devSvr.cfg";
    std::ofstream(file) << "clientId 1\n";
    kvxKeyStoreSetClientFile(file.c_str());

    Keys keys;
    Record save;
    // Borrowed from keys as in the fixture's save test, and cleared again after the call to avoid
    // a double free.
    save.r.ourPrivateKey = keys.priv;
    save.r.theirPublicKey = keys.pub;
    EXPECT_EQ(bvCryptoMTMDbClientSaveData(&save.r), 0);
    save.r.ourPrivateKey = nullptr;
    save.r.theirPublicKey = nullptr;
    // The result is read straight after the save with no wait, so the script has to have finished
    // by the time the save returns.
    std::ifstream in(seen);
    std::string line;
    std::getline(in, line);
    // The script is given the directory name and the file name as two arguments, not the full
    // path.
    EXPECT_EQ(line, "DevSvr devSvr.cfg");

    kvxKeyStoreSetHaScript(nullptr);
    kvxKeyStoreSetClientFile(nullptr);
    // The process must leave the tree before it is removed, since its working directory is inside
    // it.
    ASSERT_EQ(chdir(oldCwd), 0);
    fs::remove_all(top);
}

} // namespace
