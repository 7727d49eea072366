/*
 * Hands out random bytes from one of three sources, picked at construction and kept for the
 * generator's life: the FIPS generator, the urandom device, or an ISAAC generator held in the
 * object. The device is tried only without FIPS, and ISAAC is used only when the device cannot be
 * opened. ISAAC starts from a seed file mixed with kernel entropy, process ids and clock readings,
 * and writes fresh output back to that file now and then and at destruction. The two paths and the
 * entropy function are process-wide and are read during construction, so they have to be set
 * before it.
 */
#include "net/crypto/bv_random.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "foundation/base/memory.h"
#include "foundation/base/printer.h"
#include "net/crypto/bv_fips.h"

namespace {

constexpr size_t kPathMax = 4096;

// Set before the generators that use them are built (start-up, tests).
char urandomPath[kPathMax] = "/dev/urandom";
char seedPath[kPathMax] = "/tmp/rand.seed";

// Returns 0 only when the whole buffer is filled. getrandom may deliver less than asked, so the
// loop goes on from what is done; an unready pool shows up as EAGAIN and fails at once.
int kernelEntropy(void *buffer, size_t length)
{
    auto *p = static_cast<uint8_t *>(buffer);
    size_t done = 0;
    while (done < length) {
        // Non-blocking: before the kernel pool is ready there is no good
        // entropy, and waiting on the I/O thread is no better than failing.
        ssize_t n = getrandom(p + done, length - done, GRND_NONBLOCK);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Saved first, because the trace call may itself change errno.
            int err = errno;
            BV_TRACE(ZO_PRINTER_ERROR, "getrandom(%zu) failed [errno=%d, %s]\n", length - done,
                     err, strerror(err));
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

BvRandorEntropyFunc entropyFunc = kernelEntropy;

// Every state the seed file gives us is topped up with kernel entropy, so a
// stale, copied or planted file never makes a predictable generator.
int mixKernelEntropy(uint32_t *words)
{
    uint32_t fresh[BV_RANDOR_WORDS];
    if (entropyFunc(fresh, sizeof(fresh)) != 0) {
        BV_TRACE(ZO_PRINTER_ERROR,
                 "no good entropy for the random seed: the random generator is not started\n");
        explicit_bzero(fresh, sizeof(fresh));
        return -1;
    }
    // XOR keeps whatever the caller's words already held, and on all-zero words it yields the
    // fresh entropy itself. The failure return above comes earlier, so the words are then
    // unchanged.
    for (int i = 0; i < BV_RANDOR_WORDS; i++) {
        words[i] ^= fresh[i];
    }
    // explicit_bzero, since a plain memset of a buffer about to go out of scope may be optimised
    // away.
    explicit_bzero(fresh, sizeof(fresh));
    return 0;
}

// Process ids and timing jitter, as every state has always been mixed with.
void entropyMix(uint32_t *w)
{
    w[0] ^= static_cast<uint32_t>(getpid());
    w[1] ^= static_cast<uint32_t>(getppid());
    for (int i = 0; i < BV_RANDOR_WORDS; i++) {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        const uint32_t u = static_cast<uint32_t>(tv.tv_usec);
        // Microseconds stay below 1,000,000 and so fill only 20 bits; the shifted copy carries the
        // fast-changing low bits into the upper half. For example, 0x12345 becomes 0x00012345 ^
        // 0x23450000 = 0x23442345.
        w[i] ^= u ^ (u << 16);
    }
}

// The whole length from offset 0, however many calls pread or pwrite take.
template <typename Byte, typename Io>
bool transferAll(int fd, Byte *p, size_t length, Io io)
{
    size_t done = 0;
    while (done < length) {
        // The offset is passed explicitly and the descriptor's own position is never used, so a
        // seed file just written can be read from its start without a seek.
        ssize_t n = io(fd, p + done, length - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero counts as failure too: for a read it is end of file, and retrying would loop
        // forever. A seed file that is too short is thus reported, not half used.
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool writeAll(int fd, const void *data, size_t length)
{
    return transferAll(fd, static_cast<const uint8_t *>(data), length, pwrite);
}

bool readAll(int fd, void *data, size_t length)
{
    return transferAll(fd, static_cast<uint8_t *>(data), length, pread);
}

// Saves the results of the latest round, not the inner memory mm. A failure is only traced, and
// the generator carries on. Needs an open seedFd.
void writeSeedFile(BvRandor *r)
{
    if (!writeAll(r->seedFd, r->randrsl, BV_RANDOR_SEED_SIZE)) {
        BV_TRACE(ZO_PRINTER_ERROR, "write(\"%s\") failed\n", seedPath);
    }
}

// Leaves seedFd open and the file at a usable size. On failure the descriptor may still be open;
// the caller closes it through abandonConstruction.
int openSeedFile(BvRandor *r)
{
    // Created private to us; a symbolic link planted at the path is refused.
    r->seedFd = open(seedPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (r->seedFd < 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvOpen(%s) failed\n", seedPath);
        return -1;
    }
    struct stat st;
    if (fstat(r->seedFd, &st) != 0) {
        int err = errno;
        BV_TRACE(ZO_PRINTER_ERROR, "fstat(%d) failed [errno=%d, %s]\n", r->seedFd, err,
                 strerror(err));
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        // A FIFO or device here would block or feed the I/O thread.
        BV_TRACE(ZO_PRINTER_ERROR, "random seed file %s is not a regular file\n", seedPath);
        return -1;
    }
    if (st.st_size != BV_RANDOR_SEED_SIZE) {
        // A file that open has just created is empty, which is normal and gets no size warning.
        if (st.st_size != 0) {
            BV_TRACE(ZO_PRINTER_WARN, ": random seed file %s is %d bytes long\n", seedPath,
                     static_cast<int>(st.st_size));
        }
        BV_TRACE(ZO_PRINTER_WARN, ": generating random seed file...\n");
        uint32_t fresh[BV_RANDOR_WORDS] = {};
        // Done before any write, so a lack of entropy leaves the file's contents untouched.
        if (mixKernelEntropy(fresh) != 0) {
            return -1;
        }
        entropyMix(fresh);
        const bool written = writeAll(r->seedFd, fresh, sizeof(fresh));
        explicit_bzero(fresh, sizeof(fresh));
        if (!written) {
            BV_TRACE(ZO_PRINTER_ERROR, ": bvWrite() failed\n");
            return -1;
        }
    }
    return 0;
}

// Seeds the FIPS generator on first use, then draws the bytes and checks them. The seeded state is
// asked for without a handle, so it does not belong to one BvRandor.
int fipsGetBytes(uint8_t *buffer, uint32_t count)
{
    if (!bvFipsRandSeeded()) {
        // One draw is split into key1, key2 and seed, in that order.
        uint8_t material[2 * BV_FIPS_PRNG_KEY_LEN + BV_FIPS_PRNG_SEED_LEN];
        const uint8_t *key1 = material;
        const uint8_t *key2 = material + BV_FIPS_PRNG_KEY_LEN;
        const uint8_t *seed = material + 2 * BV_FIPS_PRNG_KEY_LEN;
        if (RAND_bytes(material, sizeof(material)) != 1) {
            ERR_print_errors_cb(bvSSLErrorPrint, nullptr);
            BV_TRACE(ZO_PRINTER_ERROR, "Failed to generate rand_seed.\n");
            return -1;
        }
        if (memcmp(seed, key1, BV_FIPS_PRNG_SEED_LEN) == 0 ||
            memcmp(seed, key2, BV_FIPS_PRNG_SEED_LEN) == 0) {
            explicit_bzero(material, sizeof(material));
            BV_TRACE(ZO_PRINTER_ERROR, "Seed data and key are same failed bvRandorGetNumBytes()\n");
            return -1;
        }
        // The keys go in first; the seed is not tried if they are refused.
        const bool ok = bvFipsSetPrngKey(key1, key2) == 1 &&
                        bvFipsRandSeed(seed, BV_FIPS_PRNG_SEED_LEN) == 1;
        explicit_bzero(material, sizeof(material));
        if (!ok) {
            BV_TRACE(ZO_PRINTER_ERROR, "Failed to generate rand_seed.\n");
            return -1;
        }
    }
    // Checked after seeding, so a request for zero bytes still seeds the generator and reports a
    // failure to do so.
    if (count == 0) {
        return 0;
    }
    if (bvFipsRandBytes(buffer, count) != 1) {
        ERR_print_errors_cb(bvSSLErrorPrint, nullptr);
        BV_TRACE(ZO_PRINTER_ERROR, "FIPS RAND_Bytes failed!\n");
        return -1;
    }
    // Continuous output test. A single byte is always "all equal" and says
    // nothing about the generator, so the test starts at two bytes.
    if (count > 1) {
        // Stops at the first byte that differs: 07 07 07 fails, 07 07 08 passes. On failure the
        // buffer has already been written, so callers must go by the return value.
        bool allEqual = true;
        for (uint32_t i = 1; i < count && allEqual; i++) {
            allEqual = buffer[i] == buffer[0];
        }
        if (allEqual) {
            BV_TRACE(ZO_PRINTER_ERROR, "FIPS bvRandorFIPSCheck Failed\n");
            return -1;
        }
    }
    return 0;
}

int urandomGetBytes(BvRandor *r, uint8_t *buffer, uint32_t count)
{
    uint32_t done = 0;
    while (done < count) {
        ssize_t n = read(r->urandomFd, buffer + done, count - done);
        if (n > 0) {
            done += static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // End of file is possible when the path has been set to an ordinary file. errno means
        // nothing in this case, so it is reported separately.
        if (n == 0) {
            BV_TRACE(ZO_PRINTER_ERROR, "read(%s) hit end of file after %u of %u bytes\n",
                     urandomPath, done, count);
        } else {
            int err = errno;
            BV_TRACE(ZO_PRINTER_ERROR, "read(%d, %u) failed [errno=%d, %s]\n", r->urandomFd,
                     count - done, err, strerror(err));
        }
        return -1;
    }
    return 0;
}

void isaacGetBytes(BvRandor *r, uint8_t *buffer, uint32_t count)
{
    // Each step runs a full round for one 32-bit word, stored low byte first. For 6 bytes there
    // are two rounds: the first gives 4 bytes, the second gives 2 and the rest of its word is
    // dropped.
    for (uint32_t i = 0; i < count; i += 4) {
        bvRandorIsaacRound_i(r);
        const uint32_t word = r->aa ^ r->bb;
        for (uint32_t j = 0; j < 4 && i + j < count; j++) {
            buffer[i + j] = static_cast<uint8_t>(word >> (8 * j));
        }
    }
    const uint32_t now = static_cast<uint32_t>(time(nullptr));
    // lastSeedWrite starts at zero, so the first request normally saves a seed straight away. That
    // replaces the one this start has used.
    if (now - r->lastSeedWrite > BV_RANDOR_SEED_WRITE_INTERVAL) {
        writeSeedFile(r);
        r->lastSeedWrite = now;
    }
}

inline void isaacMix(uint32_t &a, uint32_t &b, uint32_t &c, uint32_t &d, uint32_t &e, uint32_t &f,
                     uint32_t &g, uint32_t &h)
{
    // Every step uses words changed by earlier ones, so the order and the shifts are part of the
    // algorithm: altering either gives a different state from the same seed.
    a ^= b << 11;
    d += a;
    b += c;
    b ^= c >> 2;
    e += b;
    c += d;
    c ^= d << 8;
    f += c;
    d += e;
    d ^= e >> 16;
    g += d;
    e += f;
    e ^= f << 10;
    h += e;
    f += g;
    f ^= g >> 4;
    a += f;
    g += h;
    g ^= h << 8;
    b += g;
    h += a;
    h ^= a >> 9;
    c += h;
    a += b;
}

// A failed start leaves the seed file as it found it: a half-built state
// must not overwrite a good one.
BvRandor *abandonConstruction(BvRandor *r)
{
    // Reached only after the device failed to open, so there is no urandomFd to close.
    if (r->seedFd >= 0) {
        close(r->seedFd);
    }
    explicit_bzero(r, sizeof(*r));
    bvFree(r);
    return nullptr;
}

} // namespace

// One ISAAC round: replaces every word of mm, fills randrsl with new results and carries aa, bb
// and cc on to the next round. The masks below work as a modulo only while BV_RANDOR_WORDS is a
// power of two.
void bvRandorIsaacRound_i(BvRandor *r)
{
    uint32_t *m = r->mm;
    r->cc++;
    r->bb += r->cc;
    uint32_t a = r->aa;
    uint32_t b = r->bb;
    for (int i = 0; i < BV_RANDOR_WORDS; i++) {
        const uint32_t x = m[i];
        switch (i & 3) {
        case 0:
            a ^= a << 13;
            break;
        case 1:
            a ^= a >> 6;
            break;
        case 2:
            a ^= a << 2;
            break;
        default:
            a ^= a >> 16;
            break;
        }
        // The word half the table away, wrapping at the end: in a table of 256, i = 200 gives 328
        // & 255 = 72.
        a += m[(i + BV_RANDOR_WORDS / 2) & (BV_RANDOR_WORDS - 1)];
        const uint32_t y = m[(x >> 2) & (BV_RANDOR_WORDS - 1)] + a + b;
        // Stored between the two lookups on purpose: the one above may still hit the old m[i], the
        // one below may already hit the new one.
        m[i] = y;
        b = m[(y >> 10) & (BV_RANDOR_WORDS - 1)] + x;
        r->randrsl[i] = b;
    }
    r->aa = a;
    r->bb = b;
}

// Expects the seed in randrsl. The closing round overwrites it with results, so a later write of
// the seed file never stores the seed as it came in.
void bvRandorIsaacInit_i(BvRandor *r)
{
    r->aa = r->bb = r->cc = 0;
    uint32_t a, b, c, d, e, f, g, h;
    a = b = c = d = e = f = g = h = 0x9e3779b9; // the golden ratio
    for (int i = 0; i < 4; i++) {
        isaacMix(a, b, c, d, e, f, g, h);
    }
    for (int pass = 0; pass < 2; pass++) {
        // The first pass takes in the seed, the second spreads it over the
        // whole memory.
        const uint32_t *src = pass == 0 ? r->randrsl : r->mm;
        // Takes eight words at a time, so BV_RANDOR_WORDS must be a multiple of 8. In the second
        // pass source and target are both mm; each group is read before it is replaced.
        for (int i = 0; i < BV_RANDOR_WORDS; i += 8) {
            a += src[i];
            b += src[i + 1];
            c += src[i + 2];
            d += src[i + 3];
            e += src[i + 4];
            f += src[i + 5];
            g += src[i + 6];
            h += src[i + 7];
            isaacMix(a, b, c, d, e, f, g, h);
            r->mm[i] = a;
            r->mm[i + 1] = b;
            r->mm[i + 2] = c;
            r->mm[i + 3] = d;
            r->mm[i + 4] = e;
            r->mm[i + 5] = f;
            r->mm[i + 6] = g;
            r->mm[i + 7] = h;
        }
    }
    bvRandorIsaacRound_i(r);
}

BvRandor *bvRandorConstruct(void)
{
    auto *r = static_cast<BvRandor *>(bvCalloc(1, sizeof(BvRandor)));
    if (r == nullptr) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvCalloc(1, %d) failed\n", static_cast<int>(sizeof(BvRandor)));
        return nullptr;
    }
    // Zero is a valid descriptor, so the zeroed memory cannot stand for "not open".
    r->seedFd = -1;
    r->urandomFd = -1;
    if (enableFips) {
        r->fips = 1;
        return r;
    }

    r->urandomFd = open(urandomPath, O_RDONLY | O_CLOEXEC);
    // With the device open, seedFd stays -1 and the seed file is neither read nor written.
    if (r->urandomFd >= 0) {
        return r;
    }

    if (openSeedFile(r) != 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvRandorOpenSeedFile() failed\n");
        return abandonConstruction(r);
    }
    if (!readAll(r->seedFd, r->randrsl, BV_RANDOR_SEED_SIZE)) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvRead() failed to read the entire file\n");
        return abandonConstruction(r);
    }
    // Must follow the read, which would otherwise overwrite the entropy mixed in.
    if (mixKernelEntropy(r->randrsl) != 0) {
        return abandonConstruction(r);
    }
    entropyMix(r->randrsl);
    bvRandorIsaacInit_i(r);
    return r;
}

int bvRandorGetNumBytes(BvRandor *randor, void *buffer, uint32_t count)
{
    auto *out = static_cast<uint8_t *>(buffer);
    // Tests the sources in the order the constructor picks them. The ISAAC branch always reports
    // success.
    if (randor->fips) {
        return fipsGetBytes(out, count);
    }
    if (randor->urandomFd >= 0) {
        return urandomGetBytes(randor, out, count);
    }
    isaacGetBytes(randor, out, count);
    return 0;
}

int bvRandorDestruct(BvRandor *randor)
{
    if (randor == nullptr) {
        return 0;
    }
    if (!randor->fips) {
        if (randor->urandomFd >= 0) {
            close(randor->urandomFd);
        }
        if (randor->seedFd >= 0) {
            // Has to come before the wipe below, which clears both the results and the descriptor.
            writeSeedFile(randor);
            close(randor->seedFd);
        }
    }
    explicit_bzero(randor, sizeof(*randor));
    bvFree(randor);
    return 0;
}

int bvRandorSetPaths(const char *newUrandomPath, const char *newSeedPath)
{
    // Both lengths are checked before either path is copied, so a refusal changes nothing. 4,095
    // characters fit, with one byte left for the terminator. A null argument keeps the current
    // path, and a generator that already has its files open goes on using them.
    if ((newUrandomPath != nullptr && strlen(newUrandomPath) >= kPathMax) ||
        (newSeedPath != nullptr && strlen(newSeedPath) >= kPathMax)) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvRandorSetPaths(): path too long\n");
        return -1;
    }
    if (newUrandomPath != nullptr) {
        strcpy(urandomPath, newUrandomPath);
    }
    if (newSeedPath != nullptr) {
        strcpy(seedPath, newSeedPath);
    }
    return 0;
}

void bvRandorSetEntropyFunc(BvRandorEntropyFunc func)
{
    // Null restores the kernel source. A replacement must return 0 only after filling the whole
    // buffer, as its words are mixed in without another check.
    entropyFunc = func != nullptr ? func : kernelEntropy;
}
