/*
 * Tests the generator's three sources of bytes (the kernel device, the ISAAC state kept in a seed
 * file, and the FIPS layer) and the ISAAC core on its own. The fixture gives a test its own
 * temporary directory and points the seed path there; tests that need the seed file also point the
 * device path at a name that does not exist. Paths, entropy function and FIPS switch are
 * process-wide, so they are set before a construction and put back afterwards. The checks look at
 * returned bytes, at fields of BvRandor, at the seed file and at captured trace texts.
 */
#include "net/crypto/bv_random.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rand.h>

#include "foundation/base/trace_capture.h"
#include "net/crypto/bv_fips.h"
#include "net/crypto/crypto_test_support.h"

namespace fs = std::filesystem;

namespace {

// Points at the running fixture's traces so that the free function traced() can reach them. It is
// null outside a fixture test, where traced() must not be called.
TraceCapture *capture = nullptr;

// Compares whole trace texts, so an expected string needs the exact prefix and the closing
// newline.
bool traced(const std::string &text)
{
    for (const auto &t : capture->texts()) {
        if (t == text) {
            return true;
        }
    }
    return false;
}

std::vector<uint8_t> readFile(const fs::path &path)
{
    // A file that cannot be opened reads as an empty vector, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> stateBytes(const BvRandor *r)
{
    // Views the words as bytes in host order, which is the form the tests expect in the seed file.
    const auto *p = reinterpret_cast<const uint8_t *>(r->randrsl);
    return std::vector<uint8_t>(p, p + BV_RANDOR_SEED_SIZE);
}

int noEntropy(void *, size_t)
{
    return -1;
}

using RandorPtr = crypto_test::Owned<BvRandor, bvRandorDestruct>;

class RandorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        capture = &traces;
        char tmpl[] = "/tmp/bv_random_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        seed = dir / "rand.seed";
        ASSERT_EQ(bvRandorSetPaths(nullptr, seed.c_str()), 0);
    }
    void TearDown() override
    {
        // The paths and the entropy function outlive the fixture, so a later test would otherwise
        // construct its generator from a directory that has just been removed.
        bvRandorSetPaths("/dev/urandom", "/tmp/rand.seed");
        bvRandorSetEntropyFunc(nullptr);
        fs::remove_all(dir);
        capture = nullptr;
    }
    // Makes the kernel source unavailable so that the seed file is used.
    void useSeedFile()
    {
        // The directory is fresh and nothing creates this name, so opening it fails and
        // construction falls back to the seed file. The null second argument keeps the seed path
        // from SetUp.
        ASSERT_EQ(bvRandorSetPaths((dir / "no-urandom").c_str(), nullptr), 0);
    }
    TraceCapture traces;
    fs::path dir;
    fs::path seed;
};

TEST(RandorIsaac, MatchesThePublishedZeroSeedVector)
{
    auto r = std::make_unique<BvRandor>();
    std::memset(r.get(), 0, sizeof(BvRandor));
    // Initialisation ends with a round of its own, so the first four words checked below come from
    // the second round and word 255 from the third.
    bvRandorIsaacInit_i(r.get());
    bvRandorIsaacRound_i(r.get());
    EXPECT_EQ(r->randrsl[0], 0xf650e4c8u);
    EXPECT_EQ(r->randrsl[1], 0xe448e96du);
    EXPECT_EQ(r->randrsl[2], 0x98db2fb4u);
    EXPECT_EQ(r->randrsl[3], 0xf5fad54fu);
    bvRandorIsaacRound_i(r.get());
    EXPECT_EQ(r->randrsl[255], 0x4bb5af29u);
}

