/*
 * Checks the default file store of link keys by running its get and save functions on real files
 * in a temporary directory. The tests write configuration files by hand, pass a zeroed record to
 * the store, then compare the status, the record's fields and what is left on disk. File names are
 * relative, so the fixture must have changed the working directory before a test body runs. Key
 * objects that a get constructs or a test puts in a record belong to the Record wrapper, which
 * destroys them at the end of its scope.
 */
#include "net/crypto/link_key_store.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/base/trace_capture.h"
#include "net/crypto/bv_rsa.h"
#include "net/crypto/link_test_support.h"

namespace {

using linktest::Bytes;

// 42 digits for 21 bytes, 0x01 to 0x15; idBytes() must produce the same sequence, since the tests
// compare the two forms.
const char *kIdHex = "0102030405060708090A0B0C0D0E0F101112131415";

Bytes idBytes()
{
    Bytes id;
    for (int i = 1; i <= 21; i++) {
        id.push_back(static_cast<uint8_t>(i));
    }
    return id;
}

// Replaces the file's content. The temporary stream closes at the end of its statement, so the
// text is on file before chmod, and the explicit chmod makes the mode independent of the umask.
void writeText(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

// Gives an empty string when the file can't be opened, so a missing file looks the same as an
// empty one.
std::string readText(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The expansion of a password that is neither 40 hexadecimal digits nor 20
// characters: one HMAC-SHA1 keyed with a zero counter and the label, over
// the password (computed with OpenSSL).
Bytes expandedOtp(const std::string &password)
{
    const std::string label = "Korvanix link key expansion: one-time-password keys.";
    Bytes key(4, 0);
    key.insert(key.end(), label.begin(), label.end());
    Bytes out(20);
    unsigned len = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const uint8_t *>(password.data()), password.size(), out.data(), &len);
    return out;
}

// Owns both keys of the record. Two Records must not hold the same key pointer, or it would be
// destroyed twice.
struct Record {
    BvCryptoMTMPlugDbRecord r{};
    Record() { r.keyLength = 0; }
    ~Record()
    {
        bvRsaPrivateKeyDestruct(r.ourPrivateKey);
        bvRsaPublicKeyDestruct(r.theirPublicKey);
    }
};

class LinkKeyStoreTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test writes its files into the
    // directory the program was started in.
    void SetUp() override { ASSERT_TRUE(dir.ok()); }
    linktest::TempWorkDir dir;
};

TEST_F(LinkKeyStoreTest, FirstConnectionFileGivesThePasswordKeyInEachOfItsThreeForms)
{
    struct Case {
        const char *password;
        Bytes key;
    };
    // Mixed case on purpose: the final "abcd" must decode to 0xAB 0xCD just as upper-case digits
    // would.
    const std::string hex40 = "00112233445566778899AABBCCDDEEFF0123abcd";
    Bytes decoded = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99,
                     0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01, 0x23, 0xAB, 0xCD};
    // Still 40 characters, but the last is not a hexadecimal digit, so the whole text has to be
    // expanded instead of its first 39 digits being decoded.
    const std::string notHex40 = "00112233445566778899AABBCCDDEEFF0123abcG";
    const std::string twenty = "exactly-twenty-chars";
    // The cases keep only pointers to the passwords, so the strings above must outlive this array.
    const Case cases[] = {
        {hex40.c_str(), decoded},
        {notHex40.c_str(), expandedOtp(notHex40)},
        {twenty.c_str(), Bytes(twenty.begin(), twenty.end())},
        {"s3cret!!", expandedOtp("s3cret!!")},
    };
    for (const Case &c : cases) {
        writeText("server.cfg", std::string("# device\nclientId\t\t") + kIdHex +
                                    "\nclientOneTimePassword\t\t" + c.password + "\n");
        Record rec;
        // 7 is neither valid flag value, so reading 1 afterwards proves that the get wrote the
        // field.
        rec.r.isFirstConn = 7;
        EXPECT_EQ(bvCryptoMTMPlugDbGetDataDefault(&rec.r, "server.cfg"), 0) << c.password;
        EXPECT_EQ(rec.r.status, 0u);
        EXPECT_EQ(rec.r.isFirstConn, 1u);
        // The record started with 0, so this shows that the get itself marks the key length as
        // overriding nothing.
        EXPECT_EQ(rec.r.keyLength, static_cast<uint32_t>(BV_CRYPTO_MTM_KEYLEN_UNSET));
        EXPECT_EQ(Bytes(rec.r.clientId, rec.r.clientId + 21), idBytes());
        EXPECT_EQ(Bytes(rec.r.otpKey, rec.r.otpKey + 20), c.key) << c.password;
    }
}

