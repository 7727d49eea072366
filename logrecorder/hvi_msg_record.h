// Recording of parsed syslog messages: every complete line of a
// schema-managed device becomes one binary log record (message id and
// structured-data parameters converted through the family's mapping, the
// rest kept in the misc string), is policy-repaired and appended to the
// recorder's open day. Runs on the recorder's reader thread only.
#pragma once

#include <cstdint>

#include "logrecorder/hvi_syslog_msg.h"
#include "logrecorder/sys_log_to_bv_log_converter.h"

enum : uint32_t {
    // Misc texts longer than this are not kept.
    HVI_MAX_MISC_LEN = 65020,
    // An SD-ID is read into an area of this size; a longer one is malformed.
    HVI_SD_ID_AREA = 256,
    // A parameter name this long or longer is malformed.
    HVI_MAX_PARAM_NAME_LEN = 2048,
};

// Walks RFC 5424 structured data of length bytes (the NUL counted) and
// applies every parameter to rec; values are laid out in valueBuf
// (valueSize bytes). *policyName points into valueBuf when a mapped
// "policy-name" parameter was seen. ZO_SUCCESS or ZO_FAILURE (malformed).
int convertAndlogStructuredData(const char *data, uint32_t length, char *valueBuf,
                                uint32_t valueSize, HviSyslogRecord *rec, uint32_t family,
                                const char **policyName);
// Copies one quoted value from *cursor into out (outSize bytes, always
// terminated; an overlong value is cut) and moves the cursor behind it.
// *written receives the bytes used in out (with the NUL).
int extractParamValue(const char **cursor, char *out, uint32_t outSize, uint32_t *written);
// Appends text to the misc buffer of rec, cut to what fits.
void hviMiscAppend(HviSyslogRecord *rec, const char *text);