TEST_F(RandorTest, KernelSourceNeverTouchesTheSeedFile)
{
    RandorPtr r(bvRandorConstruct());
    ASSERT_NE(r, nullptr);
    EXPECT_GE(r->urandomFd, 0);
    std::array<uint8_t, 64> a{}, b{};
    ASSERT_EQ(bvRandorGetNumBytes(r.get(), a.data(), a.size()), 0);
    ASSERT_EQ(bvRandorGetNumBytes(r.get(), b.data(), b.size()), 0);
    EXPECT_NE(a, b);
    ASSERT_EQ(bvRandorGetNumBytes(r.get(), a.data(), 0), 0);
    // Destruction comes before the check because a generator running on the seed file writes it
    // when destroyed; one running on the device must not.
    r.reset();
    EXPECT_FALSE(fs::exists(seed));
}

TEST_F(RandorTest, KernelSourceEndOfFileFailsTheRequest)
{
    // A source that ends must not leave the caller with a half-filled buffer
    // reported as random.
    writeFile(dir / "short", {1, 2, 3});
    ASSERT_EQ(bvRandorSetPaths((dir / "short").c_str(), nullptr), 0);
    RandorPtr r(bvRandorConstruct());
    ASSERT_NE(r, nullptr);
    std::array<uint8_t, 16> buf{};
    // The first request uses up exactly the three bytes in the file, so the next one meets the end
    // of the file at once.
    EXPECT_EQ(bvRandorGetNumBytes(r.get(), buf.data(), 3), 0);
    EXPECT_EQ(bvRandorGetNumBytes(r.get(), buf.data(), buf.size()), -1);
}

