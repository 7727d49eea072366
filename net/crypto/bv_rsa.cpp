/*
 * Implements RSA on top of the bvBigInt functions: key generation, binary and text forms of keys,
 * encryption of data of varying length, and SHA-1 signatures. Long data is cut into pieces smaller
 * than the modulus, and each piece becomes a block that carries its plaintext length; decryption
 * reverses this block by block. Signatures hold the bare hash, or an X9.31 block when enableFips
 * is set, so signing and verifying must run under the same setting. Big and Buf own the
 * temporaries, and a result reaches the caller's pointers only once a function has succeeded. The
 * private exponent is applied in bvRsaDecryptText and bvRsaSignText.
 */
#include "net/crypto/bv_rsa.h"

#include <array>
#include <climits>
#include <cstring>
#include <utility>

#include "foundation/base/memory.h"
#include "foundation/base/printer.h"
#include "net/crypto/bv_fips.h"
#include "net/crypto/bv_sha1.h"

namespace {

// A big integer owned by one function.
struct Big {
    // Construction can fail and leave v null, so ok() has to be checked before v is used.
    bvBigInt *v = bvBigIntConstruct();
    Big() = default;
    // A copy would hold the same pointer, and both destructors would then destroy the same number.
    Big(const Big &) = delete;
    Big &operator=(const Big &) = delete;
    ~Big()
    {
        if (v != nullptr) {
            bvBigIntDestruct(v);
        }
    }
    bool ok() const
    {
        return v != nullptr;
    }
};

// A buffer owned by one function; wiped before it is freed, since it may hold
// plaintext or key material. release() hands it to the caller.
struct Buf {
    // These are public because callees fill them through &buf.p and &buf.n. Whatever lands here
    // must be memory that bvFree accepts, and n must not exceed its size, since reset() wipes n
    // bytes.
    uint8_t *p = nullptr;
    uint32_t n = 0;
    Buf() = default;
    Buf(const Buf &) = delete;
    Buf &operator=(const Buf &) = delete;
    ~Buf()
    {
        reset();
    }
    void reset()
    {
        if (p != nullptr) {
            // A plain memset just before the free could be dropped by the compiler as a dead
            // store; explicit_bzero is not.
            explicit_bzero(p, n);
            bvFree(p);
        }
        p = nullptr;
        n = 0;
    }
    // The memory starts as zeros, and callers that right-align a number in it rely on that for the
    // leading zero bytes.
    bool alloc(size_t size)
    {
        reset();
        // One spare byte so that an empty result is still a real buffer.
        p = static_cast<uint8_t *>(bvCalloc(1, size + 1));
        if (p == nullptr) {
            BV_TRACE(ZO_PRINTER_ERROR, "bvCalloc(1, %d) failed\n", static_cast<int>(size + 1));
            return false;
        }
        // The spare byte is not counted, so n is the length a caller sees.
        n = static_cast<uint32_t>(size);
        return true;
    }
    void release(uint8_t **out, uint32_t *outLength)
    {
        *out = p;
        *outLength = n;
        // Without clearing these, the destructor would wipe and free the buffer that now belongs
        // to the caller.
        p = nullptr;
        n = 0;
    }
};

// Stores the highest byte first: 513 becomes 00 00 02 01. getU32 reads the same order.
void putU32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint32_t getU32(const uint8_t *p)
{
    // The casts come before the shifts because a byte promotes to signed int, where shifting a
    // value of 0x80 or more by 24 would reach the sign bit.
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Modulus length in bytes.
uint32_t modulusBytes(const bvBigInt *n)
{
    // Rounds up: 1,023 and 1,024 bits both give 128 bytes, 1,025 bits give 129.
    return (bvBigIntNumBits(n) + 7) / 8;
}

bool getMem(const bvBigInt *a, Buf &out)
{
    // bvBigIntGetToMem overwrites the pointer, so a buffer still held here has to be freed first
    // or it would leak.
    out.reset();
    return bvBigIntGetToMem(a, &out.p, &out.n) == 0;
}

int sha1Of(const uint8_t *data, uint32_t length, uint8_t *digest)
{
    // bvSha1Hash takes a signed 32-bit length, and a larger value would turn negative in the cast
    // below.
    if (length > INT32_MAX) {
        BV_TRACE(ZO_PRINTER_ERROR, "data of %u bytes is too long to hash\n", length);
        return -1;
    }
    return bvSha1Hash(data, static_cast<int32_t>(length), digest);
}

// ---- memory forms ----------------------------------------------------------

bool writeNumbers(const bvBigInt *const *numbers, int count, uint8_t **bytes, uint32_t *length)
{
    // Each number is stored as a two-byte length, high byte first, followed by its bytes. A
    // 128-byte n and a one-byte e take 2 + 128 + 2 + 1 = 133 bytes. There is room for five
    // numbers, the count in a private key, so count must not be larger.
    Buf parts[5];
    size_t total = 0;
    for (int i = 0; i < count; i++) {
        if (!getMem(numbers[i], parts[i])) {
            BV_TRACE(ZO_PRINTER_ERROR, "bvBigIntGetToMem() failed\n");
            return false;
        }
        // The length field has only two bytes; a longer number would be stored with a cut-off
        // length and the reader would lose its place.
        if (parts[i].n > 0xFFFF) {
            BV_TRACE(ZO_PRINTER_ERROR, "number of %u bytes does not fit the key memory form\n",
                     parts[i].n);
            return false;
        }
        total += 2 + parts[i].n;
    }
    Buf out;
    if (!out.alloc(total)) {
        return false;
    }
    uint8_t *w = out.p;
    for (int i = 0; i < count; i++) {
        *w++ = static_cast<uint8_t>(parts[i].n >> 8);
        *w++ = static_cast<uint8_t>(parts[i].n);
        memcpy(w, parts[i].p, parts[i].n);
        w += parts[i].n;
    }
    out.release(bytes, length);
    return true;
}

// Reads the numbers in order; false when a field runs past the end.
bool readNumbers(const char *reader, const uint8_t *bytes, uint32_t length, bvBigInt *const *numbers,
                 const char *const *names, int count)
{
    uint32_t pos = 0;
    for (int i = 0; i < count; i++) {
        // pos never passes length, so this subtraction cannot wrap. Writing the test as pos + 2 >
        // length could overflow for lengths near the top of the range.
        if (length - pos < 2) {
            BV_TRACE(ZO_PRINTER_ERROR, "%s: length of '%s' runs past the end of %u bytes\n", reader,
                     names[i], length);
            return false;
        }
        const uint32_t len = (static_cast<uint32_t>(bytes[pos]) << 8) | bytes[pos + 1];
        pos += 2;
        // The same invariant holds after the length field is skipped, and this check keeps it when
        // pos moves over the number itself.
        if (length - pos < len) {
            BV_TRACE(ZO_PRINTER_ERROR, "%s: '%s' of %u bytes runs past the end of %u bytes\n",
                     reader, names[i], len, length);
            return false;
        }
        if (bvBigIntSetFromMem(numbers[i], bytes + pos, len) != 0) {
            BV_TRACE(ZO_PRINTER_ERROR, "bvBigIntSetFromMem(%s) failed\n", names[i]);
            return false;
        }
        pos += len;
    }
    return true;
}

// ---- text forms ---------------------------------------------------------------

// The longest text form of a number the memory form can carry (65,535 bytes):
// an at sign and its base64.
constexpr uint32_t kMaxNumberText = 1 + 4 * ((0xFFFF + 2) / 3);

// Joins the text forms with a '#' after each number, the last one included, which is what
// readTexts looks for. Failures do not return early, so that the loop at the end wipes and frees
// whatever parts were made.
bool writeTexts(const bvBigInt *const *numbers, int count, char **text)
{
    // Starting as nulls lets the cleanup loop tell the parts that exist from those not reached
    // after a failure.
    char *parts[5] = {};
    // The 1 is for the closing zero byte; the loop adds the length of a part and its '#'.
    size_t total = 1;
    bool ok = true;
    for (int i = 0; i < count && ok; i++) {
        ok = bvBigIntGetToStr(numbers[i], &parts[i]) == 0;
        if (ok) {
            total += strlen(parts[i]) + 1;
        }
    }
    // A null out stands for both a failed conversion and a failed allocation, and decides the
    // return value.
    char *out = ok ? static_cast<char *>(bvCalloc(1, total)) : nullptr;
    if (ok && out == nullptr) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvCalloc(1, %d) failed\n", static_cast<int>(total));
    }
    if (out != nullptr) {
        char *w = out;
        for (int i = 0; i < count; i++) {
            const size_t len = strlen(parts[i]);
            memcpy(w, parts[i], len);
            w[len] = '#';
            w += len + 1;
        }
        *w = '\0';
        *text = out;
    }
    for (char *part : parts) {
        if (part != nullptr) {
            explicit_bzero(part, strlen(part));
            bvFree(part);
        }
    }
    return out != nullptr;
}

bool readTexts(const char *text, bvBigInt *const *numbers, const char *const *names, int count)
{
    if (text == nullptr) {
        return false;
    }
    const char *r = text;
    for (int i = 0; i < count; i++) {
        // The last number needs its '#' too: "a#b" fails for two numbers, "a#b#" does not fail
        // here.
        const char *end = strchr(r, '#');
        if (end == nullptr) {
            BV_TRACE(ZO_PRINTER_ERROR, "bad format of input string - missing '#'\n");
            return false;
        }
        const size_t len = static_cast<size_t>(end - r);
        // The limit works out as 1 + 4 * 21,845 = 87,381 characters. It is checked before the
        // field is allocated, so the input cannot ask for a huge copy.
        if (len > kMaxNumberText) {
            BV_TRACE(ZO_PRINTER_ERROR, "input string for (%s) is > %u\n", names[i],
                     kMaxNumberText + 1);
            return false;
        }
        auto *field = static_cast<char *>(bvCalloc(1, len + 1));
        if (field == nullptr) {
            BV_TRACE(ZO_PRINTER_ERROR, "bvCalloc(1, %d) failed\n", static_cast<int>(len + 1));
            return false;
        }
        // bvBigIntSetFromStr takes a string without a length, so the field needs its own
        // zero-terminated copy; the zero comes from bvCalloc. The copy may hold a private number
        // and is wiped on success and failure alike.
        memcpy(field, r, len);
        const bool ok = bvBigIntSetFromStr(numbers[i], field) == 0;
        explicit_bzero(field, len);
        bvFree(field);
        if (!ok) {
            BV_TRACE(ZO_PRINTER_ERROR, "bvBigIntSetFromStr(%s)\n", names[i]);
            return false;
        }
        r = end + 1;
    }
    return true;
}

// These run parallel to the number arrays built in the functions below, and their order is also
// the order of the memory and text forms. Changing it would make stored keys unreadable.
constexpr const char *kPrivateNames[5] = {"p", "q", "n", "e", "d"};
constexpr const char *kPublicNames[2] = {"n", "e"};

// Builds a key whose five numbers exist but have no key values yet. The zeroed struct matters on
// failure: slots not reached are null, and bvRsaPrivateKeyDestruct skips those.
BvRsaPrivateKey *newPrivateKey()
{
    auto *key = static_cast<BvRsaPrivateKey *>(bvCalloc(1, sizeof(BvRsaPrivateKey)));
    if (key == nullptr) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvCalloc(1, %d) failed\n",
                 static_cast<int>(sizeof(BvRsaPrivateKey)));
        return nullptr;
    }
    bvBigInt **slots[5] = {&key->p, &key->q, &key->n, &key->e, &key->d};
    for (bvBigInt **slot : slots) {
        *slot = bvBigIntConstruct();
        if (*slot == nullptr) {
            bvRsaPrivateKeyDestruct(key);
            return nullptr;
        }
    }
    return key;
}

