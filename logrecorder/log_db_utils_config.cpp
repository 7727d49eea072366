// The command updateConfiguration: the log manager's settings changed in
// memory and in devSvr.cfg, then the status monitor told to reload.
//
// Every value is checked before anything changes: the file's values reach
// the archive jobs' tool runs, so a value may neither plant a further key
// (a line end) nor read back as something else (a blank), and the archive
// location may not pass for an option or hold shell or control bytes.
#include <cstdio>
#include <cstring>

#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/sys/process_frame.h"
#include "logrecorder/log_db_utils_internal.h"
#include "mechs/property_file.h"
#include "mechs/set/zo_set.h"
#include "session/sync_api.h"

// Takes a client's configData set through a check, a file update and a change in memory, in that
// order. refusedLeaf tests the listed leaves with validValue; applySections then writes the
// accepted values both to the opened property file and to a local copy of the settings. The copy
// is put in force under settingsLock only once the file is saved, so an earlier failure leaves the
// running settings as they were. The property file's lock is held from before the open until after
// the reload message, which keeps two updates from interleaving.
#define LDU_TRACE(level, ...) ZO_TRACE(logDbUtilsLinkSupport_level, level, __VA_ARGS__)

namespace
{

// The kinds differ only in the last step of validValue; length, blanks and control bytes are
// checked for all of them, and Text has no check beyond those.
enum class ValueKind { Text, Number, RunAt, Location };

struct ConfigLeaf {
    const char *section;
    const char *leaf;
    ValueKind kind;
};

// A leaf that applySections reads has to be listed here with the right kind: applySections ignores
// the result of logMgrParseU32 and relies on this check having passed.
constexpr ConfigLeaf kLeaves[] = {
    {"diskmanagement", "enablealert", ValueKind::Text},
    {"diskmanagement", "minimumfreespace", ValueKind::Number},
    {"diskmanagement", "enableaction", ValueKind::Text},
    {"diskmanagement", "actiononminspace", ValueKind::Number},
    {"diskmanagement", "actiononlog", ValueKind::Number},
    {"onlinelogretention", "enable_orp", ValueKind::Text},
    {"onlinelogretention", "daytoretain", ValueKind::Number},
    {"onlinelogretention", "runat", ValueKind::RunAt},
    {"logarchivesettings", "archivedbtype", ValueKind::Number},
    {"logarchivesettings", "archivemethod", ValueKind::Number},
    {"logarchivesettings", "archivelocation", ValueKind::Location},
};

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Hours and minutes of a day, "h", "hh", "h:m" or "hh:mm".
bool validRunAt(const char *text)
{
    // The loop takes up to three digits so that a third one is seen and refused, while a long run
    // of digits cannot overflow hours. "23" gives hours 23 and passes; "24" and "007" are refused.
    unsigned hours = 0;
    int digits = 0;
    const char *p = text;
    for (; isDigit(*p) && digits < 3; p++, digits++) {
        hours = hours * 10 + static_cast<unsigned>(*p - '0');
    }
    if (digits == 0 || digits > 2 || hours > 23) {
        return false;
    }
    if (*p == '\0') {
        return true;
    }
    if (*p++ != ':') {
        return false;
    }
    unsigned minutes = 0;
    digits = 0;
    for (; isDigit(*p) && digits < 3; p++, digits++) {
        minutes = minutes * 10 + static_cast<unsigned>(*p - '0');
    }
    // At least one minute digit is needed once a ':' is there: "7:" fails with digits 0, "7:5" and
    // "7:05" pass, and "7:30x" fails because text is left over.
    return digits >= 1 && digits <= 2 && minutes <= 59 && *p == '\0';
}

// A local directory, or a host, ':' and a remote directory.
bool validLocation(const char *text)
{
    if (text[0] == '-') {
        return false;
    }
    for (const char *p = text; *p != '\0'; p++) {
        const unsigned char c = static_cast<unsigned char>(*p);
        // strchr would also match a terminating zero, but the loop condition ends before c can be
        // zero. Bytes from 0x80 up are in none of the ranges and are refused.
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(static_cast<char>(c)) ||
              strchr("/._-:@~+,=[]%", c) != nullptr)) {
            return false;
        }
    }
    return true;
}

bool validValue(const char *text, ValueKind kind)
{
    // A value of 1023 characters is the longest accepted, so it fits archiveLocation with its
    // terminator and the later snprintf never cuts it.
    if (text == nullptr || *text == '\0' || strlen(text) >= LOG_MANAGER_TEXT_SIZE) {
        return false;
    }
    for (const char *p = text; *p != '\0'; p++) {
        // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed,
        // and the test below 0x20 would refuse them as control bytes.
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F || c == ' ') {
            return false;
        }
    }
    // Only the form counts here; the number is dropped and applySections parses the text again.
    uint32_t number = 0;
    switch (kind) {
    case ValueKind::Number:
        return logMgrParseU32(text, &number);
    case ValueKind::RunAt:
        return validRunAt(text);
    case ValueKind::Location:
        return validLocation(text);
    case ValueKind::Text:
        return true;
    }
    return false;
}

