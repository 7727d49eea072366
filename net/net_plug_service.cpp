/*
 * Keeps two process-wide tables in fixed arrays: the registered services, found by name or id, and
 * the texts for disconnect causes. The first service registration also fills the cause table, so
 * before it the causes have no text and a text registered earlier is overwritten. Service entries
 * are added but never removed, so a pointer to one stays valid.
 */
#include "net/net_plug_service.h"

#include <cstring>

#include "foundation/base/printer.h"

namespace {

// Filled during start-up on the main thread; read-only afterwards.
NetPlugService services[NETPLUG_SERVICE_MAX];
uint32_t serviceCount = 0;

const char *causeText[256];

constexpr const char *kCauseTexts[] = {
    "Unresolved disconnect",
    "Application level normal disconnect",
    "Local Application level timeout",
    "Remote App says no",
    "read IO error",
    "Incomplete write",
    " disconnected by peer (read == 0)",
    "Packet too large",
    "Cannot allocate buffer",
    "Outgoing connection socket error",
    "Internal plug connection refused",
    "Connect setup timeout",
    "Key exchange timeout",
    "heartbeat timeout",
    "protocol encodingerror",
    "Protocol sequence error",
    "Iochheduler, timer or select error",
    "Object constructor failed",
    "auxillary subsystem failure",
    "Key lookup failure",
    "Invalid cryptographic keys",
    "Unknown device or location",
    "Frame decryption failed",
};

constexpr const char *kUnassigned = "-unassigned-";

void fillCauseTexts()
{
    size_t i = 0;
    for (; i < sizeof(kCauseTexts) / sizeof(kCauseTexts[0]); i++) {
        causeText[i] = kCauseTexts[i];
    }
    // The 23 texts above cover causes 0 to 22. Causes 23 to 254 get the placeholder and 255 stays
    // null, so callers must expect a null text.
    for (; i < 255; i++) {
        causeText[i] = kUnassigned;
    }
    causeText[255] = nullptr;
}

} // namespace

uint32_t netPlugServiceRegister(const char *name, uint32_t type, NetPlugServiceCtor constructor)
{
    if (serviceCount == 0) {
        fillCauseTexts();
    }
    if (serviceCount >= NETPLUG_SERVICE_MAX) {
        BV_TRACE(ZO_PRINTER_ERROR, "NetPLug Service table maxed out at %s\n", name);
        return 0;
    }
    NetPlugService *entry = &services[serviceCount];
    // Index 0 gives id 2, because 0 reports a full table and 1 asks for any service.
    entry->id = serviceCount + 2;
    entry->type = type;
    entry->constructor = constructor;
    strncpy(entry->name, name != nullptr ? name : "", NETPLUG_SERVICE_NAME_MAX);
    // strncpy leaves a name of 64 or more characters unterminated; the extra byte ends it.
    entry->name[NETPLUG_SERVICE_NAME_MAX] = '\0';
    serviceCount++;
    return entry->id;
}

NetPlugService *netPlugServiceFindName(const char *name)
{
    for (uint32_t i = 0; i < serviceCount; i++) {
        // Compares no more than the 64 characters stored, so a longer name still finds its
        // shortened entry.
        if (strncmp(services[i].name, name, NETPLUG_SERVICE_NAME_MAX) == 0) {
            return &services[i];
        }
    }
    return nullptr;
}

NetPlugService *netPlugServiceFindId(uint32_t id)
{
    if (id < 2 || id - 2 >= serviceCount) {
        return nullptr;
    }
    return &services[id - 2];
}

const char *netPlugDiscCodeString(int cause)
{
    return causeText[cause & 0xFF];
}

int netPlugDiscCodeStringRegister(int cause, const char *text)
{
    const int index = cause & 0xFF;
    const char *old = causeText[index];
    if (old != nullptr && strcmp(old, kUnassigned) == 0) {
        BV_TRACE(ZO_PRINTER_DEBUG, "netPlugDiscCodeStringRegister overwrite cause %d, %s --> %s\n",
                 index, old, text != nullptr ? text : "");
    }
    // Only the pointer is kept, so the text must outlive its use here.
    causeText[index] = text;
    return index;
}