BvRsaPublicKey *newPublicKey()
{
    auto *key = static_cast<BvRsaPublicKey *>(bvCalloc(1, sizeof(BvRsaPublicKey)));
    if (key == nullptr) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvCalloc(1, %d) failed\n",
                 static_cast<int>(sizeof(BvRsaPublicKey)));
        return nullptr;
    }
    key->n = bvBigIntConstruct();
    key->e = bvBigIntConstruct();
    // Both constructions are tried before the check, since the destruct function copes with either
    // one being null.
    if (key->n == nullptr || key->e == nullptr) {
        bvRsaPublicKeyDestruct(key);
        return nullptr;
    }
    return key;
}

// ---- X9.31 signature blocks -------------------------------------------------

constexpr uint8_t kX931Sha1Id = 0x33;
// That is 1 + 20 + 2 = 23 bytes, the smallest modulus length that can hold a signature block.
constexpr size_t kX931MinBlock = 1 + SHA1_DIGEST_SIZE + 2; // header, hash, id, trailer

// Builds a block of exactly k bytes. For k = 128 it is 0x6B, 104 bytes of 0xBB, 0xBA, the 20 hash
// bytes, 0x33 and 0xCC. With k = 23 there is no room for padding, and the header 0x6A says so.
bool x931Block(const uint8_t *hash, uint32_t k, Buf &block)
{
    if (k < kX931MinBlock) {
        BV_TRACE(ZO_PRINTER_ERROR, "RSA data too large for Key size\n");
        BV_TRACE(ZO_PRINTER_ERROR, "Padding Error\n");
        return false;
    }
    if (!block.alloc(k)) {
        return false;
    }
    uint8_t *w = block.p;
    if (k == kX931MinBlock) {
        *w++ = 0x6A;
    } else {
        *w++ = 0x6B;
        memset(w, 0xBB, k - kX931MinBlock - 1);
        w += k - kX931MinBlock - 1;
        *w++ = 0xBA;
    }
    memcpy(w, hash, SHA1_DIGEST_SIZE);
    w += SHA1_DIGEST_SIZE;
    *w++ = kX931Sha1Id;
    *w = 0xCC;
    return true;
}