// The first leaf that is present and not of its form, or NULL.
const char *refusedLeaf(ZoSet *configData)
{
    // A missing section or leaf is not an error, so a client may send only what it wants to
    // change. Of several bad values, the first in table order is reported.
    for (const ConfigLeaf &c : kLeaves) {
        ZoSet *section = zoSetGet(configData, c.section);
        if (section == nullptr || zoSetGet(section, c.leaf) == nullptr) {
            continue;
        }
        if (!validValue(zoSetGetName(section, c.leaf), c.kind)) {
            return c.leaf;
        }
    }
    return nullptr;
}

// The new settings and the file's keys, all values checked beforehand.
// false when the property file refused a key (the file is then dropped
// unsaved by the caller).
bool applySections(ZoSet *configData, ZoPropertyFile *file, LogManagerSettings *s, bool *any,
                   bool *runAtChanged)
{
    bool ok = true;
    // A refused key does not stop the run: later values still go into s and file. That is harmless
    // only because the caller discards both when false comes back.
    auto set = [&](const char *key, const char *value) {
        if (zoPropertyFileSet(file, key, value, nullptr) != 0) {
            ok = false;
        }
    };
    uint32_t number = 0;
    if (ZoSet *disk = zoSetGet(configData, "diskmanagement"); disk != nullptr) {
        *any = true;
        const char *alert = zoSetGetName(disk, "enablealert");
        const char *minimum = zoSetGetName(disk, "minimumfreespace");
        if (alert == nullptr) {
            LDU_TRACE(ZO_PRINTER_ERROR, "no enablealert field found\n");
        }
        // The alert key holds a switch and a threshold in one: alert "true" with minimum "500"
        // stores "500", while "false" or a missing enablealert stores "0". With the alert on but
        // no minimum, the key stays as it is.
        if (alert == nullptr || strcmp(alert, "false") == 0) {
            set("storageManager.alert", "0");
        } else if (minimum != nullptr) {
            set("storageManager.alert", minimum);
        }
        if (const char *v = zoSetGetName(disk, "enableaction"); v != nullptr) {
            s->enableAction = strcmp(v, "false") == 0 ? 0 : 1;
            set("logManager.enableAction", s->enableAction ? "true" : "false");
        }
        // Despite the similar names, this leaf sets minimumFreeSpace, while the leaf
        // minimumfreespace only feeds the alert key above.
        if (const char *v = zoSetGetName(disk, "actiononminspace"); v != nullptr) {
            logMgrParseU32(v, &number);
            s->minimumFreeSpace = number;
            set("storageManager.minimumFreeSpace", v);
        }
        if (const char *v = zoSetGetName(disk, "actiononlog"); v != nullptr) {
            logMgrParseU32(v, &number);
            s->actionOnLog = number;
            set("logManager.actionOnLog", v);
        }
    } else {
        LDU_TRACE(ZO_PRINTER_DEBUG, "no disk management configuration data received from guiSvr\n");
    }
    if (ZoSet *orp = zoSetGet(configData, "onlinelogretention"); orp != nullptr) {
        *any = true;
        if (const char *v = zoSetGetName(orp, "enable_orp"); v != nullptr) {
            // Anything but "false" counts as on. The file gets the client's text as sent here,
            // whereas enableAction is first reduced to "true" or "false".
            s->enable_ORP = strcmp(v, "false") == 0 ? 0 : 1;
            set("logManager.enable_ORP", v);
        }
        if (const char *v = zoSetGetName(orp, "daytoretain"); v != nullptr) {
            logMgrParseU32(v, &number);
            s->daysToRetain = number;
            set("logManager.daysToRetain", v);
        }
        if (const char *v = zoSetGetName(orp, "runat"); v != nullptr) {
            // "7:30" becomes 7 * 100 + 30 = 730 in the settings, while the file keeps the text
            // "7:30".
            if (zoLogDbUtilsParseRunAt(v, &s->runOnlineRetentionAt) != 0) {
                LDU_TRACE(ZO_PRINTER_ERROR,
                          "Online retention schedule time not received in proper format from UI\n");
            }
            *runAtChanged = true;
            set("logManager.runOnlineRetentionAt", v);
        }
    } else {
        LDU_TRACE(ZO_PRINTER_DEBUG, "no online retention configuration data received from guiSvr\n");
    }
    if (ZoSet *archive = zoSetGet(configData, "logarchivesettings"); archive != nullptr) {
        *any = true;
        if (const char *v = zoSetGetName(archive, "archivedbtype"); v != nullptr) {
            logMgrParseU32(v, &number);
            s->archiveType = number;
            set("logManager.archiveType", v);
        }
        // Tests the type just received, or the one in force if none was sent. For a local
        // directory (0) a sent archivemethod is ignored and the earlier method stays.
        if (s->archiveType != 0) {
            if (const char *v = zoSetGetName(archive, "archivemethod"); v != nullptr) {
                logMgrParseU32(v, &number);
                s->archiveMethod = number;
                s->hasArchiveMethod = 1;
                set("logManager.archiveMethod", v);
            }
        }
        // An absent location does not keep the earlier one in memory: the text becomes "*unset*".
        const char *location = zoSetGetName(archive, "archivelocation");
        snprintf(s->archiveLocation, sizeof s->archiveLocation, "%s",
                 location != nullptr ? location : "*unset*");
        set("logManager.archiveLocation", location);
        // Has to come after the type and method are set, since the copy tools are derived from
        // them.
        logMgrDeriveCopyTools(s);
    } else {
        LDU_TRACE(ZO_PRINTER_DEBUG,
                  "no log archive setting configuration data received from guiSvr\n");
    }
    return ok;
}

