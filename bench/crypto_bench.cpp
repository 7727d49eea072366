// Throughput of the link crypto (SHA-1, HMAC-SHA1, AES-CBC and the per-frame
// work of the encrypting link) beside OpenSSL's EVP on the same data, on the
// instruction path, on the portable path and in OpenSSL; a table of ratios
// follows the runs.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "net/crypto/bv_aes.h"
#include "net/crypto/bv_crypto_accel.h"
#include "net/crypto/bv_hmac.h"
#include "net/crypto/bv_link_frame.h"
#include "net/crypto/bv_sha1.h"

namespace {

using bench_support::nsPerCall;
using bench_support::pairedTrials;
using bench_support::randomBytes;
using bench_support::RatioReporter;

// Own and Portable run the same bv functions and differ only in the path PathScope selects;
// OpenSsl runs the EVP wrappers below.
enum class Impl { Own, Portable, OpenSsl };

// These strings become the middle part of every benchmark name, and main looks the results up
// again by the same names.
const char *implName(Impl impl)
{
    return impl == Impl::Own ? "own" : impl == Impl::Portable ? "own_portable" : "openssl";
}

// Selects the path of the own code for one benchmark.
class PathScope {
public:
    // bvCryptoAccelSet takes a mask of CPU features, and what it returns is kept as the mask to go
    // back to. Portable passes 0, so no feature is used; Own passes all that are available.
    // OpenSsl gets the full mask too, but its timed calls don't go through the own code.
    explicit PathScope(Impl impl)
        : previous_(bvCryptoAccelSet(impl == Impl::Portable ? 0 : bvCryptoAccelAvailable()))
    {
    }
    // Without this a portable run would leave the slower path on for whatever follows, such as the
    // paired trials, which select no path themselves.
    ~PathScope() { bvCryptoAccelSet(previous_); }

private:
    unsigned previous_;
};

// OpenSSL used at its fastest: algorithms fetched and contexts made once.
struct OpenSslSha1 {
    EVP_MD *md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    ~OpenSslSha1()
    {
        EVP_MD_CTX_free(ctx);
        EVP_MD_free(md);
    }
    void digest(const uint8_t *data, size_t len, uint8_t *out)
    {
        unsigned int n = 0;
        // Initialising again with the fetched md starts a new message in the same context, so a
        // call needs neither a new context nor an algorithm lookup.
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, data, len);
        EVP_DigestFinal_ex(ctx, out, &n);
    }
};

struct OpenSslHmac {
    // Must stay declared before ctx: members are initialised in declaration order, and ctx is made
    // from mac.
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
    explicit OpenSslHmac(const std::vector<uint8_t> &key)
    {
        // A writable array, because the OSSL_PARAM constructor takes a non-const char pointer. The
        // length 0 passed with it makes OpenSSL measure the string itself.
        char digest[] = "SHA1";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
        EVP_MAC_init(ctx, key.data(), key.size(), params);
    }
    ~OpenSslHmac()
    {
        EVP_MAC_CTX_free(ctx);
        EVP_MAC_free(mac);
    }
    // A null key re-keys with the key already set, as a link would per frame.
    void mac20(const uint8_t *data, size_t len, uint8_t *out)
    {
        size_t n = 0;
        EVP_MAC_init(ctx, nullptr, 0, nullptr);
        EVP_MAC_update(ctx, data, len);
        // The last argument is the room in out: 20 bytes, the full SHA-1 digest.
        EVP_MAC_final(ctx, out, &n, 20);
    }
};

