// Text dump of a decoded log record for the trace log.
#pragma once

#include "logdb/bv_log.h"

enum : unsigned {
    BV_LOG_TO_STR_SIZE = 5120,
    BV_LOG_TO_STR_LINE_SIZE = 512,
};

// Labelled lines, one per field, in a buffer of the calling thread that the
// thread's next call overwrites. A text that does not fit is cut at
// BV_LOG_TO_STR_SIZE - 1 characters with one console line saying so.
const char *bvLogToStr(const BvLog *log);

// The 24-character UTC date of a time in the C library's ctime form
// ("Thu Jan  1 00:00:00 1970") into buf, which holds at least 32 bytes.
void bvLogTimeText(uint32_t t, char *buf, unsigned size);

enum { BV_LOG_IPV6_TEXT_LEN = 48 };
// The address as eight hexadecimal groups, the most significant first, as
// dumps print it and queries compare it.
const char *bvLogIPv6ToText(const BvLogIPv6 *a, char *buf, size_t size);
