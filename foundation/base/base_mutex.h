// The base library's bare mutex. It is the printer's own lock, so it reports
// its failures on stderr and through its status, never through the printer.
#pragma once

#include <pthread.h>

enum __MutexStatus {
    ___MUTEX_STATUS_NO_ERRORS = 0,
    ___MUTEX_MEM_ALLOC_FAILED = 1,
    ___MUTEX_ATTR_INIT_FAILED = 2,
    ___MUTEX_ATTR_SETTYPE_FAILED = 3,
    ___MUTEX_INIT_FAILED = 4,
    ___MUTEX_ATTR_DESTROY_FAILED = 5,
    ___MUTEX_DESTROY_FAILED = 6,
    ___MUTEX_LOCK_FAILED = 7,
    ___MUTEX_TRYLOCK_FAILED = 8,
    ___MUTEX_TRYLOCK_UNSUCCESSFUL = 9,
    ___MUTEX_UNLOCK_FAILED = 10,
};

struct __Mutex {
    pthread_mutex_t mutex;
};

int __MutexConstruct(__Mutex **handle);
int __MutexDestruct(__Mutex *handle);
int __MutexLock(__Mutex *handle);
int __MutexTryLock(__Mutex *handle);
int __MutexUnlock(__Mutex *handle);
const char *__MutexStatusToStr(int status);
