// Shared between the status redirector's own files; not for its users.
#pragma once

#include <cstdint>

#include "broker/statusredirector/status_redirector.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"

#define SR_LOG(level, ...) ZO_TRACE(bvpDeviceServerLinkSupport_level, level, __VA_ARGS__)

// The child set found by a dotted path ("basicstatus.state"), or NULL.
ZoSet *srPath(ZoSet *set, const char *path);
// The name of the set at a dotted path (a leaf's value), or NULL.
const char *srLeaf(ZoSet *set, const char *path);
// A decimal integer text (leading blanks and sign allowed, nothing after
// the digits); false when it is none or out of range.
bool srParseInt(const char *text, int64_t *out);
bool srParseInt32(const char *text, int32_t *out);
// A bvMalloc'd copy of text, or NULL.
char *srStrdup(const char *text);
void srSleepMillis(uint32_t ms);
// Copies text into a fixed field, cut to it.
void srCopyField(char *field, size_t size, const char *text);
// A set with one leaf appended: key (value).
int srAppendLeaf(ZoSet *set, const char *key, const char *value);
int srAppendNumber(ZoSet *set, const char *key, int64_t value);
int srAppendUnsigned(ZoSet *set, const char *key, uint64_t value);
// A new child set (named name, NULL: none) appended under key (NULL: an
// anonymous member); NULL when it cannot be built or parent is NULL.
ZoSet *srAppendChild(ZoSet *parent, const char *key, const char *name = nullptr);
// The rendered text of a set for a trace line (bvMalloc'd), or NULL.
char *srSetText(ZoSet *set);

// The sender's link belongs to the device daemon ("loopback-dd" or
// "loopback-dd-in").
bool srFromDaemon(BvStatusRedirector *r, SyncCmd *cmd);
// The sender may make set requests: not a device's link.
bool srSetSenderAllowed(BvStatusRedirector *r, SyncCmd *cmd);

// Request handlers reach the redirector only through this gate: NULL once
// the service is going (or for a redirector that is not the live one).
BvStatusRedirector *srEnter(void *user);
void srLeave(void);
