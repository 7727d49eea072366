/*
 * Loads and saves the RSA key pair, or the one-time password used before a pair exists, for a
 * crypto record. The server side writes a text request, sends it to the DDH as a session command
 * and returns MTMPLUGDB_PENDING; the answer or a disconnect later sets the record's status and
 * runs its completion. The client side works on a local configuration file and runs the completion
 * before it returns. Both sides move keys as hex text and leave the outcome in record->status. The
 * session processor and the path overrides are process-wide state, set through the kvxKeyStoreSet
 * functions.
 */
#include "server/kvx_key_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/sys/process_frame.h"
#include "foundation/sys/zo_command.h"
#include "mechs/ha_status.h"
#include "mechs/property_file.h"
#include "mechs/set/set_text_reader.h"
#include "mechs/set/zo_set.h"
#include "net/crypto/bv_hex.h"
#include "net/crypto/bv_key_expand.h"
#include "net/crypto/bv_rsa.h"
#include "net/net_plug.h"
#include "net/plug_buff.h"
#include "server/suite_peers.h"
#include "session/csp.h"

#define KS_LOG(level, ...) ZO_TRACE(kvxAdapterCryptoDbPlugsLinkSupport_level, level, __VA_ARGS__)

namespace {

constexpr size_t kRequestMax = 8192;
// The largest request and the headroom together: 8192 + 128 = 8320, so a full-size request still
// fits behind the space kept in front of it.
constexpr size_t kBufferSize = 8320;
constexpr size_t kHeadroom = 128;
constexpr uint32_t kKeyMemMax = 512;
constexpr size_t kKeyHexMax = 1024;
constexpr size_t kClientIdHex = 2 * BV_CRYPTO_MTM_CLIENT_ID_SIZE;

// Null here, or an empty override string below, means the default: the global session processor,
// the configuration file under the base directory, and the standard script.
Csp *keyStoreCsp = nullptr;
char clientFileOverride[1024];
char haScriptOverride[1024];

// Returns the status it stores, so an error path can record it and return it in one expression.
uint32_t setStatus(BvCryptoMTMPlugDbRecord *record, uint32_t status)
{
    record->status = status;
    return status;
}

// 40 hex digits are the key itself, 20 characters are taken as they are,
// anything else is expanded.
bool otpFromText(const char *text, uint8_t out[BV_CRYPTO_MTM_OTP_KEY_SIZE])
{
    // The length decides first. A 20-character text is copied as characters even if all of them
    // are hex digits, so it does not become 10 bytes. A 40-character text with a non-digit in it
    // fails the hex step, is not 20 long either, and so ends up expanded; whatever the hex step
    // left in out is overwritten.
    const size_t n = strlen(text);
    uint32_t count = 0;
    if (n == 2 * BV_CRYPTO_MTM_OTP_KEY_SIZE &&
        bvHexStr2Buf(text, out, BV_CRYPTO_MTM_OTP_KEY_SIZE, &count) == 0 &&
        count == BV_CRYPTO_MTM_OTP_KEY_SIZE) {
        return true;
    }
    if (n == BV_CRYPTO_MTM_OTP_KEY_SIZE) {
        memcpy(out, text, BV_CRYPTO_MTM_OTP_KEY_SIZE);
        return true;
    }
    return bvKeyExpand(text, static_cast<uint32_t>(n), out, BV_CRYPTO_MTM_OTP_KEY_SIZE) == 0;
}

// A key's memory form from the hex text the database or the client file
// holds: at most 1025 characters and 512 bytes.
struct KeyMem {
    uint8_t bytes[kKeyMemMax];
    uint32_t length = 0;
    // Wipes the key bytes on every way out of the scope, error paths included. explicit_bzero is
    // used because a plain memset just before the end of an object's life may be optimized away.
    ~KeyMem()
    {
        explicit_bzero(bytes, sizeof(bytes));
    }
};

bool keyMemFromHex(const char *hex, KeyMem &mem)
{
    // The length is checked before decoding; 1024 digits give exactly the 512 bytes that mem can
    // hold.
    return strlen(hex) <= kKeyHexMax + 1 &&
           bvHexStr2Buf(hex, mem.bytes, sizeof(mem.bytes), &mem.length) == 0;
}

// A key's memory form as hex text of at most 1024 digits; false on failure.
template <typename Key, typename Fn>
bool keyToHex(const Key *key, Fn getToMem, std::string &hex, bool &memFailed)
{
    uint8_t *mem = nullptr;
    uint32_t length = 0;
    memFailed = false;
    // memFailed separates the two ways to fail: true when the key is null or yields no memory
    // form, false when the bytes did not become hex text. Callers map the two to different
    // messages, and the server side to different status codes.
    if (key == nullptr || getToMem(key, &mem, &length) != 0 || mem == nullptr) {
        memFailed = true;
        return false;
    }
    // Room for 512 bytes: 1024 digits and the NUL. A 513-byte form would need 1027 characters.
    char text[kKeyHexMax + 1];
    const bool ok = bvBuf2HexStr(mem, length, text, sizeof(text)) == 0;
    bvFree(mem);
    if (ok) {
        hex = text;
    }
    return ok;
}

// Parses an answer within its bytes: the text must end in a NUL there.
ZoSet *parseAnswer(const uint8_t *bytes, size_t length)
{
    // The parser works on text, so an answer without a NUL inside its length is turned down before
    // parsing. A set that is returned belongs to the caller, who must destroy it.
    if (bytes == nullptr || memchr(bytes, '\0', length) == nullptr) {
        KS_LOG(ZO_PRINTER_ERROR, "zoSetFromBuf failed\n");
        return nullptr;
    }
    char error[256] = "";
    ZoSet *set = zoSetFromBufWithSize(reinterpret_cast<const char *>(bytes), length, 0, error);
    if (set == nullptr) {
        KS_LOG(ZO_PRINTER_ERROR, "zoSetFromBuf failed\n");
    }
    return set;
}

void keepStatusText(BvCryptoMTMPlugDbRecord *record, const char *text)
{
    // The word comes from the peer, so it is passed as an argument and not as the format. A longer
    // text is cut to the field and still ends in a NUL.
    snprintf(record->statusText, sizeof(record->statusText), "%s", text);
}

// ---- requests in flight ----

void complete(BvCryptoMTMPlugDbRecord *record)
{
    // Cleared before the callback runs, so a completion that looks at the record no longer sees a
    // request in flight. The callback comes last and the record is not touched after it.
    record->pendingRequest = nullptr;
    if (record->completion != nullptr) {
        record->completion(record);
    }
}

void queryDisconnected(void *opaque, uint8_t)
{
    auto *record = static_cast<BvCryptoMTMPlugDbRecord *>(opaque);
    KS_LOG(ZO_PRINTER_WARN, "MTM Db query disconnected without returning result %08x\n",
           record->deviceId);
    // The session ended before an answer came. This path still completes the record; otherwise
    // whoever waits on a pending request would not hear of the failure.
    setStatus(record, MTMPLUGDB_UNDEFINED_ERROR);
    complete(record);
}

int verifyAnswer(void *opaque, PlugBuff *buf)
{
    auto *record = static_cast<BvCryptoMTMPlugDbRecord *>(opaque);
    // The order matters: the answer is parsed while the buffer still holds it, the buffer is
    // released next, and the completion runs last. The return value ends the session, since one
    // request gets one answer.
    kvxKeyStoreApplyVerifyAnswer(record, buf->dataStart, plugBuffDataLength(buf));
    netPlugReleaseBuff(buf);
    complete(record);
    return NETPLUG_SEND_DISCONNECTED;
}

int saveAnswer(void *opaque, PlugBuff *buf)
{
    auto *record = static_cast<BvCryptoMTMPlugDbRecord *>(opaque);
    // Same order as in verifyAnswer: apply, release, complete, then end the session.
    kvxKeyStoreApplySaveAnswer(record, buf->dataStart, plugBuffDataLength(buf));
    netPlugReleaseBuff(buf);
    complete(record);
    return NETPLUG_SEND_DISCONNECTED;
}

// Returns MTMPLUGDB_PENDING when the request is on its way, otherwise the error status, which is
// also stored in the record. The record is the callbacks' argument, so it must stay alive until
// its completion has run.
int sendRequest(BvCryptoMTMPlugDbRecord *record, const char *text, size_t length,
                NetPlugDataFunc onAnswer)
{
    Csp *csp = keyStoreCsp != nullptr ? keyStoreCsp : globalSessionProcessor;
    // No DDH: fail before anything is made or sent.
    const uint32_t route = csp != nullptr ? cspRouteLocation(csp, SUITE_DDH_LOCATION) : 0;
    if (route == 0) {
        KS_LOG(ZO_PRINTER_ERROR, "Cannot route to DDH for the key store\n");
        return static_cast<int>(setStatus(record, MTMPLUGDB_SESSION_ERROR));
    }
    NetPlug *client = netPlugConstruct(record, 0, NETPLUG_ROLE_LOWER);
    if (client == nullptr) {
        KS_LOG(ZO_PRINTER_ERROR, "netPlugConstruct() failed\n");
        return static_cast<int>(setStatus(record, MTMPLUGDB_SESSION_ERROR));
    }
    // The callbacks are attached before the command starts, so an answer or a disconnect finds its
    // handler in place.
    netPlugAttachCallbacks(client, record, onAnswer, nullptr, queryDisconnected, nullptr, nullptr);
    PlugBuff buf{};
    // Neither the client plug nor the buffer has been handed to anyone yet, so both are given up
    // here if the request cannot be stored.
    if (!netPlugAllocBuff(&buf, kHeadroom, kBufferSize) || !netPlugAppendBuff(&buf, text, length)) {
        netPlugReleaseBuff(&buf);
        netPlugDisconnect(client, 0);
        return static_cast<int>(setStatus(record, MTMPLUGDB_SESSION_ERROR));
    }
    const uint32_t started =
        startCspCommand(csp, 0, CSP_BIND_PLAIN, client, route, SUITE_DDH_DIRECTIVE_MANAGER, &buf);
    // Released whether or not the command started; from here on only the plug matters.
    netPlugReleaseBuff(&buf);
    if (started == 0) {
        // Nothing took the pair: release it here, once, and leave nothing
        // pending for the plug to disconnect later.
        if (client->state != NETPLUG_STATE_FREED && client->peer != nullptr) {
            netPlugDisconnect(client, 0);
        }
        record->pendingRequest = nullptr;
        return static_cast<int>(setStatus(record, MTMPLUGDB_SESSION_ERROR));
    }
    // Marks the request as in flight; complete() resets it.
    record->pendingRequest = client;
    return MTMPLUGDB_PENDING;
}

// ---- the client file ----

std::string clientFilePath()
{
    if (clientFileOverride[0] != '\0') {
        return clientFileOverride;
    }
    char path[1024];
    snprintf(path, sizeof(path), "%s/%s", zoGetBaseDir(), "var/devSvr.cfg");
    return path;
}

// The file's lines; false when it cannot be opened (a symbolic link is
// refused: the file holds private keys).
bool readLines(const std::string &path, std::vector<std::string> &lines)
{
    // O_NOFOLLOW applies to the last part of the path; links among its directories are still
    // followed.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) {
        all.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    size_t start = 0;
    // Splits at newlines without keeping them. "a\n\nb" gives "a", an empty line and "b"; a
    // newline at the very end adds no extra line, and a last line without one is kept. Lines are
    // appended to whatever the vector already holds.
    while (start < all.size()) {
        size_t end = all.find('\n', start);
        if (end == std::string::npos) {
            end = all.size();
        }
        lines.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return true;
}

// The value of the first line whose name is exactly name.
bool lookup(const std::vector<std::string> &lines, const char *name, std::string &value)
{
    const size_t n = strlen(name);
    for (const std::string &line : lines) {
        // The name must be followed by a blank or the end of the line, so a search for "clientId"
        // passes over "clientIdOld 5". Lines starting with '#' are comments.
        if (line.empty() || line[0] == '#' || line.compare(0, n, name) != 0 ||
            (line.size() > n && line[n] != ' ' && line[n] != '\t')) {
            continue;
        }
        // A bare name has no value and does not end the search; a later line with the same name
        // can still supply one.
        if (line.size() == n) {
            continue;
        }
        size_t v = n;
        while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) {
            v++;
        }
        size_t e = v;
        // The value ends at the first blank or carriage return: "clientId  42\r" gives "42". A
        // name followed by nothing but blanks counts as found with an empty value, which the
        // password check in bvCryptoMTMDbClientGetData tells apart from an absent one.
        while (e < line.size() && line[e] != ' ' && line[e] != '\t' && line[e] != '\r') {
            e++;
        }
        value = line.substr(v, e - v);
        return true;
    }
    return false;
}

bool isKeyLine(const std::string &line, const char *name)
{
    // Unlike lookup, this also matches a bare name, so saveKeys drops valueless key lines too.
    const size_t n = strlen(name);
    return line.compare(0, n, name) == 0 &&
           (line.size() == n || line[n] == ' ' || line[n] == '\t');
}

// Replaces the two key lines (earlier values would win over appended ones)
// by writing a new file beside the old and renaming it over; 0600.
bool saveKeys(const std::string &path, const std::string &privHex, const std::string &pubHex)
{
    std::vector<std::string> lines;
    readLines(path, lines);
    std::string out;
    for (const std::string &line : lines) {
        // Lines other than the two keys, comments and blank lines among them, are carried over in
        // their order.
        if (!isKeyLine(line, "ourRsaPrivateKey") && !isKeyLine(line, "theirRsaPublicKey")) {
            out += line + "\n";
        }
    }
    out += "ourRsaPrivateKey " + privHex + "\n";
    out += "theirRsaPublicKey " + pubHex + "\n";
    // The new file sits in the same directory so that rename can replace the old one in a single
    // step; a reader sees either the old content or the new.
    const std::string temp = path + ".new";
    // A leftover from an interrupted save would make the O_EXCL open below fail.
    unlink(temp.c_str());
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    size_t done = 0;
    while (done < out.size()) {
        // write may take only part of the data; done moves on by what was taken and the loop sends
        // the rest. On an error the temporary file is removed and the old file stays as it was.
        const ssize_t n = write(fd, out.data() + done, out.size() - done);
        if (n <= 0) {
            close(fd);
            unlink(temp.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // fchmod sets the mode whatever the umask did to it at creation. fsync comes before the rename
    // so that the new name does not appear ahead of its content after a crash.
    const bool ok = fchmod(fd, 0600) == 0 && fsync(fd) == 0;
    close(fd);
    if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    return true;
}

// The lock every property-file writer of the process takes; without the
// property-file module (tests) there is none to take.
struct PropertyFileLock {
    // Remembers whether the lock was really taken, so the destructor does not unlock a mutex it
    // does not hold.
    bool held = zoPropertyFileRwMutexLock() == 0;
    ~PropertyFileLock()
    {
        if (held) {
            zoPropertyFileRwMutexUnlock();
        }
    }
};

void replicate()
{
    if (!isHaConfigured()) {
        return;
    }
    KS_LOG(ZO_PRINTER_NOTICE, "replicate config files\n");
    char script[1024];
    if (haScriptOverride[0] != '\0') {
        snprintf(script, sizeof(script), "%s", haScriptOverride);
    } else {
        snprintf(script, sizeof(script), "%s/%s/%s/%s", zoGetBaseDir(), "../HaSvr", "bin",
                 ".haDoDirect");
    }
    // Arrays and not literals, because the argv elements are pointers to non-const char.
    char arg1[] = "DevSvr";
    char arg2[] = "devSvr.cfg";
    char *const argv[] = {script, arg1, arg2, nullptr};
    // A failure is logged and goes no further: the keys are already saved on this host, and the
    // save keeps its status.
    if (zoSpawnv(script, argv) != 0) {
        KS_LOG(ZO_PRINTER_WARN, "  Problem with haDoDirect script failed\n");
    }
}

} // namespace

void kvxKeyStoreSetCsp(Csp *csp)
{
    keyStoreCsp = csp;
}

void kvxKeyStoreSetClientFile(const char *path)
{
    // A null path stores an empty string, which brings back the default file.
    snprintf(clientFileOverride, sizeof(clientFileOverride), "%s", path != nullptr ? path : "");
}

void kvxKeyStoreSetHaScript(const char *path)
{
    snprintf(haScriptOverride, sizeof(haScriptOverride), "%s", path != nullptr ? path : "");
}

int kvxKeyStoreVerifyRequest(const BvCryptoMTMPlugDbRecord *record, char *out, size_t size)
{
    char id[kClientIdHex + 1];
    if (bvBuf2HexStr(record->clientId, BV_CRYPTO_MTM_CLIENT_ID_SIZE, id, sizeof(id)) != 0) {
        KS_LOG(ZO_PRINTER_ERROR, "bvBuf2HexStr of deviceID failed\n");
        return -1;
    }
    const int n = snprintf(out, size,
                           "(deviceDirectiveManager\n      :command (verifyDeviceId)\n      "
                           ":request (selectRequest\n        :deviceId (%s)\n    )\n)\n",
                           id);
    // snprintf returns the length the full text would need, so n >= size means it was cut and is
    // refused. With size 100, a 99-character text gives 100, the NUL included; a 100-character
    // text gives -1. The NUL is counted so that it is sent along with the text.
    return n < 0 || static_cast<size_t>(n) >= size ? -1 : n + 1;
}

// Returns the length with its NUL, or a status code made negative, which
// kvxSvrCryptoMTMDbServerSaveClientData turns back. Two keys of the largest size take 2048 digits,
// well within the 8192-byte buffer that caller provides.
int kvxKeyStoreSaveRequest(const BvCryptoMTMPlugDbRecord *record, char *out, size_t size)
{
    std::string privHex;
    std::string pubHex;
    bool memFailed = false;
    if (!keyToHex(record->ourPrivateKey, bvRsaPrivateKeyGetToMem, privHex, memFailed)) {
        KS_LOG(ZO_PRINTER_ERROR, memFailed ? "bvRsaPrivateKeyGetToMem() failed\n"
                                           : "bvBuf2HexStr of ourPrivateKeyMem failed\n");
        return memFailed ? -MTMPLUGDB_BAD_PRIVATE_KEY : -MTMPLUGDB_UNDEFINED_ERROR;
    }
    if (!keyToHex(record->theirPublicKey, bvRsaPublicKeyGetToMem, pubHex, memFailed)) {
        KS_LOG(ZO_PRINTER_ERROR, memFailed ? "bvRsaPublicKeyGetToMem() failed\n"
                                           : "bvBuf2HexStr of theirPublicKeyMem failed\n");
        return memFailed ? -MTMPLUGDB_BAD_PUBLIC_KEY : -MTMPLUGDB_UNDEFINED_ERROR;
    }
    char id[kClientIdHex + 1];
    if (bvBuf2HexStr(record->clientId, BV_CRYPTO_MTM_CLIENT_ID_SIZE, id, sizeof(id)) != 0) {
        KS_LOG(ZO_PRINTER_ERROR, "bvBuf2HexStr of deviceID failed\n");
        return -MTMPLUGDB_UNDEFINED_ERROR;
    }
    const int n = snprintf(out, size,
                           "(deviceDirectiveManager\n  :command (saveDeviceConnInfo)\n  :request (\n"
                           "       :deviceKey (%s)\n       :ekoprvkey (%s)\n       :devpubkey (%s)\n"
                           "    )\n)\n",
                           id, privHex.c_str(), pubHex.c_str());
    return n < 0 || static_cast<size_t>(n) >= size ? -MTMPLUGDB_UNDEFINED_ERROR : n + 1;
}

// Works in two stages: first the envelope (status word, response, first entry), then the fields of
// that entry, read only if the first stage left the status at MTMPLUGDB_DONE. Needs no session,
// just the record and the bytes.
uint32_t kvxKeyStoreApplyVerifyAnswer(BvCryptoMTMPlugDbRecord *record, const uint8_t *bytes,
                                      size_t length)
{
    ZoSet *answer = parseAnswer(bytes, length);
    if (answer == nullptr) {
        return setStatus(record, MTMPLUGDB_UNDEFINED_ERROR);
    }
    uint32_t status = MTMPLUGDB_DONE;
    const char *word = zoSetGetName(answer, "status");
    ZoSet *response = zoSetGet(answer, "response");
    ZoSet *entry = nullptr;
    if (word == nullptr) {
        KS_LOG(ZO_PRINTER_ERROR, "status not found\n");
        status = MTMPLUGDB_UNDEFINED_ERROR;
    } else if (strcmp(word, "success") != 0) {
        // The text is copied into the record here because the parsed answer is destroyed before
        // the function returns.
        keepStatusText(record, word);
        KS_LOG(ZO_PRINTER_ERROR, "status is not success\n");
        status = MTMPLUGDB_BAD_CLIENT_ID;
    } else if (response == nullptr) {
        KS_LOG(ZO_PRINTER_ERROR, "response not found\n");
        status = MTMPLUGDB_UNKNOWN_DEVICE_ID;
    } else {
        ZoSetIter *iter = zoSetIterConstruct(response, nullptr);
        if (iter == nullptr) {
            KS_LOG(ZO_PRINTER_ERROR, "zoSetIterConstruct() failed\n");
            status = MTMPLUGDB_UNKNOWN_DEVICE_ID;
        } else {
            // Just the first entry of the response is used. An empty response leaves entry null,
            // which means the device is not known.
            if (zoSetIterNext(iter, nullptr, &entry) != 0 || entry == nullptr) {
                entry = nullptr;
            }
            zoSetIterDestruct(iter);
            if (entry == nullptr) {
                KS_LOG(ZO_PRINTER_WARN, "No record found in database for this incoming connection\n");
                status = MTMPLUGDB_UNKNOWN_DEVICE_ID;
            }
        }
    }
    if (status == MTMPLUGDB_DONE) {
        const char *domain = zoSetGetName(entry, "domainId");
        const char *device = zoSetGetName(entry, "deviceId");
        const char *priv = zoSetGetName(entry, "ekoprvkey");
        const char *pub = zoSetGetName(entry, "devpubkey");
        const char *otp = zoSetGetName(entry, "firstconnotp");
        // The fields are taken in order, and each is stored as soon as it is read. An answer with
        // a domainId but no deviceId therefore fails with the new domainId already in the record.
        if (domain == nullptr) {
            KS_LOG(ZO_PRINTER_ERROR, "No domainId found in database for this incoming connection\n");
            status = MTMPLUGDB_UNKNOWN_DEVICE_ID;
        } else if ((record->domainId = static_cast<uint32_t>(strtoul(domain, nullptr, 10))),
                   device == nullptr) {
            KS_LOG(ZO_PRINTER_ERROR, "No deviceId found in database for this incoming connection\n");
            status = MTMPLUGDB_DEVICE_NOT_FOUND;
        } else {
            record->deviceId = static_cast<uint32_t>(strtoul(device, nullptr, 10));
            // Both keys are needed for this branch; an entry with just one of them goes on to the
            // one-time password. A pair that is present but cannot be decoded is an error and does
            // not fall back to the password.
            if (priv != nullptr && pub != nullptr) {
                KeyMem privMem;
                KeyMem pubMem;
                BvRsaPrivateKey *ours = nullptr;
                BvRsaPublicKey *theirs = nullptr;
                if (!keyMemFromHex(priv, privMem)) {
                    KS_LOG(ZO_PRINTER_ERROR, "bvHexStr2Buf() of ekoprvkey failed\n");
                    status = MTMPLUGDB_BAD_PRIVATE_KEY;
                } else if (!keyMemFromHex(pub, pubMem)) {
                    KS_LOG(ZO_PRINTER_ERROR, "bvHexStr2Buf() of devpubkey failed\n");
                    status = MTMPLUGDB_BAD_PUBLIC_KEY;
                } else if ((ours = bvRsaPrivateKeyConstructFromMem(privMem.bytes,
                                                                   privMem.length)) == nullptr) {
                    KS_LOG(ZO_PRINTER_ERROR, "bvRsaPrivateKeyConstructFromMem() failed\n");
                    status = MTMPLUGDB_BAD_PRIVATE_KEY;
                } else if ((theirs = bvRsaPublicKeyConstructFromMem(pubMem.bytes, pubMem.length)) ==
                           nullptr) {
                    KS_LOG(ZO_PRINTER_ERROR, "bvRsaPublicKeyConstructFromMem() failed\n");
                    // The private key was built but has no partner and is not in the record yet,
                    // so it is released here.
                    bvRsaPrivateKeyDestruct(ours);
                    status = MTMPLUGDB_BAD_PUBLIC_KEY;
                } else {
                    // The old pair is given up only after both new keys exist, so an answer with a
                    // bad key leaves the record's earlier keys in place.
                    if (record->ourPrivateKey != nullptr) {
                        bvRsaPrivateKeyDestruct(record->ourPrivateKey);
                    }
                    if (record->theirPublicKey != nullptr) {
                        bvRsaPublicKeyDestruct(record->theirPublicKey);
                    }
                    record->ourPrivateKey = ours;
                    record->theirPublicKey = theirs;
                    record->isFirstConn = 0;
                }
            } else if (otp == nullptr || otp[0] == '\0') {
                KS_LOG(ZO_PRINTER_ERROR, "firstconnotp not found\n");
                status = MTMPLUGDB_BAD_OTP;
            } else if (!otpFromText(otp, record->otpKey)) {
                KS_LOG(ZO_PRINTER_ERROR, "bvKeyExpand of otp failed\n");
                status = MTMPLUGDB_BAD_OTP;
            } else {
                // Tells the link to authenticate with otpKey. The flag is written only on the two
                // successful paths; after an error it keeps its earlier value.
                record->isFirstConn = 1;
            }
        }
    }
    // Comes after the last use of word and entry, which were read out of this set.
    zoSetDestruct(answer);
    return setStatus(record, status);
}

uint32_t kvxKeyStoreApplySaveAnswer(BvCryptoMTMPlugDbRecord *record, const uint8_t *bytes,
                                    size_t length)
{
    ZoSet *answer = parseAnswer(bytes, length);
    if (answer == nullptr) {
        return setStatus(record, MTMPLUGDB_UNDEFINED_ERROR);
    }
    uint32_t status = MTMPLUGDB_DONE;
    const char *word = zoSetGetName(answer, "status");
    if (word == nullptr) {
        KS_LOG(ZO_PRINTER_ERROR, "status not found\n");
        status = MTMPLUGDB_UNDEFINED_ERROR;
    } else if (strcmp(word, "success") != 0) {
        // A refusal keeps the peer's own word in statusText and gets a status of its own, apart
        // from an answer that could not be understood.
        keepStatusText(record, word);
        status = MTMPLUGDB_SAVE_REFUSED;
    }
    zoSetDestruct(answer);
    return setStatus(record, status);
}

// MTMPLUGDB_PENDING means the outcome arrives later through the record's completion; any other
// value is an immediate failure. A null record returns an error with nothing stored and nothing
// called.
int kvxSvrCryptoMTMDbServerGetClientData(BvCryptoMTMPlugDbRecord *record)
{
    if (record == nullptr) {
        return MTMPLUGDB_UNDEFINED_ERROR;
    }
    char text[kRequestMax];
    const int n = kvxKeyStoreVerifyRequest(record, text, sizeof(text));
    if (n < 0) {
        return static_cast<int>(setStatus(record, MTMPLUGDB_UNDEFINED_ERROR));
    }
    return sendRequest(record, text, static_cast<size_t>(n), verifyAnswer);
}

int kvxSvrCryptoMTMDbServerSaveClientData(BvCryptoMTMPlugDbRecord *record)
{
    if (record == nullptr) {
        return MTMPLUGDB_UNDEFINED_ERROR;
    }
    char text[kRequestMax];
    const int n = kvxKeyStoreSaveRequest(record, text, sizeof(text));
    if (n < 0) {
        // Undoes the sign that kvxKeyStoreSaveRequest put on the status code, so the record gets
        // the plain value.
        return static_cast<int>(setStatus(record, static_cast<uint32_t>(-n)));
    }
    return sendRequest(record, text, static_cast<size_t>(n), saveAnswer);
}

int bvCryptoMTMDbClientGetData(BvCryptoMTMPlugDbRecord *record)
{
    if (record == nullptr) {
        return MTMPLUGDB_UNDEFINED_ERROR;
    }
    uint32_t status = MTMPLUGDB_DONE;
    bool keys = false;
    std::vector<std::string> lines;
    std::string value;
    const std::string path = clientFilePath();
    {
        // The lock covers just the read; the parsing below works on the copied lines.
        PropertyFileLock lock;
        readLines(path, lines);
    }
    if (!lookup(lines, "clientId", value)) {
        KS_LOG(ZO_PRINTER_ERROR, "zoCfgFileGetVal('%s') failed\n", "clientId");
        status = MTMPLUGDB_BAD_CLIENT_ID;
    } else {
        // The decimal id is stored in network byte order: "258" becomes the bytes 00 00 01 02 at
        // the start of clientId.
        const uint32_t id = htonl(static_cast<uint32_t>(strtoul(value.c_str(), nullptr, 10)));
        memcpy(record->clientId, &id, 4);
        std::string priv;
        std::string pub;
        KeyMem mem;
        BvRsaPrivateKey *ours = nullptr;
        BvRsaPublicKey *theirs = nullptr;
        // The chain has three outcomes. An absent key leaves the status at MTMPLUGDB_DONE and
        // leads to the password below; a key that is present but unusable sets an error and skips
        // the password; two good keys set keys. The same mem serves both keys in turn, as the
        // private key has been built before the public one is decoded.
        if (!lookup(lines, "ourRsaPrivateKey", priv)) {
            KS_LOG(ZO_PRINTER_DEBUG, "OK, Our Private Key was not found, use o.t.p..\n");
        } else if (!keyMemFromHex(priv.c_str(), mem)) {
            // The private key's text stays out of the log.
            KS_LOG(ZO_PRINTER_ERROR, "bvHexStr2Buf('%s') failed\n", "ourRsaPrivateKey");
            status = MTMPLUGDB_BAD_PRIVATE_KEY;
        } else if ((ours = bvRsaPrivateKeyConstructFromMem(mem.bytes, mem.length)) == nullptr) {
            KS_LOG(ZO_PRINTER_ERROR, "bvRsaPrivateKeyConstructFromMem('%s') failed\n",
                   "ourRsaPrivateKey");
            status = MTMPLUGDB_BAD_PRIVATE_KEY;
        } else if (!lookup(lines, "theirRsaPublicKey", pub)) {
            KS_LOG(ZO_PRINTER_DEBUG, "Our Private Key was not found\n");
        } else if (!keyMemFromHex(pub.c_str(), mem)) {
            KS_LOG(ZO_PRINTER_ERROR, "bvHexStr2Buf('%s') failed\n", pub.c_str());
            status = MTMPLUGDB_BAD_PUBLIC_KEY;
        } else if ((theirs = bvRsaPublicKeyConstructFromMem(mem.bytes, mem.length)) == nullptr) {
            KS_LOG(ZO_PRINTER_ERROR, "bvRsaPublicKeyConstructFromMem('%s') failed\n", pub.c_str());
            status = MTMPLUGDB_BAD_PUBLIC_KEY;
        } else {
            record->ourPrivateKey = ours;
            record->theirPublicKey = theirs;
            keys = true;
        }
        // Only a whole pair is used: without it the link authenticates with
        // the one-time password.
        if (!keys && ours != nullptr) {
            bvRsaPrivateKeyDestruct(ours);
        }
        // Stored keys authenticate on their own; the password is only
        // needed until the first exchange has completed.
        if (status == MTMPLUGDB_DONE && !keys) {
            std::string otp;
            if (!lookup(lines, "clientOneTimePassword", otp)) {
                KS_LOG(ZO_PRINTER_ERROR, "zoCfgFileGetVal('%s') failed\n", "clientOneTimePassword");
                status = MTMPLUGDB_BAD_OTP;
            } else if (otp.empty()) {
                KS_LOG(ZO_PRINTER_ERROR, "OTP is requird when key exchange in not complete yet!\n");
                status = MTMPLUGDB_BAD_OTP;
            } else if (!otpFromText(otp.c_str(), record->otpKey)) {
                KS_LOG(ZO_PRINTER_ERROR, "bvKeyExpand of OTP failed\n");
                status = MTMPLUGDB_BAD_OTP;
            }
        }
    }
    // Also 1 when loading failed, so the flag means something only together with a status of
    // MTMPLUGDB_DONE.
    record->isFirstConn = keys ? 0 : 1;
    setStatus(record, status);
    // Runs before this function returns, for errors as well. The return value comes from the local
    // status, so the record is not read after the callback.
    if (record->completion != nullptr) {
        record->completion(record);
    }
    return static_cast<int>(status);
}

int bvCryptoMTMDbClientSaveData(BvCryptoMTMPlugDbRecord *record)
{
    if (record == nullptr) {
        return MTMPLUGDB_UNDEFINED_ERROR;
    }
    uint32_t status = MTMPLUGDB_DONE;
    std::string privHex;
    std::string pubHex;
    bool memFailed = false;
    // Both keys are turned into text before the file is touched, so a key that cannot be written
    // out leaves the stored pair unchanged.
    if (!keyToHex(record->ourPrivateKey, bvRsaPrivateKeyGetToMem, privHex, memFailed)) {
        KS_LOG(ZO_PRINTER_ERROR, memFailed ? "bvRsaPrivateKeyGetToMem() failed\n"
                                           : "bvBuf2HexStr() failed\n");
        status = MTMPLUGDB_BAD_PRIVATE_KEY;
    } else if (!keyToHex(record->theirPublicKey, bvRsaPublicKeyGetToMem, pubHex, memFailed)) {
        KS_LOG(ZO_PRINTER_ERROR, memFailed ? "bvRsaPublicKeyGetToMem() failed\n"
                                           : "bvBuf2HexStr() failed\n");
        status = MTMPLUGDB_BAD_PUBLIC_KEY;
    } else {
        bool saved = false;
        {
            // The inner scope ends the lock before replicate() runs, so the script is started
            // without it held.
            PropertyFileLock lock;
            saved = saveKeys(clientFilePath(), privHex, pubHex);
        }
        if (!saved) {
            KS_LOG(ZO_PRINTER_ERROR, "zoCfgFileSetVal('%s') failed\n", "ourRsaPrivateKey");
            status = MTMPLUGDB_BAD_PRIVATE_KEY;
        } else {
            KS_LOG(ZO_PRINTER_DEBUG, "Saved our private key\n");
            KS_LOG(ZO_PRINTER_DEBUG, "Saved their public key.\n");
            replicate();
        }
    }
    setStatus(record, status);
    if (record->completion != nullptr) {
        record->completion(record);
    }
    return static_cast<int>(status);
}