// v is the verified number as k bytes (already turned into its 0xC form).
bool x931Check(const uint8_t *v, uint32_t vLength, uint32_t k, const uint8_t *hash)
{
    // The header byte is not zero, so a genuine block fills all k bytes and loses none when turned
    // into a number. Testing the length and the minimum first also keeps the reads of v[0] and v[k
    // - 2] inside the buffer.
    if (vLength != k || k < kX931MinBlock || (v[0] != 0x6A && v[0] != 0x6B)) {
        BV_TRACE(ZO_PRINTER_ERROR, "RSA invalid header\n");
        return false;
    }
    // From here on pos is the index where the hash should start: 1 after the header 0x6A,
    // otherwise the byte after 0xBA.
    uint32_t pos = 1;
    if (v[0] == 0x6B) {
        if (v[1] == 0xBA) {
            BV_TRACE(ZO_PRINTER_ERROR, "RSA R invalid padding\n");
            return false;
        }
        bool found = false;
        // Stops before the last two bytes, which hold the hash id and the trailer. For k = 128 the
        // 0xBA sits at index 105, which leaves pos at 106.
        for (; pos <= k - 3; pos++) {
            if (v[pos] == 0xBA) {
                found = true;
                pos++;
                break;
            }
            if (v[pos] != 0xBB) {
                break;
            }
        }
        if (!found) {
            BV_TRACE(ZO_PRINTER_ERROR, "RSA invalid padding\n");
            return false;
        }
    }
    if (v[k - 1] != 0xCC) {
        BV_TRACE(ZO_PRINTER_ERROR, "RSA invalid trailer");
        return false;
    }
    // Ties the hash to the end of the block: with k = 128 and pos = 106, 127 - 106 = 21 is the
    // hash and its id. Padding that ends too early or too late fails here, so no stray bytes can
    // hide in the block, and the comparison below stays in bounds.
    if (k - 1 - pos != SHA1_DIGEST_SIZE + 1 || v[k - 2] != kX931Sha1Id) {
        BV_TRACE(ZO_PRINTER_ERROR, "RSA invalid digest length or algorithm\n");
        return false;
    }
    return memcmp(v + pos, hash, SHA1_DIGEST_SIZE) == 0;
}

// ---- FIPS self-test -----------------------------------------------------------

constexpr size_t kSelfTestLength = 513;

std::array<uint8_t, kSelfTestLength> selfTestMessage()
{
    // The message comes from a fixed start value, so the self-test uses the same bytes in each
    // run. Bits 16 to 23 are taken because the low bits of such a generator repeat after short
    // periods.
    std::array<uint8_t, kSelfTestLength> m{};
    uint32_t x = 0x2545F491;
    for (auto &b : m) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return m;
}

