// Base64 (standard alphabet, "=" padding) with optional line breaks.
//
// Traces go to the algs module's level word.
#pragma once

#include <cstddef>

enum ZoBase64Status {
    ZO_BASE64_NO_ERRORS = 0,
    ZO_BASE64_BUF_TOO_SMALL = 1,
    ZO_BASE64_BAD_ENCODING = 2,
};

// Encodes length bytes of data into out (outSize bytes), NUL-terminated.
// lineLength is -1 for one unbroken line, or the characters per line: a
// newline follows every full line, and only a multiple of 4 ever ends one
// (0 and values below -1 are taken as -1). *outLength (if not null) gets the
// characters written, newlines counted, NUL not. Returns 0, or
// ZO_BASE64_BUF_TOO_SMALL with nothing written.
int zoBase64Encode(const void *data, size_t length, int lineLength, char *out, size_t outSize,
                   size_t *outLength);

// Decodes length characters of text into out. Leading white space and white
// space between 4-character groups is skipped; up to two "=" are accepted at
// the very end. No terminator is added. *outLength (if not null) gets the
// bytes written, on success only. Returns 0, ZO_BASE64_BAD_ENCODING for text
// that is not base64, or ZO_BASE64_BUF_TOO_SMALL when the bytes would not fit
// in outCapacity (3 bytes for every 4 characters always fit). On failure the
// bytes already written stay.
int zoBase64Decode(const char *text, size_t length, void *out, size_t outCapacity,
                   size_t *outLength);

// Text of a status code; "ZO_BASE64_UNKNOWN_STATUS" for any other value.
const char *zoBase64StatusToStr(int status);
