// The cipher and MAC of an encrypting link's data frame in one pass over its
// payload. The frame carries P payload bytes (a multiple of 16) behind a
// 4-byte length field; the MAC is HMAC-SHA1 over the length field and the
// payload as sent, so the sender encrypts and then hashes, the receiver
// hashes and then decrypts. Done 64 bytes at a time, each chunk is hashed
// while it is still in the cache (in registers, on the CPU's AES and SHA
// instructions) instead of in a second pass, and the bytes are exactly
// those of a cipher call over the whole payload followed by a MAC call over
// the whole range.
#pragma once

#include <cstdint>

#include "net/crypto/bv_aes.h"
#include "net/crypto/bv_hmac.h"

enum {
    BV_LINK_FRAME_OK = 0,
    BV_LINK_FRAME_AES_FAILED = -1,  // the AES layer refused the context
    BV_LINK_FRAME_MAC_FAILED = -2,  // no keyed MAC context
};

// Encrypts the padded bytes at payload in place with enc (chain flag 1: the
// context's chain carries on into the next frame), then writes the 20-byte
// MAC of payload - 4 up to payload + padded to mac, from keyed (a context
// keyed once, copied, never changed). A null enc leaves the payload in the
// clear and only takes the MAC. A null keyed still encrypts (an AES refusal
// is told first), then fails.
int bvLinkFrameSeal(BvAesKeyCtx *enc, const HmacShaCtx *keyed, uint8_t *payload, uint32_t padded,
                    uint8_t *mac);
// Writes the MAC of payload - 4 up to payload + padded as received to mac,
// then decrypts the payload in place with dec (chain flag 1). The caller
// compares the MAC and drops the frame on a difference. A null dec only
// takes the MAC. A null keyed fails before anything is done.
int bvLinkFrameOpen(BvAesKeyCtx *dec, const HmacShaCtx *keyed, uint8_t *payload, uint32_t padded,
                    uint8_t *mac);