TEST_F(LinkKeyStoreTest, UnusableFilesGiveTheirStatusAndNoKeyTextIsTraced)
{
    // Valid hexadecimal but not a key, which separates a decoding failure (with the added Z) from
    // a parsing failure. Its FEEDFACE part is the marker searched for in the traces.
    const std::string secretHex = "00800001FEEDFACECAFEBEEF";
    struct Case {
        const char *what;
        std::string text;  // empty: no file
        uint32_t status;
    };
    // Both lines are usable by themselves, so a case built from them fails only for the part it
    // leaves out or spoils.
    const std::string id = std::string("clientId\t\t") + kIdHex + "\n";
    const std::string otp = "clientOneTimePassword\t\tpassword\n";
    const Case cases[] = {
        {"no file", "", MTMPLUGDB_BAD_CLIENT_ID},
        {"no id", otp, MTMPLUGDB_BAD_CLIENT_ID},
        {"20-byte id", "clientId\t\t0102030405060708090A0B0C0D0E0F1011121314\n" + otp,
         MTMPLUGDB_BAD_CLIENT_ID},
        {"id not hex", "clientId\t\t0102030405060708090A0B0C0D0E0F10111213141Z\n" + otp,
         MTMPLUGDB_BAD_CLIENT_ID},
        {"private key not hex", id + "ourRsaPrivateKey\t\t" + secretHex + "Z\n" + otp,
         MTMPLUGDB_BAD_PRIVATE_KEY},
        {"private key not a key", id + "ourRsaPrivateKey\t\t" + secretHex + "\n" + otp,
         MTMPLUGDB_BAD_PRIVATE_KEY},
        {"no password", id, MTMPLUGDB_BAD_OTP},
    };
    for (const Case &c : cases) {
        // Removes the previous case's file, so "no file" holds wherever that case stands in the
        // table.
        unlink("server.cfg");
        if (!c.text.empty()) {
            writeText("server.cfg", c.text);
        }
        // Has to exist before the get, so that traces made while the file is read are captured.
        TraceCapture traces;
        Record rec;
        EXPECT_EQ(bvCryptoMTMPlugDbGetDataDefault(&rec.r, "server.cfg"),
                  static_cast<int>(c.status))
            << c.what;
        EXPECT_EQ(rec.r.status, c.status) << c.what;
        EXPECT_EQ(rec.r.ourPrivateKey, nullptr) << c.what;
        EXPECT_FALSE(traces.contains("FEEDFACE")) << c.what;
    }
}

