// The process-wide registry of plug services (64 entries; id = index + 2)
// and the table of disconnect-cause texts.
#pragma once

#include <cstdint>

struct NetPlug;

enum : uint32_t { NETPLUG_SERVICE_MAX = 64, NETPLUG_SERVICE_NAME_MAX = 64 };

// A module constructor of any shape; netPlugServiceConstruct calls it with
// the service id in place of its first (user) argument.
using NetPlugServiceCtor = void (*)(void);

struct NetPlugService {
    uint32_t id;
    uint32_t type;  // the registering module's type number, not interpreted
    NetPlugServiceCtor constructor;
    char name[NETPLUG_SERVICE_NAME_MAX + 1];
};

uint32_t netPlugServiceRegister(const char *name, uint32_t type, NetPlugServiceCtor constructor);
template <typename R, typename... Args>
uint32_t netPlugServiceRegister(const char *name, uint32_t type, R (*constructor)(Args...))
{
    return netPlugServiceRegister(name, type, reinterpret_cast<NetPlugServiceCtor>(constructor));
}
NetPlugService *netPlugServiceFindName(const char *name);
NetPlugService *netPlugServiceFindId(uint32_t id);

template <typename... Args>
NetPlug *netPlugServiceConstruct(const NetPlugService *entry, Args... args)
{
    if (entry == nullptr || entry->constructor == nullptr) {
        return nullptr;
    }
    auto fn = reinterpret_cast<NetPlug *(*)(void *, Args...)>(entry->constructor);
    return fn(reinterpret_cast<void *>(static_cast<uintptr_t>(entry->id)), args...);
}

// Disconnect causes used by the plugs of the system.
enum NetPlugCause : uint8_t {
    NETPLUG_CAUSE_UNRESOLVED = 0,
    NETPLUG_CAUSE_NORMAL = 1,
    NETPLUG_CAUSE_LOCAL_TIMEOUT = 2,
    NETPLUG_CAUSE_REMOTE_NO = 3,
    NETPLUG_CAUSE_READ_ERROR = 4,
    NETPLUG_CAUSE_INCOMPLETE_WRITE = 5,
    NETPLUG_CAUSE_PEER_CLOSED = 6,
    NETPLUG_CAUSE_TOO_LARGE = 7,
    NETPLUG_CAUSE_NO_BUFFER = 8,
    NETPLUG_CAUSE_CONNECT_ERROR = 9,
    NETPLUG_CAUSE_CONNECT_REFUSED = 10,
    NETPLUG_CAUSE_SETUP_TIMEOUT = 11,
    NETPLUG_CAUSE_KEY_EXCHANGE_TIMEOUT = 12,
    NETPLUG_CAUSE_HEARTBEAT_TIMEOUT = 13,
    NETPLUG_CAUSE_ENCODING_ERROR = 14,
    NETPLUG_CAUSE_SEQUENCE_ERROR = 15,
    NETPLUG_CAUSE_IO_ERROR = 16,
    NETPLUG_CAUSE_CONSTRUCT_FAILED = 17,
    NETPLUG_CAUSE_AUX_FAILURE = 18,
    NETPLUG_CAUSE_KEY_LOOKUP = 19,
    NETPLUG_CAUSE_BAD_KEYS = 20,
    NETPLUG_CAUSE_UNKNOWN_DEVICE = 21,
    NETPLUG_CAUSE_DECRYPT_FAILED = 22,
};

const char *netPlugDiscCodeString(int cause);
int netPlugDiscCodeStringRegister(int cause, const char *text);