// Sends a message through encryption and back, then through signing and verifying, using the
// public key derived from the new private key. The else-if chain stops at the first failure and
// still reaches the one place where pub is destroyed. At 1,024 bits the 513 bytes make four pieces
// of 127 and one of 5, so a short last piece is covered too.
bool fipsCheck(const BvRsaPrivateKey *key)
{
    const auto message = selfTestMessage();
    BvRsaPublicKey *pub = bvRsaPublicKeyConstruct(key);
    if (pub == nullptr) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvRsaPublicKeyConstruct() FAILED in bvRSAFipsCheck()\n");
        return false;
    }
    bool ok = false;
    Buf cipher, plain, sig;
    if (bvRsaEncryptText2(pub, message.data(), message.size(), &cipher.p, &cipher.n) != 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvRsaEncryptText2() failed in bvRSAFipsCheck()\n");
    } else if (bvRsaDecryptText2(key, cipher.p, cipher.n, &plain.p, &plain.n) != 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvRsaDecryptText2() failed in bvRSAFipsCheck()\n");
    } else if (plain.n != message.size() || memcmp(plain.p, message.data(), plain.n) != 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "Inverse test failed in bvRSAFipsCheck()\n");
    } else if (bvRsaSignText(key, message.data(), message.size(), &sig.p, &sig.n) != 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvRsaSignText() Failed in bvRSAFipsCheck()\n");
    } else if (bvRsaVerifyText(pub, sig.p, sig.n, message.data(), message.size()) != 1) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvRsaVerifyText() failed ins bvRSAFipsCheck()\n");
    } else {
        ok = true;
    }
    bvRsaPublicKeyDestruct(pub);
    return ok;
}

bool generate(BvRsaPrivateKey *key, uint32_t numBits)
{
    // An odd size gives the extra bit to the second prime: 1,023 bits split into 511 and 512.
    const uint32_t bits1 = numBits / 2;
    const uint32_t bits2 = numBits - bits1;
    BV_TRACE(ZO_PRINTER_DEBUG, "getting prime1\n");
    if (bvBigIntGenRandomPrime(key->p, bits1) != 0) {
        return false;
    }
    BV_TRACE(ZO_PRINTER_DEBUG, "done getting prime1\n");
    BV_TRACE(ZO_PRINTER_DEBUG, "getting prime2...\n");
    // Equal primes would make n a square, for which (p - 1)(q - 1) is not the right value and the
    // exponents would not undo each other.
    do {
        if (bvBigIntGenRandomPrime(key->q, bits2) != 0) {
            return false;
        }
    } while (bvBigIntCmp(key->p, key->q) == 0);
    BV_TRACE(ZO_PRINTER_DEBUG, "done getting prime2\n");
    // Swaps where needed so that p is the smaller prime in the finished key. This has to happen
    // before n and phi are computed from them.
    if (bvBigIntCmp(key->p, key->q) > 0) {
        bvBigIntSwap(key->p, key->q);
    }

    Big phi, q1, g;
    if (!phi.ok() || !q1.ok() || !g.ok()) {
        return false;
    }
    bvBigIntMul2(key->n, key->p, key->q);
    // phi becomes (p - 1)(q - 1). For p = 61 and q = 67 that is 60 * 66 = 3,960.
    bvBigIntSubUint2(phi.v, key->p, 1);
    bvBigIntSubUint2(q1.v, key->q, 1);
    bvBigIntMul(phi.v, q1.v);

    // The loop adds 2 before its first test, so 33 is the first candidate and e stays odd. An
    // exponent has an inverse only if it shares no factor with phi: for phi = 3,960, 33 and 35 are
    // passed over, 37 is taken, and d becomes 3,853, since 37 * 3,853 = 36 * 3,960 + 1.
    uint32_t e = 31;
    do {
        e += 2;
        bvBigIntSetFromUint(key->e, e);
        bvBigIntGcd(g.v, key->e, phi.v);
    } while (bvBigIntCmpUint(g.v, 1) != 0);
    return bvBigIntInv(key->d, key->e, phi.v) == 0;
}

} // namespace

// ---- keys -------------------------------------------------------------------

BvRsaPrivateKey *bvRsaPrivateKeyConstruct(uint32_t numBits, int makeMeFast)
{
    if (numBits < BV_RSA_MIN_BITS || numBits > BV_RSA_MAX_BITS) {
        BV_TRACE(ZO_PRINTER_ERROR, "numBits out of range\n");
        return nullptr;
    }
    // An X9.31 signature fills the whole modulus and needs 23 bytes of it: in
    // FIPS mode any other size fails the self-test, which ends the process.
    if (enableFips && (numBits % 8 != 0 || numBits < 8 * kX931MinBlock)) {
        BV_TRACE(ZO_PRINTER_ERROR, "numBits out of range\n");
        return nullptr;
    }
    if (makeMeFast == 1) {
        // Swapping the exponents would make the private exponent tiny and
        // the key worthless.
        BV_TRACE(ZO_PRINTER_ERROR, "makeMeFast==TRUE! - refused, exponents are never swaped\n");
        return nullptr;
    }
    BvRsaPrivateKey *key = newPrivateKey();
    if (key == nullptr) {
        return nullptr;
    }
    // generate() may leave some numbers set when it fails; the whole key is destroyed, so a
    // partial one does not reach the caller.
    if (!generate(key, numBits)) {
        BV_TRACE(ZO_PRINTER_ERROR, "key pair generation of %u bits failed\n", numBits);
        bvRsaPrivateKeyDestruct(key);
        return nullptr;
    }
    BV_TRACE(ZO_PRINTER_DEBUG, "makeMeFast==FALSE! - leaving exponents alone\n");
    if (enableFips && !fipsCheck(key)) {
        ZO_TRACE_CORE("bvRSAFipsCheck() FAILED\n");
    }
    return key;
}

