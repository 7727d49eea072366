/*
 * Turns one parsed syslog message into a log record and buffers it for the recorder's current day.
 * recordHviMsg builds the record on the stack, converts the message id and then the structured
 * data into it, sets the device's own fields, and unlinks unused parts before the append. Values
 * are unescaped into one heap buffer, and text without a field of its own gathers in a second. The
 * record points into both, so they are freed only after the append.
 */
#include "logrecorder/hvi_msg_record.h"

#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/base/zo_types.h"
#include "logdb/bv_log_db_append.h"
#include "logdb/bv_log_to_str.h"
#include "logrecorder/log_recorder_handler.h"
#include "logrecorder/policy_repo.h"

#define LR_TRACE(level, ...) ZO_TRACE(logRecorderLinkSupport_level, level, __VA_ARGS__)

namespace {

// The value scan of extractParamValue, bounded by end.
int extractValue(const char **cursor, const char *end, char *out, uint32_t outSize, uint32_t *written)
{
    *written = 0;
    if (cursor == nullptr || *cursor == nullptr || out == nullptr || outSize == 0) {
        LR_TRACE(ZO_PRINTER_DEBUG, "extractParamValue: (p2parse = NULL), return ZO_FAILURE\n");
        return ZO_FAILURE;
    }
    const char *p = *cursor;
    // Up to the opening quote; an escaped quote does not open the value.
    while (p < end && *p != '"') {
        // An escaped quote is stepped over as a pair, provided its second character lies before
        // end.
        p += (*p == '\\' && p + 1 < end && p[1] == '"') ? 2 : 1;
    }
    if (p >= end) {
        // With no opening quote the value is empty, yet its terminator still counts as one byte
        // written.
        out[0] = '\0';
        *written = 1;
        *cursor = end;
        return ZO_FAILURE;
    }
    p++;
    uint32_t n = 0;
    while (p < end && *p != '"') {
        char c = *p;
        // Only an escaped quote, backslash or closing bracket loses its backslash; before other
        // characters the backslash is kept as data.
        if (c == '\\' && p + 1 < end && (p[1] == '"' || p[1] == '\\' || p[1] == ']')) {
            c = p[1];
            p += 2;
        } else {
            p++;
        }
        // A value too long for out is cut, but the scan runs on to the closing quote so the cursor
        // still ends up behind the whole value.
        if (n + 1 < outSize) {
            out[n++] = c;
        }
    }
    out[n] = '\0';
    *written = n + 1;
    // Without a closing quote the call fails, but the text read so far stays in out, terminated
    // and counted.
    if (p >= end) {
        *cursor = end;
        return ZO_FAILURE;
    }
    // Leaves the cursor on the next name or on the closing bracket.
    while (p < end && (*p == '"' || *p == ' ')) {
        p++;
    }
    *cursor = p;
    return ZO_SUCCESS;
}

// An SD-ID: up to a space, a closing bracket or the end; one space after it
// is skipped. False when it does not fit its area.
bool readSdId(const char **cursor, const char *end, char *out)
{
    const char *p = *cursor;
    size_t n = 0;
    while (p < end && *p != ' ' && *p != ']') {
        // The area includes the terminator, so an id may have at most HVI_SD_ID_AREA - 1
        // characters.
        if (n + 1 >= HVI_SD_ID_AREA) {
            return false;
        }
        out[n++] = *p++;
    }
    out[n] = '\0';
    if (p < end && *p == ' ') {
        p++;
    }
    *cursor = p;
    return true;
}

// Also called when an allocation failed, so either pointer may be null.
void freeBuffers(char *valueBuf, char *miscBuf)
{
    bvFree(valueBuf);
    bvFree(miscBuf);
}

} // namespace

// Adds as much of text as fits and keeps the terminator: with a 10-byte buffer holding 6
// characters, 3 more go in and the rest is cut. rec->log must be set, since its miscStr is pointed
// at the buffer.
void hviMiscAppend(HviSyslogRecord *rec, const char *text)
{
    if (rec == nullptr || rec->miscBuf == nullptr || rec->miscBufSize == 0 || text == nullptr) {
        return;
    }
    const size_t have = strnlen(rec->miscBuf, rec->miscBufSize - 1);
    const size_t room = rec->miscBufSize - 1 - have;
    const size_t add = strnlen(text, room);
    memcpy(rec->miscBuf + have, text, add);
    rec->miscBuf[have + add] = '\0';
    rec->log->miscStr = rec->miscBuf;
}