TEST_F(LinkKeyStoreTest, SavedKeysReadBackWholeAndTheFileIsNarrowedToOwnerOnly)
{
    writeText("server.cfg", std::string("clientId\t\t") + kIdHex + "\nclientOneTimePassword\t\t" +
                                "0123456789012345678901234567890123456789\n",
              0644);
    const std::string before = readText("server.cfg");
    Record saving;
    saving.r.ourPrivateKey = bvRsaPrivateKeyConstruct(1024, 0);
    // Generated only for its public half. It is destroyed before the save, so the public key has
    // to stay usable without it.
    BvRsaPrivateKey *peer = bvRsaPrivateKeyConstruct(1024, 0);
    ASSERT_NE(saving.r.ourPrivateKey, nullptr);
    ASSERT_NE(peer, nullptr);
    saving.r.theirPublicKey = bvRsaPublicKeyConstruct(peer);
    bvRsaPrivateKeyDestruct(peer);

    int completions = 0;
    // A lambda that converts to a plain function pointer can't capture, so the count is reached
    // through a static pointer, valid only while this test's local lives.
    static int *counter;
    counter = &completions;
    saving.r.completion = [](BvCryptoMTMPlugDbRecord *) { (*counter)++; };
    EXPECT_EQ(bvCryptoMTMPlugDbServerSaveDefault(&saving.r), 0);
    EXPECT_EQ(completions, 1);

    // Two lines appended, the private key's well past the old 511-character
    // value limit.
    const std::string after = readText("server.cfg");
    // The administrator's lines must survive byte for byte; only what follows them is parsed as
    // added text.
    ASSERT_EQ(after.compare(0, before.size(), before), 0);
    std::istringstream added(after.substr(before.size()));
    std::string name, value, rest;
    ASSERT_TRUE(added >> name >> value);
    EXPECT_EQ(name, "ourRsaPrivateKey");
    // For 1024 bits, p and q take about 64 bytes each, n and d about 128 each: 384 bytes, or 768
    // digits, before e is counted.
    EXPECT_GT(value.size(), 700u);
    ASSERT_TRUE(added >> name >> value);
    EXPECT_EQ(name, "theirRsaPublicKey");
    EXPECT_FALSE(added >> rest);
    struct stat st;
    ASSERT_EQ(stat("server.cfg", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    Record reading;
    // The server get compares this id with the file's, so it must be set before the call.
    memcpy(reading.r.clientId, idBytes().data(), 21);
    EXPECT_EQ(bvCryptoMTMPlugDbServerGetDefault(&reading.r), 0);
    EXPECT_EQ(reading.r.isFirstConn, 0u);
    ASSERT_NE(reading.r.ourPrivateKey, nullptr);
    ASSERT_NE(reading.r.theirPublicKey, nullptr);
    EXPECT_EQ(bvRsaCmpPrivateKeys(reading.r.ourPrivateKey, saving.r.ourPrivateKey), 1);
    EXPECT_EQ(bvRsaCmpPublicKeys(reading.r.theirPublicKey, saving.r.theirPublicKey), 1);

    // Both keys and no password: still refused.
    std::string noPassword = after;
    // Cuts from the name through its newline, hence the + 1, leaving the id and both key lines
    // intact.
    noPassword.erase(noPassword.find("clientOneTimePassword"),
                     noPassword.find('\n', noPassword.find("clientOneTimePassword")) -
                         noPassword.find("clientOneTimePassword") + 1);
    writeText("nopw.cfg", noPassword);
    Record withoutPassword;
    EXPECT_EQ(bvCryptoMTMPlugDbGetDataDefault(&withoutPassword.r, "nopw.cfg"),
              static_cast<int>(MTMPLUGDB_BAD_OTP));

    // A later save appends lines that are never read: the first keys stay.
    Record again;
    again.r.ourPrivateKey = bvRsaPrivateKeyConstruct(1024, 0);
    again.r.theirPublicKey = bvRsaPublicKeyConstruct(again.r.ourPrivateKey);
    EXPECT_EQ(bvCryptoMTMPlugDbServerSaveDefault(&again.r), 0);
    Record third;
    memcpy(third.r.clientId, idBytes().data(), 21);
    EXPECT_EQ(bvCryptoMTMPlugDbServerGetDefault(&third.r), 0);
    EXPECT_EQ(bvRsaCmpPrivateKeys(third.r.ourPrivateKey, saving.r.ourPrivateKey), 1);
}

TEST_F(LinkKeyStoreTest, SavesNeedAnExistingRegularFileReachedWithoutALink)
{
    Record rec;
    // A valid key pair, so the refusals below come from the path and not from the record.
    rec.r.ourPrivateKey = bvRsaPrivateKeyConstruct(256, 0);
    rec.r.theirPublicKey = bvRsaPublicKeyConstruct(rec.r.ourPrivateKey);
    EXPECT_EQ(bvCryptoMTMPlugDbSaveDataDefault(&rec.r, "server.cfg"),
              static_cast<int>(MTMPLUGDB_BAD_PRIVATE_KEY));

    const std::string text = std::string("clientId\t\t") + kIdHex + "\nclientOneTimePassword\t\tpw\n";
    writeText("real.cfg", text);
    ASSERT_EQ(symlink("real.cfg", "server.cfg"), 0);
    EXPECT_EQ(bvCryptoMTMPlugDbSaveDataDefault(&rec.r, "server.cfg"),
              static_cast<int>(MTMPLUGDB_BAD_PRIVATE_KEY));
    EXPECT_EQ(readText("real.cfg"), text);
    Record reading;
    EXPECT_EQ(bvCryptoMTMPlugDbGetDataDefault(&reading.r, "server.cfg"),
              static_cast<int>(MTMPLUGDB_BAD_CLIENT_ID));

    // No private key to save: nothing is written.
    unlink("server.cfg");
    // The unlink removed the link, not its target, so this creates a regular file and the missing
    // key is the only reason left to refuse.
    writeText("server.cfg", text);
    Record empty;
    EXPECT_EQ(bvCryptoMTMPlugDbSaveDataDefault(&empty.r, "server.cfg"),
              static_cast<int>(MTMPLUGDB_BAD_PRIVATE_KEY));
    EXPECT_EQ(readText("server.cfg"), text);
}

TEST_F(LinkKeyStoreTest, ServerGetRefusesAPeerThatNamesAnotherDevice)
{
    writeText("server.cfg", std::string("clientId\t\t") + kIdHex + "\nclientOneTimePassword\t\tpw\n");
    Record other;
    other.r.clientId[0] = 0x55;
    EXPECT_EQ(bvCryptoMTMPlugDbServerGetDefault(&other.r), static_cast<int>(MTMPLUGDB_ID_MISMATCH));
    // After a mismatch the record still holds the id the peer sent, not the one from the file.
    EXPECT_EQ(other.r.clientId[0], 0x55);

    Record same;
    memcpy(same.r.clientId, idBytes().data(), 21);
    EXPECT_EQ(bvCryptoMTMPlugDbServerGetDefault(&same.r), 0);

    // The client side takes its id from its own file.
    writeText("client7.cfg", std::string("clientId\t\t") + kIdHex + "\nclientOneTimePassword\t\tpw\n");
    Record client;
    client.r.deviceId = 7;
    EXPECT_EQ(bvCryptoMTMPlugDbClientGetDefault(&client.r), 0);
    EXPECT_EQ(Bytes(client.r.clientId, client.r.clientId + 21), idBytes());
    char path[32];
    ASSERT_EQ(bvCryptoMTMPlugDbClientPath(12, path, sizeof(path)), 0);
    EXPECT_STREQ(path, "client12.cfg");
}

} // namespace