// Accepts null and also a key with null numbers, which newPrivateKey relies on when it gives up
// halfway.
int bvRsaPrivateKeyDestruct(BvRsaPrivateKey *key)
{
    if (key == nullptr) {
        return 0;
    }
    for (bvBigInt *a : {key->p, key->q, key->n, key->e, key->d}) {
        if (a != nullptr) {
            bvBigIntDestruct(a);
        }
    }
    // Runs after the numbers are destroyed, because it also clears the pointers needed to reach
    // them.
    explicit_bzero(key, sizeof(*key));
    bvFree(key);
    return 0;
}

BvRsaPublicKey *bvRsaPublicKeyConstruct(const BvRsaPrivateKey *key)
{
    // The new key gets numbers of its own to copy into, since bvRsaPublicKeyDestruct destroys them
    // and the private key must keep its own.
    BvRsaPublicKey *pub = newPublicKey();
    if (pub == nullptr) {
        return nullptr;
    }
    bvBigIntCopy(pub->n, key->n);
    bvBigIntCopy(pub->e, key->e);
    return pub;
}

int bvRsaPublicKeyDestruct(BvRsaPublicKey *key)
{
    if (key == nullptr) {
        return 0;
    }
    for (bvBigInt *a : {key->n, key->e}) {
        if (a != nullptr) {
            bvBigIntDestruct(a);
        }
    }
    explicit_bzero(key, sizeof(*key));
    bvFree(key);
    return 0;
}

BvRsaPrivateKey *bvRsaPrivateKeyConstructFromMem(const uint8_t *bytes, uint32_t length)
{
    // Null is let through only with length 0. readNumbers then fails on the first length field
    // before it reads a byte.
    if (bytes == nullptr && length != 0) {
        return nullptr;
    }
    BvRsaPrivateKey *key = newPrivateKey();
    if (key == nullptr) {
        return nullptr;
    }
    bvBigInt *const numbers[5] = {key->p, key->q, key->n, key->e, key->d};
    if (!readNumbers("bvRsaPrivateKeyConstructFromMem", bytes, length, numbers, kPrivateNames, 5)) {
        bvRsaPrivateKeyDestruct(key);
        return nullptr;
    }
    return key;
}

BvRsaPublicKey *bvRsaPublicKeyConstructFromMem(const uint8_t *bytes, uint32_t length)
{
    if (bytes == nullptr && length != 0) {
        return nullptr;
    }
    BvRsaPublicKey *key = newPublicKey();
    if (key == nullptr) {
        return nullptr;
    }
    bvBigInt *const numbers[2] = {key->n, key->e};
    if (!readNumbers("bvRsaPublicKeyConstructFromMem", bytes, length, numbers, kPublicNames, 2)) {
        bvRsaPublicKeyDestruct(key);
        return nullptr;
    }
    return key;
}

int bvRsaPrivateKeyGetToMem(const BvRsaPrivateKey *key, uint8_t **bytes, uint32_t *length)
{
    // The order p, q, n, e, d is the storage format and has to match
    // bvRsaPrivateKeyConstructFromMem. The buffer handed out holds the private numbers and belongs
    // to the caller.
    const bvBigInt *const numbers[5] = {key->p, key->q, key->n, key->e, key->d};
    return writeNumbers(numbers, 5, bytes, length) ? 0 : -1;
}

int bvRsaPublicKeyGetToMem(const BvRsaPublicKey *key, uint8_t **bytes, uint32_t *length)
{
    const bvBigInt *const numbers[2] = {key->n, key->e};
    return writeNumbers(numbers, 2, bytes, length) ? 0 : -1;
}

BvRsaPrivateKey *bvRsaPrivateKeyConstructFromStr(const char *text)
{
    BvRsaPrivateKey *key = newPrivateKey();
    if (key == nullptr) {
        return nullptr;
    }
    bvBigInt *const numbers[5] = {key->p, key->q, key->n, key->e, key->d};
    // A null text is caught inside readTexts, so it ends here like a malformed one, with the new
    // key destroyed.
    if (!readTexts(text, numbers, kPrivateNames, 5)) {
        bvRsaPrivateKeyDestruct(key);
        return nullptr;
    }
    return key;
}

BvRsaPublicKey *bvRsaPublicKeyConstructFromStr(const char *text)
{
    BvRsaPublicKey *key = newPublicKey();
    if (key == nullptr) {
        return nullptr;
    }
    bvBigInt *const numbers[2] = {key->n, key->e};
    if (!readTexts(text, numbers, kPublicNames, 2)) {
        bvRsaPublicKeyDestruct(key);
        return nullptr;
    }
    return key;
}

int bvRsaPrivateKeyGetToStr(const BvRsaPrivateKey *key, char **text)
{
    const bvBigInt *const numbers[5] = {key->p, key->q, key->n, key->e, key->d};
    return writeTexts(numbers, 5, text) ? 0 : -1;
}

int bvRsaPublicKeyGetToStr(const BvRsaPublicKey *key, char **text)
{
    const bvBigInt *const numbers[2] = {key->n, key->e};
    return writeTexts(numbers, 2, text) ? 0 : -1;
}