TEST_F(RandorTest, MissingSeedFileIsCreatedPrivate)
{
    useSeedFile();
    RandorPtr r(bvRandorConstruct());
    ASSERT_NE(r, nullptr);
    EXPECT_LT(r->urandomFd, 0);
    struct stat st;
    ASSERT_EQ(stat(seed.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, BV_RANDOR_SEED_SIZE);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(traced(": generating random seed file...\n"));
    EXPECT_FALSE(traced(": random seed file " + seed.string() + " is 0 bytes long\n"));
}

TEST_F(RandorTest, SeedFileOfWrongSizeIsRegenerated)
{
    useSeedFile();
    struct Case {
        size_t size;
        bool sizeTraced;
        off_t sizeAfter;
    };
    // A short file grows to the 1,024 bytes of a seed, a long one keeps its length because only
    // its start is overwritten, and an empty one is regenerated without the trace about its size.
    for (const Case &c : {Case{10, true, 1024}, Case{2000, true, 2000}, Case{0, false, 1024}}) {
        SCOPED_TRACE(c.size);
        capture->clear();
        std::vector<uint8_t> old(c.size, 0x5A);
        writeFile(seed, old);
        RandorPtr r(bvRandorConstruct());
        ASSERT_NE(r, nullptr);
        const std::string sizeLine =
            ": random seed file " + seed.string() + " is " + std::to_string(c.size) + " bytes long\n";
        EXPECT_EQ(traced(sizeLine), c.sizeTraced);
        EXPECT_TRUE(traced(": generating random seed file...\n"));
        auto now = readFile(seed);
        ASSERT_EQ(static_cast<off_t>(now.size()), c.sizeAfter);
        // The old contents were all 0x5A, so a start that still reads that way would mean no new
        // seed was written.
        EXPECT_NE(std::vector<uint8_t>(now.begin(), now.begin() + 16), std::vector<uint8_t>(16, 0x5A));
        if (c.size > 1024) {
            // Bytes after the first 1,024 are kept.
            EXPECT_EQ(std::vector<uint8_t>(now.begin() + 1024, now.end()),
                      std::vector<uint8_t>(c.size - 1024, 0x5A));
        }
    }
}

TEST_F(RandorTest, ExistingSeedIsUsedAsIsAndMixedWithFreshEntropy)
{
    useSeedFile();
    std::vector<uint8_t> fixed(BV_RANDOR_SEED_SIZE, 0x11);
    writeFile(seed, fixed);
    RandorPtr a(bvRandorConstruct());
    ASSERT_NE(a, nullptr);
    EXPECT_FALSE(traced(": generating random seed file...\n"));
    // Generator a stays alive while b is built, because its destruction would write the file and b
    // would then start from a different seed.
    EXPECT_EQ(readFile(seed), fixed); // construction does not write
    RandorPtr b(bvRandorConstruct());
    ASSERT_NE(b, nullptr);
    // Same file, same process: only the kernel entropy tells them apart.
    std::array<uint8_t, 32> x{}, y{};
    ASSERT_EQ(bvRandorGetNumBytes(a.get(), x.data(), x.size()), 0);
    ASSERT_EQ(bvRandorGetNumBytes(b.get(), y.data(), y.size()), 0);
    EXPECT_NE(x, y);
}

TEST_F(RandorTest, IsaacRequestsRunOneRoundPerFourBytesAndKeepTheSeedFile)
{
    useSeedFile();
    RandorPtr r(bvRandorConstruct());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->lastSeedWrite, 0u);
    const auto before = readFile(seed);

    // Replay the expected output on a copy of the state.
    auto copy = std::make_unique<BvRandor>(*r);
    // Five bytes take two rounds: the first yields bytes 0 to 3, the second only byte 4, and the
    // rest of its word is dropped. The word is aa ^ bb after the round, lowest byte first. The
    // copy is a plain struct copy, so advancing it leaves r untouched.
    std::array<uint8_t, 5> expected{};
    for (size_t i = 0; i < expected.size(); i += 4) {
        bvRandorIsaacRound_i(copy.get());
        const uint32_t w = copy->aa ^ copy->bb;
        for (size_t j = 0; j < 4 && i + j < expected.size(); j++) {
            expected[i + j] = static_cast<uint8_t>(w >> (8 * j));
        }
    }
    const uint32_t cc = r->cc;
    std::array<uint8_t, 5> got{};
    ASSERT_EQ(bvRandorGetNumBytes(r.get(), got.data(), got.size()), 0);
    EXPECT_EQ(got, expected);
    // ISAAC adds one to cc in a round, so the difference counts the rounds that the request ran.
    EXPECT_EQ(r->cc, cc + 2);

    // The first request writes the state at once ...
    EXPECT_NE(r->lastSeedWrite, 0u);
    EXPECT_EQ(readFile(seed), stateBytes(r.get()));
    EXPECT_NE(readFile(seed), before);
    // ... later ones at most once a minute; a request of 0 bytes counts.
    writeFile(seed, before);
    // The old contents were just put back as a marker: if they are still there after the request,
    // nothing was written.
    ASSERT_EQ(bvRandorGetNumBytes(r.get(), got.data(), 0), 0);
    EXPECT_EQ(readFile(seed), before);
    // Clearing the time makes the interval look expired, which spares the test a wait of 60
    // seconds.
    r->lastSeedWrite = 0;
    ASSERT_EQ(bvRandorGetNumBytes(r.get(), got.data(), 0), 0);
    EXPECT_EQ(readFile(seed), stateBytes(r.get()));

    // Destruction writes the last state.
    writeFile(seed, before);
    // This request moves the state on while the interval is still running, so the file keeps the
    // old contents until destruction. The state is copied before reset() because r is gone
    // afterwards.
    ASSERT_EQ(bvRandorGetNumBytes(r.get(), got.data(), 3), 0);
    const auto last = stateBytes(r.get());
    r.reset();
    EXPECT_EQ(readFile(seed), last);
}