// For terminated strings: the end is found with strlen. A null cursor gives a null end, which the
// scan refuses, and written may be null.
int extractParamValue(const char **cursor, char *out, uint32_t outSize, uint32_t *written)
{
    uint32_t dummy = 0;
    const char *end = (cursor != nullptr && *cursor != nullptr) ? *cursor + strlen(*cursor) : nullptr;
    return extractValue(cursor, end, out, outSize, written != nullptr ? written : &dummy);
}

// Walks elements of the form [id name="value" ...]. The values lie one behind another in valueBuf,
// each with its terminator: "xy" takes bytes 0 to 2 and the next value starts at 3. *policyName
// points into that buffer, so it is good only as long as the buffer is. Fields converted before a
// failure stay in the record.
int convertAndlogStructuredData(const char *data, uint32_t length, char *valueBuf,
                                uint32_t valueSize, HviSyslogRecord *rec, uint32_t family,
                                const char **policyName)
{
    if (data == nullptr || rec == nullptr || rec->log == nullptr || valueBuf == nullptr ||
        valueSize == 0) {
        return ZO_FAILURE;
    }
    const char *p = data;
    // length is only an upper bound; an earlier terminator ends the data.
    const char *const end = data + strnlen(data, length);
    // A lone dash stands for no structured data and counts as success.
    if (length <= 1 || end == data || (end - data == 1 && data[0] == '-')) {
        return ZO_SUCCESS;
    }
    if (data[0] != '[' || (end - data >= 2 && data[1] == ' ')) {
        LR_TRACE(ZO_PRINTER_ERROR, "Invalid Structured data\n");
        return ZO_FAILURE;
    }
    p++;
    char sdId[HVI_SD_ID_AREA];
    if (!readSdId(&p, end, sdId)) {
        LR_TRACE(ZO_PRINTER_ERROR, "Invalid Structured data\n");
        return ZO_FAILURE;
    }
    hviMiscAppend(rec, sdId);
    char name[HVI_MAX_PARAM_NAME_LEN];
    uint32_t used = 0;
    for (;;) {
        if (p >= end) {
            return ZO_SUCCESS;
        }
        if (*p == ']') {
            if (p + 1 >= end) {
                return ZO_SUCCESS;
            }
            if (p[1] == '[') {
                if (p + 2 < end && p[2] == ' ') {
                    LR_TRACE(ZO_PRINTER_ERROR, "Invalid Structured data\n");
                    return ZO_FAILURE;
                }
                // The id of a further element is read to get past it but, unlike the first, is not
                // added to the misc string.
                p += 2;
                if (!readSdId(&p, end, sdId)) {
                    LR_TRACE(ZO_PRINTER_ERROR, "Invalid Structured data\n");
                    return ZO_FAILURE;
                }
                continue;
            }
            p++;
        }
        size_t n = 0;
        while (p < end && *p != '=') {
            // Spaces are dropped wherever they stand, so those between parameters do not become
            // part of the next name.
            if (*p != ' ') {
                if (n + 1 >= HVI_MAX_PARAM_NAME_LEN) {
                    LR_TRACE(ZO_PRINTER_NOTICE, "MALFORMED DATA data = %s\n", data);
                    return ZO_FAILURE;
                }
                name[n++] = *p;
            }
            p++;
        }
        name[n] = '\0';
        if (p >= end) {
            if (n == 0) {
                return ZO_SUCCESS; // only spaces before the end
            }
            LR_TRACE(ZO_PRINTER_ERROR,
                     "Malformed structured Data data = %s  actual size = %d length passed =%d\n", data,
                     static_cast<int>(p - data), static_cast<int>(length));
            return ZO_FAILURE;
        }
        p++;
        char *value = valueBuf + used;
        uint32_t written = 0;
        // Stopping at a full buffer keeps the size passed on above zero, so extractValue has
        // terminated value before it is read below.
        if (used >= valueSize) {
            return ZO_FAILURE;
        }
        // The result is not looked at: a value cut off by the end of the data is still converted,
        // and the loop then ends because p is at end.
        extractValue(&p, end, value, valueSize - used, &written);
        if (value[0] != '\0') {
            // A field that does not convert is kept as name=value in the misc string. The policy
            // name is handed back only if its conversion succeeded.
            if (syslogToBvLog(name, rec, value, family) != 0) {
                LR_TRACE(ZO_PRINTER_DEBUG, "can not convert this field. Adding it to misc string %s : %s\n",
                         name, value);
                hviMiscAppend(rec, " ");
                hviMiscAppend(rec, name);
                hviMiscAppend(rec, "=");
                hviMiscAppend(rec, value);
                hviMiscAppend(rec, " ");
            } else if (strcmp(name, "policy-name") == 0 && policyName != nullptr) {
                *policyName = value;
            }
        }
        used += written;
    }
}

