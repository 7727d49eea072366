// Online retention and disk management: the daily retention timer and the
// commands that remove old days automatically.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// Seconds from the local time of now to the next runAt (hours * 100 +
// minutes); a runAt not after now is the next day's.
uint32_t retentionSecondsFrom(time_t now, uint32_t runAt);
// The last day to remove when daysToRetain days are kept at now: its local
// day id written "yyyymmdd". 0, or -1 when days is 0 or reaches before the
// epoch.
int retentionEndDate(time_t now, uint32_t days, char *out, size_t size);

// The timer's callback: sends the retention request to the log manager
// service and re-arms itself for the next runOnlineRetentionAt.
void onlineRetentionTimerExpired(void *opaque, uint32_t arg);
// Commands: 0 or -1 with the text.
int runOnlineRetention(char *text, size_t size);