// ---- encryption -----------------------------------------------------------------

int bvRsaEncryptText(const BvRsaPublicKey *key, const uint8_t *data, uint32_t length,
                     uint8_t **block, uint32_t *blockLength)
{
    Big m, c;
    if (!m.ok() || !c.ok()) {
        return -1;
    }
    bvBigIntSetFromMem(m.v, data, length);
    // The arithmetic works modulo n, so a value of n or more would come back as its remainder and
    // not as the original data.
    if (bvBigIntCmp(m.v, key->n) >= 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "plainnum >= modulus\n");
        return -1;
    }
    if (bvBigIntPowMod(c.v, m.v, key->e, key->n) != 0) {
        return -1;
    }
    Buf mag, out;
    if (!getMem(c.v, mag) || !out.alloc(4 + static_cast<size_t>(mag.n))) {
        return -1;
    }
    // The plaintext length goes first because a number does not keep leading zeros. The data 00 00
    // 05 is encrypted as the number 5, and only the stored 3 lets decryption put the two zero
    // bytes back.
    putU32(out.p, length);
    memcpy(out.p + 4, mag.p, mag.n);
    out.release(block, blockLength);
    return 0;
}

int bvRsaEncryptText2(const BvRsaPublicKey *key, const uint8_t *data, uint32_t length,
                      uint8_t **text, uint32_t *textLength)
{
    // At 1,024 bits a piece is 127 bytes. At 1,025 bits it is 128, because 128 bytes are 1,024
    // bits and still below n.
    const uint32_t bits = bvBigIntNumBits(key->n);
    // One byte short of the modulus, so that every piece is below n.
    const uint32_t pieceSize = (bits % 8 != 0) ? bits / 8 : bits / 8 - 1;
    // A modulus of 1 to 8 bits leads here, and the division below would then be by zero.
    if (pieceSize == 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "modulus of %u bits is too small to encrypt with\n", bits);
        return -1;
    }
    // Rounds up in 64 bits so that the sum cannot wrap: 513 bytes in pieces of 127 give 639 / 127
    // = 5. With a 128-byte modulus the worst case is then 4 + 5 * 136 = 684 bytes.
    const uint64_t count = (static_cast<uint64_t>(length) + pieceSize - 1) / pieceSize;
    // Every block is at most 4 + 4 + modulus length bytes.
    const uint64_t worst = 4 + count * (8 + static_cast<uint64_t>(modulusBytes(key->n)));
    // Positions and lengths in the output are 32-bit, so the worst case must fit before anything
    // is written.
    if (worst > UINT32_MAX) {
        BV_TRACE(ZO_PRINTER_ERROR, "data of %u bytes is too long to encrypt\n", length);
        return -1;
    }
    Buf out;
    if (!out.alloc(worst)) {
        return -1;
    }
    putU32(out.p, static_cast<uint32_t>(count));
    uint32_t pos = 4;
    for (uint64_t i = 0; i < count; i++) {
        const uint32_t offset = static_cast<uint32_t>(i * pieceSize);
        // Only the last piece can be short: for 513 bytes, piece 4 starts at 508 and has 5 bytes.
        const uint32_t size = (length - offset < pieceSize) ? length - offset : pieceSize;
        Buf block;
        if (bvRsaEncryptText(key, data + offset, size, &block.p, &block.n) != 0) {
            BV_TRACE(ZO_PRINTER_ERROR, "bvRsaEncryptText() failed\n");
            return -1;
        }
        // The stored block length covers the block's own four-byte plaintext length as well as the
        // encrypted number. It is needed because the number varies in size with its leading zeros.
        putU32(out.p + pos, block.n);
        memcpy(out.p + pos + 4, block.p, block.n);
        pos += 4 + block.n;
    }
    out.n = pos; // the caller's length: what was written
    out.release(text, textLength);
    return 0;
}