void sendReloadCfg(void)
{
    ZoSet *message = zoSetConstruct("systemStatusManager", 0);
    ZoSet *request = zoSetConstruct(nullptr, 0);
    // Inserting request into message comes last, so whenever ok is false request is still separate
    // and is destroyed on its own; otherwise it goes with message.
    bool ok = message != nullptr && request != nullptr &&
              zoSetInsert(message, "command", "reloadCfg") == 0 &&
              zoSetInsert(request, "doReloadCfg", "yes") == 0 &&
              zoSetInsertSet(message, "request", request) == 0;
    if (!ok) {
        zoSetDestruct(request);
    }
    Csp *csp = logMgrCsp();
    // A failed send is only traced, because the new settings are already in force by then.
    if (!ok || csp == nullptr ||
        syncCmdSendIndicationSet(csp, "dsssc-link", 0, "DSSSC", message) != 0) {
        LDU_TRACE(ZO_PRINTER_ERROR, "Failed to send notification to status monitor\n");
    }
    zoSetDestruct(message);
}

} // namespace

void logMgrUpdateConfiguration(LogMgrRequest *r)
{
    if (r->request == nullptr) {
        LDU_TRACE(ZO_PRINTER_ERROR, "Invalid request set received \n");
        logMgrFail(r, "Improper request received \n");
        return;
    }
    ZoSet *configData = zoSetGet(r->request, "configData");
    if (configData == nullptr) {
        LDU_TRACE(ZO_PRINTER_ERROR, "update received from GUI server with NULL values \n");
        return;
    }
    if (const char *leaf = refusedLeaf(configData); leaf != nullptr) {
        LDU_TRACE(ZO_PRINTER_ERROR, "updateConfiguration refused: bad value for %s\n", leaf);
        logMgrFail(r, "invalid value for '%s'", leaf);
        return;
    }
    // Does not wait: a request that finds the lock taken is answered with a failure at once. Every
    // return below this point has to release the lock.
    const int locked = zoPropertyFileRwMutexTrylock();
    if (locked != 0) {
        logMgrFail(r, "Failed to get lock, updateConfiguration already in progress");
        return;
    }
    char path[1024];
    const char *base = zoGetBaseDir();
    snprintf(path, sizeof path, "%s/var/devSvr.cfg", base != nullptr ? base : ".");
    ZoPropertyFile *file = nullptr;
    if (zoPropertyFileFullyQualifiedOpen(path, &file) != 0) {
        logMgrFail(r, "Failed on zoPropertyFileFullyQualifiedOpen(%s)\n", path);
        LDU_TRACE(ZO_PRINTER_ERROR, "reached in command %s, some error occured\n", r->command);
        zoPropertyFileRwMutexUnlock();
        return;
    }

    LogDbUtilsState &st = logDbUtilsState();
    LogManagerSettings updated;
    // Starting from the settings in force keeps the fields that the request does not mention, as
    // the whole structure is written back later.
    zoLogDbUtilsGetSettings(&updated);
    bool any = false;
    bool runAtChanged = false;
    if (!applySections(configData, file, &updated, &any, &runAtChanged)) {
        // Refused by the file although checked: change nothing at all.
        zoPropertyFileDestruct(file);
        zoPropertyFileRwMutexUnlock();
        logMgrFail(r, "could not update devSvr.cfg");
        return;
    }
    // any stays false when configData has none of the three sections, and the file is then not
    // rewritten.
    if (any && zoPropertyFileSave(file, path) != 0) {
        // Settings that did not reach the file would be lost at the next
        // start while the GUI believed them saved: nothing changes, and the
        // request is told so.
        LDU_TRACE(ZO_PRINTER_ERROR, "Failed to save devSvf.cfg the file \n");
        zoPropertyFileDestruct(file);
        zoPropertyFileRwMutexUnlock();
        logMgrFail(r, "Failed to save %s", path);
        return;
    }
    zoPropertyFileDestruct(file);
    {
        // settingsLock covers just this assignment, not the file work, so a job taking its copy is
        // hardly held up.
        std::lock_guard<std::mutex> guard(st.settingsLock);
        st.settings = updated;
    }
    // Follows the assignment because the timer is armed from the settings in force; before it, the
    // old time would be used again.
    if (runAtChanged) {
        logMgrRearmRetention();
    }
    sendReloadCfg();
    zoPropertyFileRwMutexUnlock();
}
