/*
 * Keeps a link's client id, RSA keys and one-time-password key in configuration files as text, and
 * moves them between those files and a BvCryptoMTMPlugDbRecord. Loads on both sides run through
 * readKeyFile and saves through bvCryptoMTMPlugDbSaveDataDefault; the client and server entry
 * points differ in the path and in whether the peer's id is checked. The outcome goes into
 * record->status, the completion, if set, is called from within the load or save, and the same
 * status is then returned. Since the record is read again after the completion, a completion must
 * not free it.
 */
#include "net/crypto/link_key_store.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/base/memory.h"
#include "foundation/base/printer.h"
#include "foundation/sys/cfg_file.h"
#include "net/crypto/bv_hex.h"
#include "net/crypto/bv_key_expand.h"
#include "net/crypto/bv_rsa.h"

namespace {

// A value buffer that is wiped when it goes out of scope: it holds one-time
// passwords and private keys in text.
struct SecretText {
    char text[ZO_CFG_VAL_SIZE] = {};
    // explicit_bzero is used because the compiler may drop a plain memset on an object about to
    // die. As a destructor it also covers the early returns and the gotos that leave a block.
    ~SecretText() { explicit_bzero(text, sizeof(text)); }
};

// The decoded counterpart of SecretText, half its size because two hexadecimal digits make one
// byte.
struct SecretBytes {
    uint8_t bytes[ZO_CFG_VAL_SIZE / 2] = {};
    ~SecretBytes() { explicit_bzero(bytes, sizeof(bytes)); }
};

// The files are read and written through the configuration-file functions
// that refuse a symbolic link.
int getValue(const char *path, const char *name, SecretText &value)
{
    return zoCfgFileGetVal(path, name, value.text, sizeof(value.text));
}

// The one-time-password key from the administrator's text: 40 hexadecimal
// digits are the key itself, exactly 20 characters are used as they are,
// anything else is expanded.
bool otpKeyFromText(const char *text, uint8_t *key)
{
    const size_t n = strlen(text);
    if (n == 2 * BV_CRYPTO_MTM_OTP_KEY_SIZE) {
        SecretBytes decoded;
        uint32_t count = 0;
        // A text of 40 characters that does not decode is no error: it falls through to the
        // expansion below, like a passphrase of any other length.
        if (bvHexStr2Buf(text, decoded.bytes, BV_CRYPTO_MTM_OTP_KEY_SIZE, &count) == 0 &&
            count == BV_CRYPTO_MTM_OTP_KEY_SIZE) {
            memcpy(key, decoded.bytes, BV_CRYPTO_MTM_OTP_KEY_SIZE);
            return true;
        }
    }
    if (n == BV_CRYPTO_MTM_OTP_KEY_SIZE) {
        memcpy(key, text, BV_CRYPTO_MTM_OTP_KEY_SIZE);
        return true;
    }
    return bvKeyExpand(text, static_cast<uint32_t>(n), key, BV_CRYPTO_MTM_OTP_KEY_SIZE) == 0;
}

// Reads one key's memory form from its hexadecimal line. 1 with the bytes,
// 0 when the line is missing, -1 when it is unusable.
int readKeyMem(const char *path, const char *name, SecretBytes &mem, uint32_t *length)
{
    SecretText value;
    // Any failure to get the value counts as a missing line, so the caller goes on without this
    // key instead of failing the load.
    if (getValue(path, name, value) != 0) {
        return 0;
    }
    // The key's text is never traced: for our private key it is the secret.
    if (bvHexStr2Buf(value.text, mem.bytes, BV_CRYPTO_MTM_KEY_MEM_MAX, length) != 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvHexStr2Buf('%s') failed\n", name);
        return -1;
    }
    return 1;
}

// Fills the record in the order id, private key, public key, one-time password, and stops at the
// first unusable value with a status naming it. Parts stored before a failure stay in the record.
// A null claimedId accepts whatever id the file holds. The inner blocks keep the gotos from
// jumping into the scope of initialized variables, and wipe each buffer as soon as its block is
// left.
int readKeyFile(BvCryptoMTMPlugDbRecord *record, const char *path, const uint8_t *claimedId)
{
    record->status = MTMPLUGDB_DONE;
    {
        SecretText value;
        SecretBytes id;
        uint32_t count = 0;
        if (getValue(path, BV_CRYPTO_MTM_KEY_CLIENT_ID, value) != 0) {
            BV_TRACE(ZO_PRINTER_ERROR, "bvCfgFileGetVal('%s') failed\n", BV_CRYPTO_MTM_KEY_CLIENT_ID);
            record->status = MTMPLUGDB_BAD_CLIENT_ID;
            goto done;
        }
        // The buffer is larger than an id, so an id that is somewhat too long still decodes and is
        // then refused by its count.
        if (bvHexStr2Buf(value.text, id.bytes, sizeof(id.bytes), &count) != 0 ||
            count != BV_CRYPTO_MTM_CLIENT_ID_SIZE) {
            BV_TRACE(ZO_PRINTER_ERROR, "bvHexStr2Buf('%s') len:%d expLen:%d failed\n", value.text,
                     static_cast<int>(count), static_cast<int>(BV_CRYPTO_MTM_CLIENT_ID_SIZE));
            record->status = MTMPLUGDB_BAD_CLIENT_ID;
            goto done;
        }
        // The file serves one device: a peer that names another one is not
        // that device, whatever keys it holds.
        if (claimedId != nullptr && memcmp(claimedId, id.bytes, BV_CRYPTO_MTM_CLIENT_ID_SIZE) != 0) {
            BV_TRACE(ZO_PRINTER_ERROR, "The peer's client id is not the one in '%s'\n", path);
            record->status = MTMPLUGDB_ID_MISMATCH;
            goto done;
        }
        // Stored only after the comparison, so a mismatch leaves the record's id as it was.
        memcpy(record->clientId, id.bytes, BV_CRYPTO_MTM_CLIENT_ID_SIZE);
    }
    {
        SecretBytes mem;
        uint32_t length = 0;
        const int found = readKeyMem(path, BV_CRYPTO_MTM_KEY_PRIVATE, mem, &length);
        if (found < 0) {
            record->status = MTMPLUGDB_BAD_PRIVATE_KEY;
            goto done;
        }
        if (found == 0) {
            BV_TRACE(ZO_PRINTER_DEBUG, "OK, Our Private Key was not found, use o.t.p..\n");
            // Without our private key the public key line is not even read: the two are useful
            // only as a pair, and the exchange starts from the one-time password.
            goto otp;
        }
        BvRsaPrivateKey *key = bvRsaPrivateKeyConstructFromMem(mem.bytes, length);
        if (key == nullptr) {
            BV_TRACE(ZO_PRINTER_ERROR, "bvRsaPrivateKeyConstructFromMem('%s') failed\n",
                     BV_CRYPTO_MTM_KEY_PRIVATE);
            record->status = MTMPLUGDB_BAD_PRIVATE_KEY;
            goto done;
        }
        // The new key is built before the old one is destroyed, so an unusable line leaves the
        // record's earlier key in place. From here the record owns the new key.
        bvRsaPrivateKeyDestruct(record->ourPrivateKey);
        record->ourPrivateKey = key;
    }
    {
        SecretBytes mem;
        uint32_t length = 0;
        const int found = readKeyMem(path, BV_CRYPTO_MTM_KEY_PUBLIC, mem, &length);
        if (found < 0) {
            record->status = MTMPLUGDB_BAD_PUBLIC_KEY;
            goto done;
        }
        if (found > 0) {
            BvRsaPublicKey *key = bvRsaPublicKeyConstructFromMem(mem.bytes, length);
            if (key == nullptr) {
                BV_TRACE(ZO_PRINTER_ERROR, "bvRsaPublicKeyConstructFromMem('%s') failed\n",
                         BV_CRYPTO_MTM_KEY_PUBLIC);
                record->status = MTMPLUGDB_BAD_PUBLIC_KEY;
                goto done;
            }
            bvRsaPublicKeyDestruct(record->theirPublicKey);
            record->theirPublicKey = key;
        }
    }
otp: {
    // Needed even when both keys are present.
    SecretText value;
    // A file with two good keys but no one-time password therefore still fails the load, with
    // MTMPLUGDB_BAD_OTP.
    if (getValue(path, BV_CRYPTO_MTM_KEY_OTP, value) != 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvCfgFileGetVal('%s') failed\n", BV_CRYPTO_MTM_KEY_OTP);
        record->status = MTMPLUGDB_BAD_OTP;
        goto done;
    }
    if (!otpKeyFromText(value.text, record->otpKey)) {
        record->status = MTMPLUGDB_BAD_OTP;
        goto done;
    }
    record->keyLength = BV_CRYPTO_MTM_KEYLEN_UNSET;
}
done:
    // Computed from the record, not from the status, and on failures too. A file with our private
    // key but no public key gives 1, so the key exchange is done again.
    record->isFirstConn =
        (record->ourPrivateKey != nullptr && record->theirPublicKey != nullptr) ? 0 : 1;
    // Reached on success and on failure alike, so the completion must look at record->status
    // before it uses the keys.
    if (record->completion != nullptr) {
        record->completion(record);
    }
    return static_cast<int>(record->status);
}

// The file is about to receive a private key: it must be a regular file of
// ours, reached without a symbolic link, and readable by its owner only.
bool restrictKeyFile(const char *path)
{
    // There is no O_CREAT: the file must already exist. O_NONBLOCK keeps the open from hanging on
    // a FIFO that has no reader.
    const int fd = open(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // errno is copied first, since the calls made for the trace may change it.
        const int err = errno;
        BV_TRACE(ZO_PRINTER_ERROR, "open(%s) failed [errno=%d, %s]\n", path, err, strerror(err));
        return false;
    }
    struct stat st;
    // Type and mode are checked and changed through the descriptor, so they concern the same file
    // even if the path is renamed meanwhile.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!ok) {
        BV_TRACE(ZO_PRINTER_ERROR, "'%s' is not a regular file: no keys are saved in it\n", path);
    } else if ((st.st_mode & 07777) != 0600) {
        if (fchmod(fd, 0600) != 0) {
            const int err = errno;
            BV_TRACE(ZO_PRINTER_ERROR, "fchmod(%s, 0600) failed [errno=%d, %s]\n", path, err,
                     strerror(err));
            ok = false;
        } else {
            BV_TRACE(ZO_PRINTER_WARN, "'%s' narrowed to mode 0600 to hold keys\n", path);
        }
    }
    close(fd);
    return ok;
}