int bvRsaDecryptText(const BvRsaPrivateKey *key, const uint8_t *block, uint32_t blockLength,
                     uint8_t **data, uint32_t *dataLength)
{
    if (blockLength < 4) {
        BV_TRACE(ZO_PRINTER_ERROR, "encrypted block of %u bytes has no plaintext length\n",
                 blockLength);
        return -1;
    }
    const uint32_t plainLength = getU32(block);
    // No block of this key can carry more plaintext than the modulus holds;
    // a larger length is forged and must not size an allocation.
    if (plainLength > modulusBytes(key->n)) {
        BV_TRACE(ZO_PRINTER_ERROR, "plaintext length %u is above the modulus length %u\n",
                 plainLength, modulusBytes(key->n));
        return -1;
    }
    Big c, r, rInv, re, t, m;
    if (!c.ok() || !r.ok() || !rInv.ok() || !re.ok() || !t.ok() || !m.ok()) {
        return -1;
    }
    bvBigIntSetFromMem(c.v, block + 4, blockLength - 4);
    if (bvBigIntCmp(c.v, key->n) >= 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "ciphernum >= modulus\n");
        return -1;
    }

    // Blinding: the private exponent works on r^e * c, never on c itself.
    bool good = false;
    // A usable r is not zero modulo n and has an inverse modulo n, as the last step multiplies by
    // that inverse. An r that shares a factor with n has none, so another is drawn, up to ten
    // times. Asking for one bit less than the modulus keeps r below n.
    for (int attempt = 0; attempt < 10 && !good; attempt++) {
        if (bvBigIntGenRandomInt(r.v, bvBigIntNumBits(key->n) - 1) != 0 ||
            bvBigIntPowMod(re.v, r.v, key->e, key->n) != 0) {
            return -1;
        }
        good = bvBigIntCmpUint(re.v, 0) != 0 && bvBigIntInv(rInv.v, r.v, key->n) == 0;
    }
    if (!good) {
        BV_TRACE(ZO_PRINTER_ERROR, "Could not find a 'good' random integer!\n");
        return -1;
    }
    // Works because (r^e * c)^d = r * m modulo n. With n = 33, e = 3, d = 7, m = 4 and r = 2: c =
    // 31, t = 8 * 31 = 248, the power gives 8, and 8 times the inverse 17 is 136, which leaves 4
    // modulo 33.
    bvBigIntMul2(t.v, re.v, c.v);
    if (bvBigIntPowMod(m.v, t.v, key->d, key->n) != 0) {
        return -1;
    }
    bvBigIntMul(m.v, rInv.v);
    // The product with the inverse can be larger than n, so it is reduced once more to get the
    // plaintext number.
    if (bvBigIntMod(m.v, m.v, key->n) != 0) {
        return -1;
    }

    Buf mag, out;
    if (!getMem(m.v, mag)) {
        return -1;
    }
    // A plaintext number longer than its stated length means the block and key do not belong
    // together or the length is wrong. The check also keeps the subtraction used for the copy from
    // wrapping.
    if (mag.n > plainLength) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvRsaDecryptText: tmpP_length(%d) > *p_length(%d)!\n",
                 static_cast<int>(mag.n), static_cast<int>(plainLength));
        return -1;
    }
    if (!out.alloc(plainLength)) {
        return -1;
    }
    // Right-aligns the number in the zeroed buffer, which restores the leading zero bytes: a
    // stated length of 3 and the number 5 give 00 00 05.
    memcpy(out.p + (plainLength - mag.n), mag.p, mag.n);
    out.release(data, dataLength);
    return 0;
}

int bvRsaDecryptText2(const BvRsaPrivateKey *key, const uint8_t *text, uint32_t textLength,
                      uint8_t **data, uint32_t *dataLength)
{
    if (textLength < 4) {
        BV_TRACE(ZO_PRINTER_ERROR, "ciphertextPtr - ciphertext > c_length\n");
        return -1;
    }
    const uint32_t count = getU32(text);
    if (count == 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "numMsgs <= 0\n");
        return -1;
    }
    // The output grows block by block: a forged count cannot size anything,
    // and every block consumes input.
    Buf out;
    // used counts the plaintext bytes written so far, while out.n is the capacity; used never
    // exceeds out.n.
    size_t used = 0;
    uint32_t pos = 4;
    for (uint32_t i = 0; i < count; i++) {
        // pos stays at or below textLength, so the subtraction cannot wrap. The same holds for the
        // check on the block length that follows.
        if (textLength - pos < 4) {
            BV_TRACE(ZO_PRINTER_ERROR,
                     "ciphertextPtr went out of bounds while extracting numBytes for message# %u\n",
                     i);
            return -1;
        }
        const uint32_t blockLength = getU32(text + pos);
        pos += 4;
        if (textLength - pos < blockLength) {
            BV_TRACE(ZO_PRINTER_ERROR,
                     "ciphertextPtr went out of bounds while extracting message# %u\n", i);
            return -1;
        }
        Buf plain;
        if (bvRsaDecryptText(key, text + pos, blockLength, &plain.p, &plain.n) != 0) {
            BV_TRACE(ZO_PRINTER_ERROR, "bvRsaDecryptText() failed\n");
            return -1;
        }
        pos += blockLength;
        if (used + plain.n > out.n) {
            if (used + plain.n > UINT32_MAX) {
                BV_TRACE(ZO_PRINTER_ERROR, "decrypted text is too long\n");
                return -1;
            }
            // Capacity starts at 1,024 and doubles, so long texts need few copies. A piece that
            // would still not fit raises it to the exact need, and the cap below cannot undercut
            // that need, which was checked just above.
            size_t want = out.n == 0 ? 1024 : 2 * static_cast<size_t>(out.n);
            if (want < used + plain.n) {
                want = used + plain.n;
            }
            if (want > UINT32_MAX) {
                want = UINT32_MAX;
            }
            Buf bigger;
            if (!bigger.alloc(want)) {
                return -1;
            }
            // On the first round out.p is still null, and there is nothing to copy.
            if (used > 0) {
                memcpy(bigger.p, out.p, used);
            }
            // Buf cannot be copied, so the members are exchanged. bigger then holds the old
            // buffer, and its destructor wipes and frees that plaintext at the end of this scope.
            std::swap(bigger.p, out.p);
            std::swap(bigger.n, out.n);
        }
        memcpy(out.p + used, plain.p, plain.n);
        used += plain.n;
    }
    // The capacity beyond `used` is zeros; only the plaintext is the caller's.
    Buf result;
    if (!result.alloc(used)) {
        return -1;
    }
    memcpy(result.p, out.p, used);
    result.release(data, dataLength);
    return 0;
}

// ---- signatures -------------------------------------------------------------------

