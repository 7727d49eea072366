// Recursive directory walk with a callback.
#pragma once

enum {
    ZO_DIR_ITER_ENTER = 0, // entering a directory: path ends in "/", name is the directory's
    ZO_DIR_ITER_FILE = 1,  // an entry that is not a directory: full path and entry name
    ZO_DIR_ITER_LEAVE = 2, // leaving a directory: as for ENTER
};

// Returns 0 to stop the walk at this level (for ENTER: skip the directory).
// Setting *stop to non-zero ends the walk at every level after the current
// directory's LEAVE call; -1 reports an error.
using ZoDirIteratorFunc = int (*)(int kind, const char *path, const char *name, void *user,
                                  int *stop);

// Walks the directory path (which must contain a "/"); 0 on an error (stop
// word -1), else the result of the last callback or inner walk (1 when
// there was none). Links to directories are reported as entries, not
// walked, so a link loop cannot make the walk endless.
int zoDirIterator(const char *path, ZoDirIteratorFunc callback, void *user, int *stop);

// The last component of a path: the text after the last "/" that is not its
// first character, else the whole path ("/a/b" -> "b", "/ab" -> "/ab").
const char *fileTail(const char *path);
