// The key exchange of the encrypting link plug. Each side holds a 1024-bit
// RSA key pair and the other side's public key. A device without stored keys
// first sends its public key authenticated with HMAC-SHA1 under its
// one-time-password key and gets the server's new public key back; the key
// store keeps both. Then the client sends its key block (proposed AES key
// length, 48 random bytes) encrypted to the server and signed, and the
// server answers with its own (negotiated length, 48 random bytes). M, the
// XOR of the two randoms, gives the HMAC key and both IVs (bytes 0..15) and
// the AES key (bytes 16..).
//
// Messages, big-endian, one transport message each; bytes without a field
// are zero and a receiver ignores bytes after the layout:
//   EX_ASYM_KEY_MSG      558: type 1, id[21] @2, K @24, key @26, HMAC(24..537) @538
//   EX_ASYM_KEY_ACK_MSG  538: type 2, result @2, K @4, key @6, HMAC(4..517) @518
//   EX_SYM_KEY_MSG      1052: type 3, id[21] @2, C @24, ciphertext @26, S @538, signature @540
//   EX_SYM_KEY_ACK_MSG  1032: type 4, subtype @2, C @4, ciphertext @6, S @518, signature @520
// Key and ciphertext fields are 512 bytes, of which K or C are used.
#pragma once

#include <cstdint>

#include "net/crypto/crypto_plug.h"

enum BvCryptoMTMMsgType : uint16_t {
    EX_ASYM_KEY_MSG = 1,
    EX_ASYM_KEY_ACK_MSG = 2,
    EX_SYM_KEY_MSG = 3,
    EX_SYM_KEY_ACK_MSG = 4,
    EX_DATA_MSG = 5,
};

enum : uint16_t {
    EVERYTHING_OK = 1,
    EX_RESULT_NOT_AUTHENTICATED = 3,  // the client failed the one-time-password check
};

enum : uint32_t {
    EX_FIELD_SIZE = 512,
    EX_KEY_BLOCK_SIZE = 52,  // u32 key length, 48 random bytes
    EX_FIRST_MSG_MIN = 24,   // a first message must reach the end of the client id

    EX_ASYM_KEY_MSG_SIZE = 558,
    EX_ASYM_ID = 2,
    EX_ASYM_KEY_LEN = 24,
    EX_ASYM_KEY = 26,
    EX_ASYM_MAC = 538,

    EX_ASYM_ACK_SIZE = 538,
    EX_ASYM_ACK_RESULT = 2,
    EX_ASYM_ACK_KEY_LEN = 4,
    EX_ASYM_ACK_KEY = 6,
    EX_ASYM_ACK_MAC = 518,

    EX_SYM_KEY_MSG_SIZE = 1052,
    EX_SYM_ID = 2,
    EX_SYM_CT_LEN = 24,
    EX_SYM_CT = 26,
    EX_SYM_SIG_LEN = 538,
    EX_SYM_SIG = 540,

    EX_SYM_ACK_SIZE = 1032,
    EX_SYM_ACK_SUBTYPE = 2,
    EX_SYM_ACK_CT_LEN = 4,
    EX_SYM_ACK_CT = 6,
    EX_SYM_ACK_SIG_LEN = 518,
    EX_SYM_ACK_SIG = 520,

    EX_DATA_HEADER_SIZE = 8,
    EX_DATA_TRAILER_SIZE = 20,
    EX_DATA_MIN_SIZE = EX_DATA_HEADER_SIZE + EX_DATA_TRAILER_SIZE,
};

enum : uint32_t { BV_CRYPTO_MTM_RSA_BITS = 1024 };

// 1 when the key length (bits) is one the link may use: 0, 128, 192, 256.
int bvCryptoMTMPlugValidKeyLength(uint32_t keyLength);
// Compares two MACs in time independent of their contents; 1 when equal.
int bvCryptoMTMPlugMacEqual(const uint8_t *a, const uint8_t *b, uint32_t length);

// The steps. Each returns the send result of its last send (0 or 2), or -1
// with *cause set; a step that forgets an endpoint (its pair gone) clears
// it in the plug. A step may find the plug torn down (dying) after any call
// out of it and then returns -1.

// Server: the first message in state 2 (the key-store lookup).
int bvCryptoMTMPlugServerRecvFirst(BvCryptoMTMPlug *plug, PlugBuff *buf, uint8_t *cause);
int bvCryptoMTMPlugServerRecv_S0(BvCryptoMTMPlug *plug, PlugBuff *buf, uint8_t *cause);
int bvCryptoMTMPlugServerRecv_S1(BvCryptoMTMPlug *plug, PlugBuff *buf, uint8_t *cause);
// The peer's first data frame, checked and opened in buf, before it goes
// up: keys that wait for it are saved first.
// 1: pass the frame up; NETPLUG_SEND_QUEUED:
// the frame is held until the key store has saved the keys (the transport
// stops reading meanwhile); NETPLUG_SEND_OK: the store answered within its
// call and the frame has gone up already; -1 with *cause set.
int bvCryptoMTMPlugServerFirstFrame(BvCryptoMTMPlug *plug, PlugBuff *buf, uint8_t *cause);
// The completions an asynchronous key store calls.
void bvCryptoMTMPlugDataGetCB(BvCryptoMTMPlugDbRecord *record);
void bvCryptoMTMPlugDataSaveCB(BvCryptoMTMPlugDbRecord *record);

// Client: at the transport's connect completion. 0, or 4 after a teardown.
int bvCryptoMTMPlugClientStart(BvCryptoMTMPlug *plug);
int bvCryptoMTMPlugClientSend_S0(BvCryptoMTMPlug *plug, uint8_t *cause);
int bvCryptoMTMPlugClientSend_S1(BvCryptoMTMPlug *plug, uint8_t *cause);
int bvCryptoMTMPlugClientAck_S0(BvCryptoMTMPlug *plug, PlugBuff *buf, uint8_t *cause);
int bvCryptoMTMPlugClientAck_S1(BvCryptoMTMPlug *plug, PlugBuff *buf, uint8_t *cause);
