// Copies of a file's stat record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/stat.h>

struct ZoStat {
    struct stat st;
};

// NULL without a message when the path cannot be stat'ed.
ZoStat *zoStatConstructStr(const char *path);
ZoStat *zoStatConstructFd(int fd);
ZoStat *zoStatConstruct(int fd);
uint32_t zoStatGetSize(const ZoStat *stat);
time_t zoStatGetModTime(const ZoStat *stat);
int zoStatGetStructPtr(ZoStat *stat, struct stat **record, size_t *size);
int zoStatDestruct(ZoStat *stat);
