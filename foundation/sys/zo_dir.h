// Directory streams. Reading is serialised process-wide by
// globalReadDirMutex, which the sys module's start-up creates.
#pragma once

#include <dirent.h>

struct ZoMutex;

struct ZoDir {
    DIR *dir;
    // The name last returned by zoReadDir, valid until the next call.
    char name[256];
};

extern ZoMutex *globalReadDirMutex;

ZoDir *zoOpenDir(const char *path);
// The next name other than "." and ".." in *name, or NULL at the end.
int zoReadDir(ZoDir *dir, const char **name);
void zoRewindDir(ZoDir *dir);
int zoCloseDir(ZoDir *dir);