TEST_F(RandorTest, RefusesUnsafeSeedFilesAndMissingEntropy)
{
    useSeedFile();
    // A symbolic link at the seed path is not followed.
    const fs::path target = dir / "target";
    writeFile(target, std::vector<uint8_t>(BV_RANDOR_SEED_SIZE, 0x22));
    fs::create_symlink(target, seed);
    EXPECT_EQ(bvRandorConstruct(), nullptr);
    EXPECT_TRUE(traced("bvOpen(" + seed.string() + ") failed\n"));
    EXPECT_EQ(readFile(target), std::vector<uint8_t>(BV_RANDOR_SEED_SIZE, 0x22));
    fs::remove(seed);

    // A FIFO would block the I/O thread.
    ASSERT_EQ(mkfifo(seed.c_str(), 0600), 0);
    EXPECT_EQ(bvRandorConstruct(), nullptr);
    fs::remove(seed);

    // Without kernel entropy no generator is made, and the file is left as
    // it was.
    bvRandorSetEntropyFunc(noEntropy);
    std::vector<uint8_t> fixed(BV_RANDOR_SEED_SIZE, 0x33);
    writeFile(seed, fixed);
    capture->clear();
    EXPECT_EQ(bvRandorConstruct(), nullptr);
    EXPECT_TRUE(
        traced("no good entropy for the random seed: the random generator is not started\n"));
    EXPECT_EQ(readFile(seed), fixed);
    fs::remove(seed);
    capture->clear();
    // With no file present, the failure comes while the seed is being generated, earlier than in
    // the case above where a complete seed could be read, and so the trace differs.
    EXPECT_EQ(bvRandorConstruct(), nullptr);
    EXPECT_TRUE(traced("bvRandorOpenSeedFile() failed\n"));
    EXPECT_EQ(readFile(seed).size(), 0u); // created, but no weak seed written
}

// A library generator that returns one byte value over and over.
int constantBytes(unsigned char *buf, int num)
{
    std::memset(buf, 0x42, static_cast<size_t>(num));
    return 1;
}
int constantStatus(void)
{
    return 1;
}
// The entries are seed, bytes, cleanup, add, pseudorand and status. Both byte functions are
// replaced so that the stuck value appears whichever of them the library calls.
const RAND_METHOD constantMethod = {nullptr, constantBytes, nullptr, nullptr, constantBytes,
                                    constantStatus};

TEST_F(RandorTest, FipsModeDrawsFromTheLibraryAndChecksItsOutput)
{
    enableFips = 1;
    // Starts from an unseeded layer, so that the checks below can show that construction leaves it
    // unseeded and the first draw seeds it.
    bvFipsRandReset_i();
    RandorPtr r(bvRandorConstruct());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(bvFipsRandSeeded(), 0);
    std::array<uint8_t, 48> buf{};
    EXPECT_EQ(bvRandorGetNumBytes(r.get(), buf.data(), buf.size()), 0);
    EXPECT_EQ(bvFipsRandSeeded(), 1);
    EXPECT_NE(buf, decltype(buf){});
    EXPECT_EQ(bvRandorGetNumBytes(r.get(), buf.data(), 1), 0);

    // A generator stuck on one value is caught by the output test.
    const RAND_METHOD *saved = RAND_get_rand_method();
    ASSERT_EQ(RAND_set_rand_method(&constantMethod), 1);
    EXPECT_EQ(bvRandorGetNumBytes(r.get(), buf.data(), buf.size()), -1);
    EXPECT_TRUE(traced("FIPS bvRandorFIPSCheck Failed\n"));
    // The same stuck generator cannot seed the layer either.
    bvFipsRandReset_i();
    capture->clear();
    EXPECT_EQ(bvRandorGetNumBytes(r.get(), buf.data(), buf.size()), -1);
    EXPECT_TRUE(traced("Seed data and key are same failed bvRandorGetNumBytes()\n"));
    // The library's own method must be back before the next request, which has to seed the layer
    // again and succeed.
    RAND_set_rand_method(saved);

    // A generator built in FIPS mode stays on that source.
    enableFips = 0;
    EXPECT_EQ(bvRandorGetNumBytes(r.get(), buf.data(), buf.size()), 0);
    EXPECT_EQ(r->fips, 1);
    EXPECT_LT(r->urandomFd, 0);
}

} // namespace
