// The SSH method layer against independent references: every cipher and
// MAC of the offer against the openssl command (legacy provider for the
// old ciphers), and zlib packets against zlib's own inflate.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <zlib.h>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/base/trace_capture.h"
#include "transports/ssh/ssh_kex.h"
#include "transports/ssh/ssh_methods.h"
#include "transports/ssh/sshapi_module.h"

namespace {

// Two lower-case digits per byte, the form that the openssl command takes for -K and -iv, so the
// helper serves both for arguments and for comparing output.
std::string hex(const uint8_t *bytes, size_t n)
{
    std::string out;
    char two[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(two, sizeof(two), "%02x", bytes[i]);
        out += two;
    }
    return out;
}

// Runs the command with the bytes on its input; its output as hex.
std::string opensslHex(const std::string &command, const std::string &input)
{
    // The input goes through a temporary file because popen gives a pipe in one direction only,
    // and that one is used for the output.
    char in[] = "/tmp/kvxsshkat.XXXXXX";
    const int fd = mkstemp(in);
    if (fd < 0 || write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
        return "";
    }
    close(fd);
    // Error output is discarded, so a command that fails yields an empty or short string and shows
    // up as a mismatch in the caller's comparison.
    FILE *p = popen((command + " < " + in + " 2>/dev/null").c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n = 0;
    while (p != nullptr && (n = fread(buf, 1, sizeof(buf), p)) > 0) {
        out.append(buf, n);
    }
    if (p != nullptr) {
        pclose(p);
    }
    unlink(in);
    return hex(reinterpret_cast<const uint8_t *>(out.data()), out.size());
}

// Encrypts with each table entry, compares with the openssl command and decrypts again. The rows
// must stand in table order, because row i is checked against entry i. The legacy provider must be
// loadable, or the availability assertion stops the test.
TEST(SshMethods, CiphersMatchOpenSslCommand)
{
    struct Row {
        const char *name;
        const char *command; // openssl enc cipher name
    } rows[] = {
        {"aes256-cbc", "aes-256-cbc"},   {"rijndael-cbc@lysator.liu.se", "aes-256-cbc"},
        {"aes192-cbc", "aes-192-cbc"},   {"aes128-cbc", "aes-128-cbc"},
        {"blowfish-cbc", "bf-cbc"},      {"arcfour", "rc4"},
        {"cast128-cbc", "cast5-cbc"},    {"3des-cbc", "des-ede3-cbc"},
    };
    const SshApiMethodTables &t = sshapiMethodTables();
    ASSERT_EQ(t.cipherCount, 8u);
    uint8_t key[32];
    uint8_t iv[16];
    // One 32-byte key and one 16-byte IV serve all ciphers; each uses as many leading bytes as its
    // table entry says, for example 16 and 8 for blowfish-cbc.
    for (int i = 0; i < 32; i++) {
        key[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    for (int i = 0; i < 16; i++) {
        iv[i] = static_cast<uint8_t>(0xA0 + i);
    }
    // 64 bytes are four AES blocks or eight 8-byte blocks, so no padding is needed, and each half
    // of 32 is whole blocks too.
    std::string plain(64, '\0');
    for (size_t i = 0; i < plain.size(); i++) {
        plain[i] = static_cast<char>(i * 13);
    }
    for (size_t i = 0; i < t.cipherCount; i++) {
        const SshApiCipherMethod *m = &t.ciphers[i];
        ASSERT_STREQ(m->name, rows[i].name);
        ASSERT_TRUE(sshapiCipherAvailable(m)) << m->name;
        EVP_CIPHER_CTX *ctx = sshapiCipherInit(m, key, iv, true);
        ASSERT_NE(ctx, nullptr) << m->name;
        // Two calls: the chaining state carries over between packets.
        uint8_t out[64];
        ASSERT_TRUE(sshapiCipherRun(ctx, reinterpret_cast<const uint8_t *>(plain.data()), out, 32));
        ASSERT_TRUE(sshapiCipherRun(ctx, reinterpret_cast<const uint8_t *>(plain.data()) + 32,
                                    out + 32, 32));
        EVP_CIPHER_CTX_free(ctx);
        // The command sees the 64 bytes as one message, so equal output also proves that our two
        // calls chained. -nopad matches the padding switched off in sshapiCipherInit.
        std::string command = std::string("openssl enc -provider default -provider legacy -") +
                              rows[i].command + " -nopad -K " +
                              hex(key, static_cast<size_t>(m->keyLength));
        if (std::string(m->name) != "arcfour") {
            command += " -iv " + hex(iv, static_cast<size_t>(m->ivLength));
        }
        EXPECT_EQ(hex(out, 64), opensslHex(command, plain)) << m->name;

        EVP_CIPHER_CTX *dec = sshapiCipherInit(m, key, iv, false);
        uint8_t back[64];
        // One call decrypts what two calls encrypted: how the data is split does not matter as
        // long as whole blocks are passed.
        ASSERT_TRUE(sshapiCipherRun(dec, out, back, 64));
        EXPECT_EQ(std::string(reinterpret_cast<char *>(back), 64), plain) << m->name;
        EVP_CIPHER_CTX_free(dec);
    }
}

TEST(SshMethods, MacsMatchOpenSslCommand)
{
    const SshApiMethodTables &t = sshapiMethodTables();
    const char *names[] = {"hmac-sha1", "hmac-sha1-96", "hmac-ripemd160",
                           "hmac-ripemd160@openssh.com"};
    const int lengths[] = {20, 12, 20, 20};
    ASSERT_EQ(t.macCount, 4u);
    uint8_t key[20];
    for (int i = 0; i < 20; i++) {
        key[i] = static_cast<uint8_t>(0x30 + i);
    }
    const std::string data = "a packet of some length, padding included......";
    for (size_t i = 0; i < t.macCount; i++) {
        const SshApiMacMethod *m = &t.macs[i];
        ASSERT_STREQ(m->name, names[i]);
        // The table's MAC length is checked here alone. The comparisons below use all 20 digest
        // bytes, even for hmac-sha1-96 with its 12.
        EXPECT_EQ(m->macLength, lengths[i]);
        SshApiMacState *state = sshapiMacInit(m, key);
        ASSERT_NE(state, nullptr) << m->name;
        uint8_t mac1[64];
        uint8_t mac2[64];
        // The same sequence number and data give the same MAC each time.
        ASSERT_TRUE(sshapiMacCompute(state, 7, reinterpret_cast<const uint8_t *>(data.data()),
                                     data.size(), mac1));
        ASSERT_TRUE(sshapiMacCompute(state, 7, reinterpret_cast<const uint8_t *>(data.data()),
                                     data.size(), mac2));
        EXPECT_EQ(hex(mac1, 20), hex(mac2, 20));
        sshapiMacFree(state);
        const std::string digest = std::string(m->digest) == "SHA1" ? "sha1" : "ripemd160";
        // The reference input starts with 0, 0, 0, 7, which is sequence number 7 in network order.
        // This pins down both the byte order and that the number comes before the data.
        const std::string reference = opensslHex(
            "openssl dgst -provider default -provider legacy -" + digest +
                " -mac HMAC -macopt hexkey:" + hex(key, 20) + " -binary",
            std::string("\0\0\0\7", 4) + data);
        EXPECT_EQ(hex(mac1, 20), reference) << m->name;
    }
}

TEST(SshMethods, CompressedPacketsInflateWithZlib)
{
    // Both streams live through the whole test, as they would in a connection, so later packets
    // may refer back to earlier ones and must be inflated in order.
    z_stream *deflater = sshapiCompInit(true);
    z_stream inflater{};
    ASSERT_EQ(inflateInit(&inflater), Z_OK);
    z_stream *ours = sshapiCompInit(false);
    for (const std::string &payload :
         {std::string(5000, 'a'), std::string("short"), std::string(40000, 'b')}) {
        uint8_t *packed = nullptr;
        size_t packedLength = 0;
        ASSERT_TRUE(sshapiCompRun(deflater, true, reinterpret_cast<const uint8_t *>(payload.data()),
                                  payload.size(), 70000, &packed, &packedLength));
        // Each packet inflates on its own: the flush ends it.
        std::string out(payload.size() + 16, '\0');
        inflater.next_in = packed;
        inflater.avail_in = static_cast<uInt>(packedLength);
        inflater.next_out = reinterpret_cast<Bytef *>(out.data());
        inflater.avail_out = static_cast<uInt>(out.size());
        EXPECT_EQ(inflate(&inflater, Z_SYNC_FLUSH), Z_OK);
        EXPECT_EQ(out.substr(0, out.size() - inflater.avail_out), payload);
        uint8_t *plain = nullptr;
        size_t plainLength = 0;
        // The runs of one letter shrink to very little, so this call has to grow its buffer. A
        // 40-byte packet would start at 40 + 20 + 64 = 124 and double six times, to 7936, before
        // 5000 bytes fit.
        ASSERT_TRUE(sshapiCompRun(ours, false, packed, packedLength, 70000, &plain, &plainLength));
        EXPECT_EQ(std::string(reinterpret_cast<char *>(plain), plainLength), payload);
        bvFree(plain);
        bvFree(packed);
    }
    // Output beyond the limit fails instead of growing without bound.
    const std::string big(100000, 'c');
    uint8_t *packed = nullptr;
    size_t packedLength = 0;
    // The limit applies to the output. 100000 equal bytes may therefore go in under a limit of
    // 70000, since they deflate to far less.
    ASSERT_TRUE(sshapiCompRun(deflater, true, reinterpret_cast<const uint8_t *>(big.data()),
                              big.size(), 70000, &packed, &packedLength));
    uint8_t *plain = nullptr;
    size_t plainLength = 0;
    // The buffer grows to 1000 and is still full, so the call fails. The stream has then stopped
    // inside a packet, and the test does nothing more with it than free it.
    EXPECT_FALSE(sshapiCompRun(ours, false, packed, packedLength, 1000, &plain, &plainLength));
    bvFree(packed);
    inflateEnd(&inflater);
    sshapiCompFree(deflater, true);
    sshapiCompFree(ours, false);
}

TEST(SshMethods, NameListsMatchWholeEntries)
{
    // The empty entry between the two commas must not disturb the search for the name after it.
    const std::string list = "aes128-cbc,3des-cbc,,hmac-sha1-96";
    EXPECT_TRUE(sshapiNameListHas(list.data(), list.size(), "aes128-cbc"));
    EXPECT_TRUE(sshapiNameListHas(list.data(), list.size(), "hmac-sha1-96"));
    EXPECT_FALSE(sshapiNameListHas(list.data(), list.size(), "hmac-sha1"));
    EXPECT_FALSE(sshapiNameListHas(list.data(), list.size(), "aes128"));
    // A length of 5 leaves "aes12" of the list; the rest of the text lies beyond it and must not
    // be read as part of the list.
    EXPECT_FALSE(sshapiNameListHas(list.data(), 5, "aes128-cbc"));
    const SshApiMethodTables &t = sshapiMethodTables();
    EXPECT_EQ(sshapi_get_method_by_name("3des-cbc", 8, t.ciphers, t.cipherCount),
              &t.ciphers[7]);
    EXPECT_EQ(sshapi_get_method_by_name("3des-cb", 7, t.ciphers, t.cipherCount), nullptr);
}

// Init and exit are paired by a count: the second init reports two dependents, the first exit
// leaves one, and the last exit does the real work. The order of the four messages is the
// evidence.
TEST(SshapiModule, CountsDependents)
{
    // The level is process-wide, so it is saved, raised far enough for the messages to be traced,
    // and put back for the tests that follow.
    const uint32_t saved = sshapiLinkSupport_level.load();
    sshapiLinkSupport_level.store(ZO_PRINTER_INFO);
    {
        TraceCapture capture;
        EXPECT_EQ(sshapiLinkSupport_init(nullptr), 0);
        EXPECT_EQ(sshapiLinkSupport_init(nullptr), 0);
        EXPECT_EQ(sshapiLinkSupport_exit(), 0);
        EXPECT_EQ(sshapiLinkSupport_exit(), 0);
        const std::vector<std::string> expected = {
            "initializing library...sshapi\n",
            "library sshapi has already been initialized (2 dependents so far...)\n",
            "library sshapi not ready to be uninitialized (1 dependents left...)\n",
            "uninitializing library...sshapi\n",
        };
        std::vector<std::string> got;
        // Other modules may trace while the capture runs; texts without the library's name are
        // skipped.
        for (const std::string &t : capture.texts()) {
            if (t.find("sshapi") != std::string::npos) {
                got.push_back(t);
            }
        }
        EXPECT_EQ(got, expected);
    }
    sshapiLinkSupport_level.store(saved);
}

} // namespace