// Appends one key as hexadecimal text of its memory form.
bool appendKey(const char *path, const char *name, uint8_t *mem, uint32_t length)
{
    SecretText text;
    // Two digits per byte and the terminating zero; this size must not exceed ZO_CFG_VAL_SIZE.
    if (bvBuf2HexStr(mem, length, text.text, 2 * BV_CRYPTO_MTM_KEY_MEM_MAX + 1) != 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvBuf2HexStr() failed\n");
        return false;
    }
    if (zoCfgFileSetVal(path, name, text.text) != 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvCfgFileSetVal('%s') failed\n", name);
        return false;
    }
    return true;
}

} // namespace

int bvCryptoMTMPlugDbGetDataDefault(BvCryptoMTMPlugDbRecord *record, const char *path)
{
    return readKeyFile(record, path, nullptr);
}

// Saves our private key first and their public key second, and stops at the first failure. If the
// second one fails, the private key is already in the file; a later load then finds no pair and
// reports a first connection.
int bvCryptoMTMPlugDbSaveDataDefault(BvCryptoMTMPlugDbRecord *record, const char *path)
{
    record->status = MTMPLUGDB_DONE;
    uint8_t *mem = nullptr;
    uint32_t length = 0;
    if (record->ourPrivateKey == nullptr ||
        bvRsaPrivateKeyGetToMem(record->ourPrivateKey, &mem, &length) != 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvRsaPrivateKeyGetToMem() failed\n");
        record->status = MTMPLUGDB_BAD_PRIVATE_KEY;
    } else if (!restrictKeyFile(path)) {
        explicit_bzero(mem, length);
        bvFree(mem);
        mem = nullptr;
        record->status = MTMPLUGDB_BAD_PRIVATE_KEY;
    } else {
        const bool saved = appendKey(path, BV_CRYPTO_MTM_KEY_PRIVATE, mem, length);
        // The exported form is ours to free and holds the private key in the clear, so it is wiped
        // whether or not the write succeeded. The public key's copy below needs no wiping.
        explicit_bzero(mem, length);
        bvFree(mem);
        mem = nullptr;
        if (!saved) {
            record->status = MTMPLUGDB_BAD_PRIVATE_KEY;
        } else {
            BV_TRACE(ZO_PRINTER_INFO, "Saved our private key\n");
            if (record->theirPublicKey == nullptr ||
                bvRsaPublicKeyGetToMem(record->theirPublicKey, &mem, &length) != 0) {
                BV_TRACE(ZO_PRINTER_ERROR, "bvRsaPublicKeyGetToMem() failed\n");
                record->status = MTMPLUGDB_BAD_PUBLIC_KEY;
            } else {
                if (!appendKey(path, BV_CRYPTO_MTM_KEY_PUBLIC, mem, length)) {
                    record->status = MTMPLUGDB_BAD_PUBLIC_KEY;
                } else {
                    BV_TRACE(ZO_PRINTER_INFO, "Saved their public key.\n");
                }
                bvFree(mem);
            }
        }
    }
    if (record->completion != nullptr) {
        record->completion(record);
    }
    return static_cast<int>(record->status);
}

