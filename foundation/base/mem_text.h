// Text form of binary data: an at sign followed by the standard base64 form
// of the bytes (no line breaks), 4 * ceil(n / 3) + 1 characters for n bytes.
#pragma once

#include <cstddef>
#include <cstdint>

// Allocates (bvCalloc) and writes the text; the caller frees it with bvFree.
// 0 or -1.
int bvEncodeMemToStr(const void *data, char **text, size_t length);
// Allocates (bvCalloc) and decodes the bytes; the caller frees them. The
// first character is taken to be the at sign and not checked. 0 or -1.
int bvDecodeStrToMem(const char *text, uint8_t **data, size_t *length);