struct OpenSslCbc {
    EVP_CIPHER *cipher;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // The key must hold keyBits / 8 bytes, 16 or 32, and the IV 16, since EVP reads them through
    // bare pointers with no length.
    OpenSslCbc(int keyBits, bool encrypt, const std::vector<uint8_t> &key, const std::vector<uint8_t> &iv)
        : cipher(EVP_CIPHER_fetch(nullptr, keyBits == 128 ? "AES-128-CBC" : "AES-256-CBC", nullptr))
    {
        EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
        // With padding on, EVP decryption holds back the last block until a final call. Turned
        // off, each whole-block update returns all its bytes at once, so run() needs no final
        // call.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
    }
    ~OpenSslCbc()
    {
        EVP_CIPHER_CTX_free(ctx);
        EVP_CIPHER_free(cipher);
    }
    // Keeps the chain running from call to call, like the link's chain flag 1.
    void run(uint8_t *buf, size_t len)
    {
        int n = 0;
        // Works in place. len must be a multiple of 16, or the context would keep the odd bytes
        // back and join them to the next call's data.
        EVP_CipherUpdate(ctx, buf, &n, buf, int(len));
    }
};

void Sha1(benchmark::State &state, Impl impl, size_t size)
{
    const auto data = randomBytes(size, 1);
    uint8_t md[20];
    PathScope path(impl);
    OpenSslSha1 ossl;
    for (auto _ : state) {
        if (impl == Impl::OpenSsl) {
            ossl.digest(data.data(), size, md);
        } else {
            bvSha1Hash(data.data(), int32_t(size), md);
        }
        // Makes the digest count as used, so the compiler can't drop the work that produced it.
        benchmark::DoNotOptimize(md);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

void HmacSha1(benchmark::State &state, Impl impl, size_t size)
{
    const auto data = randomBytes(size, 2);
    const auto key = randomBytes(16, 3);  // the link's HMAC key length
    uint8_t md[20];
    // Only the loop below is timed; selecting the path and keying the OpenSSL context happen
    // before the clock starts.
    PathScope path(impl);
    OpenSslHmac ossl(key);
    for (auto _ : state) {
        if (impl == Impl::OpenSsl) {
            ossl.mac20(data.data(), size, md);
        } else {
            // The own call is handed the raw key every time, while mac20 starts again from the key
            // set in the constructor. The variant keyed once per link is measured in
            // LinkFrameWork.
            bvHmacSha1Hash(key.data(), int32_t(key.size()), data.data(), int32_t(size), md);
        }
        benchmark::DoNotOptimize(md);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

void AesCbc(benchmark::State &state, Impl impl, size_t size, int keyBits, bool encrypt)
{
    // One buffer is ciphered over and over in place, so each pass works on the output of the pass
    // before. Decryption therefore runs on arbitrary bytes, which is fine with padding off.
    auto buf = randomBytes(size, 4);
    const auto key = randomBytes(size_t(keyBits / 8), 5);
    const auto iv = randomBytes(16, 6);
    PathScope path(impl);
    OpenSslCbc ossl(keyBits, encrypt, key, iv);
    BvAesKeyCtx *ctx = bvAesKeyCtxConstruct(encrypt ? BV_AES_DIR_ENCRYPT : BV_AES_DIR_DECRYPT,
                                            key.data(), uint32_t(keyBits), BV_AES_MODE_CBC, iv.data());
    // The own functions count in 16-byte blocks: 1408 bytes are 88 blocks. Sizes given to this
    // benchmark must be multiples of 16 so that both sides process the same amount.
    const int blocks = int(size / 16);
    for (auto _ : state) {
        if (impl == Impl::OpenSsl) {
            ossl.run(buf.data(), size);
        } else if (encrypt) {
            bvAesEncrypt(ctx, 1, blocks, buf.data(), buf.data());
        } else {
            bvAesDecrypt(ctx, 1, blocks, buf.data(), buf.data());
        }
        benchmark::ClobberMemory();
    }
    bvAesKeyCtxDestruct(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

// One link direction's frame work on one frame buffer, the own way (one
// pass, MAC keyed once per link) and OpenSSL's way (EVP cipher over the
// payload, then HMAC with the key set once), plus OpenSSL's stitched
// AES-128-CBC-HMAC-SHA1 cipher where offered: it orders MAC and encryption
// differently (MAC of the plaintext), so it only sets a pace, not the bytes.
struct LinkFrameWork {
    // Declaration order matters in this struct: padded sizes frame, and key, iv and macKey must be
    // filled before osslCbc, osslMac and ctx are built from them.
    size_t padded;
    std::vector<uint8_t> frame;
    std::vector<uint8_t> key = randomBytes(16, 8);
    std::vector<uint8_t> iv = randomBytes(16, 9);
    std::vector<uint8_t> macKey = randomBytes(16, 10);
    bool seal;
    OpenSslCbc osslCbc;
    OpenSslHmac osslMac;
    BvAesKeyCtx *ctx;
    HmacShaCtx keyed{};
    EVP_CIPHER *stitchedCipher = EVP_CIPHER_fetch(nullptr, "AES-128-CBC-HMAC-SHA1", nullptr);
    EVP_CIPHER_CTX *stitched = EVP_CIPHER_CTX_new();

    // The payload is rounded up to whole AES blocks: 1400 gives 1415 / 16 = 88 blocks, so 1408
    // bytes. The frame is 8 header bytes, the padded body and a 20-byte MAC, here 8 + 1408 + 20 =
    // 1436 bytes.
    LinkFrameWork(size_t payload, bool sealing)
        : padded((payload + 15) / 16 * 16), frame(randomBytes(8 + padded + 20, 7)), seal(sealing),
          osslCbc(128, sealing, key, iv), osslMac(macKey),
          ctx(bvAesKeyCtxConstruct(sealing ? BV_AES_DIR_ENCRYPT : BV_AES_DIR_DECRYPT, key.data(),
                                   128, BV_AES_MODE_CBC, iv.data()))
    {
        hmac_shaInit(&keyed, macKey.data(), 16);
        // A fetch can return null where the cipher isn't offered, and setting it up can fail as
        // well. Both cases end with stitchedCipher null, which is what pairedLinkFrames tests
        // before it times openSslStitched.
        if (stitchedCipher != nullptr &&
            (EVP_CipherInit_ex(stitched, stitchedCipher, nullptr, key.data(), iv.data(), sealing) != 1 ||
             EVP_CIPHER_CTX_ctrl(stitched, EVP_CTRL_AEAD_SET_MAC_KEY, 16, macKey.data()) <= 0)) {
            EVP_CIPHER_free(stitchedCipher);
            stitchedCipher = nullptr;
        }
        if (stitchedCipher != nullptr) {
            EVP_CIPHER_CTX_set_padding(stitched, 0);
        }
    }
    ~LinkFrameWork()
    {
        bvAesKeyCtxDestruct(ctx);
        EVP_CIPHER_CTX_free(stitched);
        // EVP_CIPHER_free accepts null, so this also holds when the stitched cipher was dropped in
        // the constructor.
        EVP_CIPHER_free(stitchedCipher);
    }
    uint8_t *body() { return frame.data() + 8; }
    void own()
    {
        if (seal) {
            // The MAC is written straight behind the body, into the last 20 bytes of the frame.
            bvLinkFrameSeal(ctx, &keyed, body(), uint32_t(padded), body() + padded);
        } else {
            uint8_t mac[20];
            // The MAC goes to a local and isn't compared with the frame's tail: the frame holds
            // random bytes, and only the cost of the work counts here.
            bvLinkFrameOpen(ctx, &keyed, body(), uint32_t(padded), mac);
            benchmark::DoNotOptimize(mac);
        }
        benchmark::ClobberMemory();
    }
    void openSsl()
    {
        if (seal) {
            // The MAC covers the ciphertext, so when sealing the encryption has to come first. The
            // MAC input starts at offset 4, the second header word, and so is 4 bytes longer than
            // the body: 1412 bytes for a 1400-byte payload.
            osslCbc.run(body(), padded);
            osslMac.mac20(frame.data() + 4, 4 + padded, body() + padded);
        } else {
            uint8_t mac[20];
            // When opening, the order turns round: deciphering in place overwrites the ciphertext
            // that the MAC is taken over.
            osslMac.mac20(frame.data() + 4, 4 + padded, mac);
            benchmark::DoNotOptimize(mac);
            osslCbc.run(body(), padded);
        }
        benchmark::ClobberMemory();
    }
    void openSslStitched()
    {
        int n = 0;
        EVP_CipherUpdate(stitched, body(), &n, body(), int(padded));
        benchmark::ClobberMemory();
    }
};

// What the link does to every outgoing frame (sealing) or incoming frame
// (checking and deciphering), AES-128-CBC with the chain kept and
// HMAC-SHA1 with a 16-byte key over the length word and the ciphertext.
void LinkFrame(benchmark::State &state, Impl impl, size_t payload, bool seal)
{
    // Declared before work, so the key setup also runs on the selected path, and the former path
    // returns only after work is destroyed.
    PathScope path(impl);
    LinkFrameWork work(payload, seal);
    for (auto _ : state) {
        if (impl == Impl::OpenSsl) {
            work.openSsl();
        } else {
            work.own();
        }
    }
    // Counts the payload, not the padded body: a 1400-byte frame counts as 1400 bytes although
    // 1408 are ciphered. Ratios are unaffected, as both sides count alike.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payload));
}

// Own frame work against OpenSSL's separate calls in paired trials, frames
// per second side by side; the stitched cipher's pace printed beside.
void pairedLinkFrames()
{
    bench_support::printPairedHeader("link frame work", "own one pass", "OpenSSL EVP separate calls");
    std::vector<std::string> paces;
    for (bool seal : {true, false}) {
        for (size_t size : {size_t(1024), size_t(1400)}) {
            LinkFrameWork work(size, seal);
            // Turns a time into the two figures of a trial: 2000 ns per frame gives 500000
            // frames/s as figure 0 and 2000 as figure 1.
            auto rate = [](double ns) { return bench_support::TrialFigures{1e9 / ns, ns}; };
            // Both sides work on the same LinkFrameWork, so they share one frame buffer and its
            // place in memory, while each keeps its own cipher context and chain.
            const auto figures = pairedTrials([&] { return rate(nsPerCall([&] { work.own(); })); },
                                              [&] { return rate(nsPerCall([&] { work.openSsl(); })); }, 15);
            const std::string label = std::string(seal ? "encrypt + MAC " : "check + decrypt ") +
                                      std::to_string(size) + " B";
            bench_support::printPaired(label, "frames/s", figures[0]);
            bench_support::printPaired(label, "ns/frame", figures[1]);
            char line[160];
            if (work.stitchedCipher != nullptr) {
                const double ns = nsPerCall([&] { work.openSslStitched(); }, 0.2);
                snprintf(line, sizeof(line), "%-34s own %.0f ns/frame, OpenSSL stitched %.0f ns/frame",
                         label.c_str(), figures[1].a, ns);
            } else {
                snprintf(line, sizeof(line), "%-34s OpenSSL offers no stitched AES-128-CBC-HMAC-SHA1 here",
                         label.c_str());
            }
            // Collected here and printed after the loops, so that these lines don't break up the
            // table of paired results.
            paces.push_back(line);
            // Tested on figure 0, the rate, where a larger ratio means the own code is faster; for
            // ns per frame it would be the other way round.
            if (figures[0].median < 1.2) {
                paces.push_back("  goal (at least 1.2x OpenSSL separate calls) NOT met");
            }
        }
    }
    std::printf("\nPace reference (stitched cipher: MAC of the plaintext, other bytes):\n");
    for (const auto &line : paces) {
        std::printf("%s\n", line.c_str());
    }
}

// Builds names such as LinkFrame/own_portable/1024. Registration and lookup both go through here,
// so the format can change in this one place.
std::string name(const std::string &op, Impl impl, size_t size)
{
    return op + "/" + implName(impl) + "/" + std::to_string(size);
}

}  // namespace

int main(int argc, char **argv)
{
    const Impl impls[] = {Impl::Own, Impl::Portable, Impl::OpenSsl};
    const size_t sizes[] = {64, 1024, 1400};
    std::vector<std::pair<std::string, size_t>> rows;

    // Adds one table row and registers its three benchmarks. The registered lambda copies fn, and
    // the lambdas given as fn copy their sizes, because they run only after the loops below have
    // ended.
    auto add = [&](const std::string &op, size_t size, auto fn) {
        rows.emplace_back(op, size);
        for (Impl impl : impls) {
            benchmark::RegisterBenchmark(name(op, impl, size).c_str(), [=](benchmark::State &s) { fn(s, impl); });
        }
    };
    for (size_t size : sizes) {
        add("SHA1", size, [size](benchmark::State &s, Impl i) { Sha1(s, i, size); });
    }
    for (size_t size : sizes) {
        add("HMAC-SHA1", size, [size](benchmark::State &s, Impl i) { HmacSha1(s, i, size); });
    }
    for (int keyBits : {128, 256}) {
        for (bool encrypt : {true, false}) {
            const std::string op = "AES-" + std::to_string(keyBits) + "-CBC-" + (encrypt ? "enc" : "dec");
            // 1408 stands in for the 1400 of the hashes: it is the next multiple of 16, which
            // AES-CBC without padding needs.
            for (size_t size : {size_t(64), size_t(1024), size_t(1408)}) {
                add(op, size, [=](benchmark::State &s, Impl i) { AesCbc(s, i, size, keyBits, encrypt); });
            }
        }
    }
    for (size_t size : {size_t(1024), size_t(1400)}) {
        add("LinkFrame", size, [size](benchmark::State &s, Impl i) { LinkFrame(s, i, size, true); });
        add("LinkFrameOpen", size, [size](benchmark::State &s, Impl i) { LinkFrame(s, i, size, false); });
    }

    // Takes the library's own flags out of argv, so anything still left is unknown and ends the
    // program before a benchmark runs.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    printf("\nThroughput relative to OpenSSL EVP (>1 is faster); CPU instructions in use: %s%s\n",
           (bvCryptoAccelAvailable() & BV_CRYPTO_ACCEL_AES) ? "AES " : "",
           (bvCryptoAccelAvailable() & BV_CRYPTO_ACCEL_SHA) ? "SHA" : "");
    printf("%-22s %6s %10s %14s\n", "operation", "bytes", "own", "own_portable");
    // Stays negative when the 1 KiB LinkFrame row is filtered out, and then no goal line is
    // printed.
    double frameRatio = -1;
    for (const auto &[op, size] : rows) {
        const auto ossl = reporter.seconds.find(name(op, Impl::OpenSsl, size));
        const auto own = reporter.seconds.find(name(op, Impl::Own, size));
        const auto portable = reporter.seconds.find(name(op, Impl::Portable, size));
        if (ossl == reporter.seconds.end() || own == reporter.seconds.end() ||
            portable == reporter.seconds.end()) {
            continue;  // filtered out
        }
        // Seconds of OpenSSL over seconds of the own code: 2 us against 1 us prints 2.00x, so a
        // larger number favours the own code.
        printf("%-22s %6zu %9.2fx %13.2fx\n", op.c_str(), size, ossl->second / own->second,
               ossl->second / portable->second);
        if (op == "LinkFrame" && size == 1024) {
            frameRatio = ossl->second / own->second;
        }
    }
    if (frameRatio >= 0) {
        printf("Goal: link frame work (1 KiB) at least 0.50x OpenSSL: %.2fx, %s\n", frameRatio,
               frameRatio >= 0.5 ? "met" : "NOT met");
    }
    // Only the presence of the variable counts; even an empty value or 0 skips the paired trials.
    if (getenv("KVX_BENCH_NO_PAIRS") == nullptr) {
        pairedLinkFrames();
    }
    benchmark::Shutdown();
    return 0;
}