int bvCryptoMTMPlugDbClientPath(uint32_t deviceId, char *path, size_t size)
{
    const int n = snprintf(path, size, BV_CRYPTO_MTM_CLIENT_FILE, static_cast<int>(deviceId));
    // snprintf returns the length the whole text would need, so a result equal to size means it
    // was cut: with 64 bytes, 63 characters fit and 64 do not.
    return (n > 0 && static_cast<size_t>(n) < size) ? 0 : -1;
}

// record->deviceId must be set beforehand, as it selects the file. No id is claimed here: the
// client learns its own id from the file.
int bvCryptoMTMPlugDbClientGetDefault(BvCryptoMTMPlugDbRecord *record)
{
    char path[64];
    bvCryptoMTMPlugDbClientPath(record->deviceId, path, sizeof(path));
    const int status = bvCryptoMTMPlugDbGetDataDefault(record, path);
    if (status != 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvCryptoMTMPlugDbGetDataDefault('%s') failed\n", path);
    }
    return status;
}

int bvCryptoMTMPlugDbClientSaveDefault(BvCryptoMTMPlugDbRecord *record)
{
    char path[64];
    bvCryptoMTMPlugDbClientPath(record->deviceId, path, sizeof(path));
    const int status = bvCryptoMTMPlugDbSaveDataDefault(record, path);
    if (status != 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvCryptoMTMPlugDbSaveDataDefault('%s') failed\n", path);
    }
    return status;
}

// On entry record->clientId must hold the id the peer sent; a file made out for another id ends in
// MTMPLUGDB_ID_MISMATCH before any key is read.
int bvCryptoMTMPlugDbServerGetDefault(BvCryptoMTMPlugDbRecord *record)
{
    uint8_t claimed[BV_CRYPTO_MTM_CLIENT_ID_SIZE];
    memcpy(claimed, record->clientId, sizeof(claimed));
    const int status = readKeyFile(record, BV_CRYPTO_MTM_SERVER_FILE, claimed);
    if (status != 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvCryptoMTMPlugDbGetDataDefault('%s') failed\n",
                 BV_CRYPTO_MTM_SERVER_FILE);
    }
    return status;
}

// The server has one fixed file, so the record's device id plays no part in choosing it.
int bvCryptoMTMPlugDbServerSaveDefault(BvCryptoMTMPlugDbRecord *record)
{
    const int status = bvCryptoMTMPlugDbSaveDataDefault(record, BV_CRYPTO_MTM_SERVER_FILE);
    if (status != 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvCryptoMTMPlugDbSaveDataDefault('%s') failed\n",
                 BV_CRYPTO_MTM_SERVER_FILE);
    }
    return status;
}