int bvRsaSignText(const BvRsaPrivateKey *key, const uint8_t *data, uint32_t length,
                  uint8_t **signature, uint32_t *signatureLength)
{
    uint8_t hash[SHA1_DIGEST_SIZE];
    if (sha1Of(data, length, hash) != 0) {
        return -1;
    }
    const uint32_t k = modulusBytes(key->n);
    Big h, s;
    if (!h.ok() || !s.ok()) {
        return -1;
    }
    // Both forms sign the same SHA-1 hash. The X9.31 block fills the modulus length, while the
    // plain form is just a number of up to 160 bits.
    if (enableFips) {
        Buf block;
        if (!x931Block(hash, k, block)) {
            return -1;
        }
        bvBigIntSetFromMem(h.v, block.p, block.n);
    } else {
        bvBigIntSetFromMem(h.v, hash, sizeof(hash));
    }
    // Verifying recovers the number modulo n, so a value of n or more could not be recovered; a
    // modulus too small for the hash ends here.
    if (bvBigIntCmp(h.v, key->n) >= 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "hashnum >= modulus\n");
        return -1;
    }
    if (bvBigIntPowMod(s.v, h.v, key->d, key->n) != 0) {
        return -1;
    }
    Buf mag;
    if (!getMem(s.v, mag)) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvRsaSignText: bvBigIntGetToMem()\n");
        return -1;
    }
    if (!enableFips) {
        // Outside FIPS mode the signature is the bare number and may be shorter than the modulus;
        // bvRsaVerifyText reads it as a number, so its length does not matter.
        mag.release(signature, signatureLength);
        return 0;
    }
    // X9.31 signatures are exactly as long as the modulus.
    Buf out;
    if (!out.alloc(k)) {
        return -1;
    }
    // Pads on the left with the zeros from alloc: a 127-byte number under a 128-byte modulus gets
    // one zero byte in front.
    memcpy(out.p + (k - mag.n), mag.p, mag.n);
    out.release(signature, signatureLength);
    return 0;
}

int bvRsaVerifyText(const BvRsaPublicKey *key, const uint8_t *signature, uint32_t signatureLength,
                    const uint8_t *data, uint32_t length)
{
    uint8_t hash[SHA1_DIGEST_SIZE];
    // Errors count as a failed verification here: the result is 1 for a match and 0 otherwise,
    // without the -1 used by the other operations.
    if (sha1Of(data, length, hash) != 0) {
        return 0;
    }
    Big s, v;
    if (!s.ok() || !v.ok()) {
        return 0;
    }
    bvBigIntSetFromMem(s.v, signature, signatureLength);
    if (bvBigIntCmp(s.v, key->n) >= 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "signednum >= modulus failed\n");
        return 0;
    }
    if (bvBigIntPowMod(v.v, s.v, key->e, key->n) != 0) {
        return 0;
    }
    Buf mag;
    if (!enableFips) {
        if (!getMem(v.v, mag)) {
            return 0;
        }
        // A SHA-1 hash has at most 20 bytes, so a longer number cannot match, and it would make
        // the offset below wrap.
        if (mag.n > SHA1_DIGEST_SIZE) {
            BV_TRACE(ZO_PRINTER_ERROR, "tmpH_length > 20!\n");
            return 0;
        }
        // A hash that begins with a zero byte comes back as 19 bytes or fewer. Placing it at
        // offset 20 - mag.n puts the zeros back before the comparison.
        uint8_t expected[SHA1_DIGEST_SIZE] = {};
        memcpy(expected + (SHA1_DIGEST_SIZE - mag.n), mag.p, mag.n);
        return memcmp(expected, hash, SHA1_DIGEST_SIZE) == 0 ? 1 : 0;
    }
    // A signer may send n - v instead of v: the genuine block ends in 0xCC.
    if (bvBigIntGetValueOfBit(v.v, 0xF) != 0xC) {
        // e is odd, so a signature sent as n - s yields n minus the block, and this subtraction
        // gives the block back. A number that was wrong to begin with stays wrong and is turned
        // down by x931Check.
        bvBigIntSub2(v.v, key->n, v.v);
    }
    if (!getMem(v.v, mag)) {
        return 0;
    }
    return x931Check(mag.p, mag.n, modulusBytes(key->n), hash) ? 1 : 0;
}

// ---- comparisons ---------------------------------------------------------------------

int bvRsaCmpPrivateKeys(const BvRsaPrivateKey *a, const BvRsaPrivateKey *b)
{
    // Returns 1 for equal keys and 0 otherwise, the reverse of the bvBigIntCmp convention. The
    // first difference ends the loop, so the trace names one number even when several differ.
    const bvBigInt *const x[5] = {a->p, a->q, a->n, a->e, a->d};
    const bvBigInt *const y[5] = {b->p, b->q, b->n, b->e, b->d};
    for (int i = 0; i < 5; i++) {
        if (bvBigIntCmp(x[i], y[i]) != 0) {
            BV_TRACE(ZO_PRINTER_WARN, "bvRsaCmpPrivateKeys: '%s' does not match\n",
                     kPrivateNames[i]);
            return 0;
        }
    }
    return 1;
}

int bvRsaCmpPublicKeys(const BvRsaPublicKey *a, const BvRsaPublicKey *b)
{
    // Same order as kPublicNames, which supplies the name for the trace.
    const bvBigInt *const x[2] = {a->n, a->e};
    const bvBigInt *const y[2] = {b->n, b->e};
    for (int i = 0; i < 2; i++) {
        if (bvBigIntCmp(x[i], y[i]) != 0) {
            BV_TRACE(ZO_PRINTER_WARN, "bvRsaCmpPublicKeys: '%s' does not match\n", kPublicNames[i]);
            return 0;
        }
    }
    return 1;
}

uint32_t bvRsaPublicKeyNumBits(const BvRsaPublicKey *key)
{
    // This is the exact bit length of n, not rounded up to whole bytes as in modulusBytes.
    return bvBigIntNumBits(key->n);
}