// Returns ZO_SUCCESS only once the record is buffered. The message's strings are pointed at, not
// copied, so they must stay in place until the call returns. After the allocations each return has
// to free both buffers.
int recordHviMsg(HviSyslogMsg *msg, const HviDeviceIdentity *device)
{
    DDLogRecorder *r = logRecorderProcessRecorder();
    if (r == nullptr || msg == nullptr || device == nullptr) {
        return ZO_FAILURE;
    }
    // Enough for all values: each one with its terminator is shorter than its source text. a="xy"
    // has 6 characters and takes 3 bytes.
    const uint32_t valueSize = msg->structuredDataLength + 1;
    const uint32_t miscSize = msg->dataLength + 1;
    auto *valueBuf = static_cast<char *>(bvCalloc(1, valueSize));
    auto *miscBuf = static_cast<char *>(bvCalloc(1, miscSize));
    if (valueBuf == nullptr || miscBuf == nullptr) {
        freeBuffers(valueBuf, miscBuf);
        return ZO_FAILURE;
    }
    BvLogCoreData core{};
    BvLogNatData nat{};
    BvLogAcctingData acct{};
    BvLogIPv6 v6[4]{};
    BvLog log{};
    // All optional parts are linked, zeroed, so that the conversions can write to them; those left
    // unused are unlinked further down.
    log.coreData = &core;
    log.natData = &nat;
    log.acctingData = &acct;
    log.srcAddrv6 = &v6[0];
    log.dstAddrv6 = &v6[1];
    log.natSrcAddrv6 = &v6[2];
    log.natDstAddrv6 = &v6[3];
    log.roleStr = msg->appName;
    log.miscStr = miscBuf;
    HviSyslogRecord rec{&log, miscBuf, miscSize};
    bvLogCoreSet(&core, BV_LOG_ACTION_ENUM, 8);

    const char *msgId = msg->msgId != nullptr ? msg->msgId : "";
    if (msgIdToBvLog(msgId, &rec, device->family) != 0) {
        LR_TRACE(ZO_PRINTER_ERROR, "msgIdToBvLog() Failed msgid = %s\n", msgId);
        freeBuffers(valueBuf, miscBuf);
        return ZO_FAILURE;
    }
    const char *policyName = nullptr;
    // Missing structured data is replaced by the dash, which converts to nothing and succeeds.
    const char *sd = msg->structuredData != nullptr ? msg->structuredData : "-";
    const uint32_t sdLength = msg->structuredData != nullptr ? msg->structuredDataLength : 2;
    if (convertAndlogStructuredData(sd, sdLength, valueBuf, valueSize, &rec, device->family,
                                    &policyName) != ZO_SUCCESS) {
        LR_TRACE(ZO_PRINTER_ERROR, "Failed to record Log\n");
        freeBuffers(valueBuf, miscBuf);
        return ZO_FAILURE;
    }
    // Set after the conversion, so a field in the message cannot override the device's identity,
    // time or severity. Only the low 16 bits of deviceId are stored.
    bvLogCoreSet(&core, BV_LOG_DEVICE_DOMAIN_ID, device->domainId);
    bvLogCoreSet16(&core, BV_LOG_OFF_DEVICE_RECORD_ID, static_cast<uint16_t>(device->deviceId));
    bvLogCoreSet(&core, BV_LOG_DEVICE_FAMILY_ENUM, device->family);
    bvLogCoreSet32(&core, BV_LOG_OFF_TIME_GENERATED, msg->timeGenerated);
    // Three bits of severity are moved up to 8 to 15; severity 3 is stored as 11.
    bvLogSetSeverity(&core, 8 + (msg->severity & 7));
    if (device->family == 4) {
        bvLogCoreSet(&core, BV_LOG_APPLI_SERVICE_ENUM, 1);
    }
    const bool hasAcct = bvLogCoreGet(&core, BV_LOG_HAS_ACCTING_DATA) != 0;
    if (hasAcct) {
        // A total the message gave is kept; a zero one becomes in plus out, so 300 and 200 give
        // 500. The same goes for packets below.
        if (bvLogAcct(&acct, BV_LOG_ACCT_BYTES_TOTAL) == 0) {
            bvLogStore32(acct.bytes + 4 * BV_LOG_ACCT_BYTES_TOTAL,
                         bvLogAcct(&acct, BV_LOG_ACCT_BYTES_IN) + bvLogAcct(&acct, BV_LOG_ACCT_BYTES_OUT));
        }
        if (bvLogAcct(&acct, BV_LOG_ACCT_PACKETS_TOTAL) == 0) {
            bvLogStore32(acct.bytes + 4 * BV_LOG_ACCT_PACKETS_TOTAL,
                         bvLogAcct(&acct, BV_LOG_ACCT_PACKETS_IN) +
                             bvLogAcct(&acct, BV_LOG_ACCT_PACKETS_OUT));
        }
    }
    if (msg->msg != nullptr && msg->msgLength > 0) {
        const size_t have = strnlen(miscBuf, miscSize - 1);
        // The message text goes in whole or not at all. With miscSize 101 and 40 characters
        // present, 59 more are accepted and 60 are not.
        if (have + msg->msgLength + 1 < miscSize) {
            memcpy(miscBuf + have, msg->msg, msg->msgLength);
            miscBuf[have + msg->msgLength] = '\0';
            log.miscStr = miscBuf;
        }
    }
    const size_t miscLen = log.miscStr != nullptr ? strlen(log.miscStr) : 0;
    // A misc string over the limit is dropped entirely, not shortened; the record itself is still
    // logged.
    if (miscLen > HVI_MAX_MISC_LEN) {
        LR_TRACE(ZO_PRINTER_ERROR, "misc string size greater then %d bytes dropping the string \n",
                 static_cast<int>(HVI_MAX_MISC_LEN));
        log.miscStr = nullptr;
    }
    if (log.roleStr != nullptr && strlen(log.roleStr) > BV_LOG_MAX_STR_LEN) {
        log.roleStr = nullptr;
    }

    BvLogDbLog entry{};
    // Day and time of receipt come from the recorder, while the generated time above came from the
    // message.
    entry.dayId = r->dayId;
    entry.recordId = 0;
    entry.timeReceived = r->timeReceived.load();
    entry.comment = "";

    // A null pointer marks a part as absent. Without NAT data both NAT addresses go too; otherwise
    // an IPv6 part stays only if the matching 32-bit address field says it is IPv6.
    if (bvLogCoreGet(&core, BV_LOG_HAS_NAT_DATA) == 0) {
        log.natData = nullptr;
        log.natSrcAddrv6 = nullptr;
        log.natDstAddrv6 = nullptr;
    } else {
        if (!bvLogAddrIsV6(bvLogLoad32(nat.bytes + BV_LOG_NAT_OFF_SRC_ADDR))) {
            log.natSrcAddrv6 = nullptr;
        }
        if (!bvLogAddrIsV6(bvLogLoad32(nat.bytes + BV_LOG_NAT_OFF_DST_ADDR))) {
            log.natDstAddrv6 = nullptr;
        }
    }
    if (!bvLogAddrIsV6(bvLogCore32(&core, BV_LOG_OFF_SRC_ADDR))) {
        log.srcAddrv6 = nullptr;
    }
    if (!bvLogAddrIsV6(bvLogCore32(&core, BV_LOG_OFF_DST_ADDR))) {
        log.dstAddrv6 = nullptr;
    }
    if (!hasAcct) {
        log.acctingData = nullptr;
    }
    // policyName points into valueBuf, or is null when no policy field was converted, so this has
    // to come before the buffers are freed.
    repairSyslogPolicy(&log, device->domainId, device->deviceId, policyName);
    // Checking the level first avoids turning the record into text for each message when debug
    // output is off.
    if (logRecorderLinkSupport_level.load(std::memory_order_relaxed) >= ZO_PRINTER_DEBUG) {
        LR_TRACE(ZO_PRINTER_DEBUG, "AAAA log is %s!\n", bvLogToStr(&log));
    }
    if (r->day == nullptr) {
        LR_TRACE(ZO_PRINTER_ERROR, "Failed (somewhere) to setup logdb day for append\n");
        freeBuffers(valueBuf, miscBuf);
        return ZO_FAILURE;
    }
    // Copied only now, because a copy taken earlier would miss the pointers cleared above and the
    // policy repair.
    entry.log = log;
    // The append must be done with both buffers and the stack parts when it returns, as none of
    // them outlives this call.
    if (bvLogDbDayAppendLogBuffered(r->day, &entry) != 0) {
        LR_TRACE(ZO_PRINTER_ERROR, "Failed to buffer log for append\n");
        freeBuffers(valueBuf, miscBuf);
        return ZO_FAILURE;
    }
    // Counted only after the append succeeded, so dropped messages do not raise the count.
    logRecorderCountAppended(r, 1);
    freeBuffers(valueBuf, miscBuf);
    return ZO_SUCCESS;
}
