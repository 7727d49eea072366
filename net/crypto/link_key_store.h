// The key store of the encrypting link plug. For every connection the plug
// hands a record to four functions (client get, client save, server get,
// server save); the record carries the device's identity, the one-time-
// password key, the RSA keys and a result status. The plug comes with a
// default store in configuration files ("server.cfg", "client%d.cfg" in the
// working directory); the server core replaces it for device connections.
//
// Contract: a get fills the first-connection flag and either the one-time-
// password key (flag 1) or both keys (flag 0); a save stores this side's new
// private key and the peer's public key. A store answers at once (its result
// is the status) or later: it then returns 0 or 1, keeps its request
// endpoint in pendingRequest, and on the I/O thread sets the status, clears
// pendingRequest and calls the completion function exactly once. A store
// whose request endpoint is disconnected by the plug must forget the record.
//
// The plug owns both key objects: a store constructs them into the record
// and never frees them.
#pragma once

#include <cstddef>
#include <cstdint>

struct BvRsaPrivateKey;
struct BvRsaPublicKey;
struct NetPlug;
struct BvCryptoMTMPlug;

// Result codes of the store functions and the record's status; the module
// above the plug reports a non-zero status as the reason a device is denied.
enum BvCryptoMTMPlugDbStatus : uint32_t {
    MTMPLUGDB_DONE = 0,
    MTMPLUGDB_PENDING = 1,               // request sent, the completion follows
    MTMPLUGDB_SAVE_REFUSED = 2,          // the remote store refused a save
    MTMPLUGDB_BAD_CLIENT_ID = 3,         // client id missing or unusable, or lookup refused
    MTMPLUGDB_BAD_OTP = 4,               // one-time password missing or unusable
    MTMPLUGDB_BAD_PRIVATE_KEY = 5,       // our private key missing or unreadable
    MTMPLUGDB_BAD_PUBLIC_KEY = 6,        // their public key missing or unreadable
    MTMPLUGDB_UNKNOWN_DEVICE_ID = 7,
    MTMPLUGDB_DEVICE_NOT_FOUND = 8,
    MTMPLUGDB_STATE_UPDATE_FAILED = 9,
    MTMPLUGDB_UNEXPECTED_DISCONNECT = 10,
    MTMPLUGDB_SESSION_ERROR = 11,
    MTMPLUGDB_UNDEFINED_ERROR = 12,
    MTMPLUGDB_OTP_MISMATCH = 13,
    MTMPLUGDB_ID_MISMATCH = 14,
    MTMPLUGDB_KEY_EXCHANGE_FAILED = 15,
    MTMPLUGDB_ENCRYPTION_FAILED = 16,
    MTMPLUGDB_BAD_VERSION = 17,
};

enum : uint32_t {
    BV_CRYPTO_MTM_CLIENT_ID_SIZE = 21,
    BV_CRYPTO_MTM_OTP_KEY_SIZE = 20,
    BV_CRYPTO_MTM_STATUS_TEXT_SIZE = 1024,
    // A key length that overrides nothing.
    BV_CRYPTO_MTM_KEYLEN_UNSET = 0xFFFF,
};

struct BvCryptoMTMPlugDbRecord;

using BvCryptoMTMPlugDbFn = int (*)(BvCryptoMTMPlugDbRecord *record);
using BvCryptoMTMPlugDbDoneFn = void (*)(BvCryptoMTMPlugDbRecord *record);

struct BvCryptoMTMPlugDbRecord {
    uint8_t clientId[BV_CRYPTO_MTM_CLIENT_ID_SIZE];  // the device's unique id
    uint32_t isFirstConn;  // 1: no stored keys, the one-time password authenticates
    uint8_t otpKey[BV_CRYPTO_MTM_OTP_KEY_SIZE];
    BvRsaPrivateKey *ourPrivateKey;
    BvRsaPublicKey *theirPublicKey;
    // A client get finds the plug's key length here; a server store may set
    // 0, 128, 192 or 256 to override the plug's.
    uint32_t keyLength;
    BvCryptoMTMPlug *plug;                // set while the plug waits for a completion
    BvCryptoMTMPlugDbDoneFn completion;   // NULL when the answer is expected at once
    uint32_t status;
    char statusText[BV_CRYPTO_MTM_STATUS_TEXT_SIZE];
    uint32_t domainId;
    uint32_t deviceId;  // also the number in the client file's name
    NetPlug *pendingRequest;  // the store's request endpoint while an answer is outstanding
};

// The files of the default store and the keys in them. The administrator
// writes "clientId" (42 hexadecimal digits) and "clientOneTimePassword"; the
// store appends the two key lines after a first connection.
inline constexpr const char *BV_CRYPTO_MTM_SERVER_FILE = "server.cfg";
inline constexpr const char *BV_CRYPTO_MTM_CLIENT_FILE = "client%d.cfg";
inline constexpr const char *BV_CRYPTO_MTM_KEY_CLIENT_ID = "clientId";
inline constexpr const char *BV_CRYPTO_MTM_KEY_PRIVATE = "ourRsaPrivateKey";
inline constexpr const char *BV_CRYPTO_MTM_KEY_PUBLIC = "theirRsaPublicKey";
inline constexpr const char *BV_CRYPTO_MTM_KEY_OTP = "clientOneTimePassword";

// The largest key memory form a file holds (as 1,024 hexadecimal digits).
enum : uint32_t { BV_CRYPTO_MTM_KEY_MEM_MAX = 512 };

// Reads the file into the record (status first set to 0) and returns the
// status; calls the completion when one is set.
int bvCryptoMTMPlugDbGetDataDefault(BvCryptoMTMPlugDbRecord *record, const char *path);
// Appends our private key and their public key to an existing file,
// narrowing it to mode 0600 first; returns the status, calls the completion
// when one is set.
int bvCryptoMTMPlugDbSaveDataDefault(BvCryptoMTMPlugDbRecord *record, const char *path);

// The default store's four functions. The plug recognises the two server
// functions by their address and calls them without a completion.
int bvCryptoMTMPlugDbClientGetDefault(BvCryptoMTMPlugDbRecord *record);
int bvCryptoMTMPlugDbClientSaveDefault(BvCryptoMTMPlugDbRecord *record);
// As the client get, and the id the peer sent (in the record on entry) must
// be the file's "clientId", else MTMPLUGDB_ID_MISMATCH.
int bvCryptoMTMPlugDbServerGetDefault(BvCryptoMTMPlugDbRecord *record);
int bvCryptoMTMPlugDbServerSaveDefault(BvCryptoMTMPlugDbRecord *record);

// The client file of a device number: "client%d.cfg".
int bvCryptoMTMPlugDbClientPath(uint32_t deviceId, char *path, size_t size);
