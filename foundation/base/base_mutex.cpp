/*
 * Wraps a heap-allocated pthread mutex behind functions that return a status of their own. A
 * failing pthread call is printed to stderr by reportFailure and mapped to a code that names the
 * step; __MutexStatusToStr turns the code into text. A handle from __MutexConstruct serves the
 * lock calls and ends with __MutexDestruct, which frees it.
 */
#include "foundation/base/base_mutex.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Takes the error as an argument because pthread calls return it and need not set errno.
static void reportFailure(const char *call, int err)
{
    fprintf(stderr, "%s failed [errno=%d, %s]\n", call, err, strerror(err));
}

int __MutexConstruct(__Mutex **handle)
{
    // Plain calloc: the memory layer traces its failures through the
    // printer, which this mutex is the lock of.
    __Mutex *m = static_cast<__Mutex *>(calloc(1, sizeof(__Mutex)));
    *handle = m;
    if (m == nullptr) {
        fprintf(stderr, "calloc(1, sizeof(__Mutex)) failed\n");
        return ___MUTEX_MEM_ALLOC_FAILED;
    }
    pthread_mutexattr_t attr;
    int err = pthread_mutexattr_init(&attr);
    if (err != 0) {
        reportFailure("pthread_mutexattr_init()", err);
        return ___MUTEX_ATTR_INIT_FAILED;
    }
    err = pthread_mutex_init(&m->mutex, &attr);
    if (err != 0) {
        reportFailure("pthread_mutex_init()", err);
        // The attribute object is released on this path too; the status stays that of the failed
        // init.
        pthread_mutexattr_destroy(&attr);
        return ___MUTEX_INIT_FAILED;
    }
    // The mutex does not depend on the attribute object after its init, so that can go at once.
    err = pthread_mutexattr_destroy(&attr);
    if (err != 0) {
        reportFailure("pthread_mutexattr_destroy()", err);
        return ___MUTEX_ATTR_DESTROY_FAILED;
    }
    return ___MUTEX_STATUS_NO_ERRORS;
}

// Frees the memory after a successful destroy only; a failed one leaves the handle allocated.
int __MutexDestruct(__Mutex *handle)
{
    int err = pthread_mutex_destroy(&handle->mutex);
    if (err != 0) {
        reportFailure("pthread_mutex_destroy()", err);
        return ___MUTEX_DESTROY_FAILED;
    }
    free(handle);
    return ___MUTEX_STATUS_NO_ERRORS;
}

int __MutexLock(__Mutex *handle)
{
    int err = pthread_mutex_lock(&handle->mutex);
    if (err != 0) {
        reportFailure("pthread_mutex_lock()", err);
        return ___MUTEX_LOCK_FAILED;
    }
    return ___MUTEX_STATUS_NO_ERRORS;
}

int __MutexTryLock(__Mutex *handle)
{
    int err = pthread_mutex_trylock(&handle->mutex);
    // A mutex that is already held is an expected outcome, so it gets its own status and no
    // message.
    if (err == EBUSY) {
        return ___MUTEX_TRYLOCK_UNSUCCESSFUL;
    }
    if (err != 0) {
        reportFailure("pthread_mutex_trylock()", err);
        return ___MUTEX_TRYLOCK_FAILED;
    }
    return ___MUTEX_STATUS_NO_ERRORS;
}

int __MutexUnlock(__Mutex *handle)
{
    int err = pthread_mutex_unlock(&handle->mutex);
    if (err != 0) {
        reportFailure("pthread_mutex_unlock()", err);
        return ___MUTEX_UNLOCK_FAILED;
    }
    return ___MUTEX_STATUS_NO_ERRORS;
}

const char *__MutexStatusToStr(int status)
{
    // Indexed by status, so the order must follow the enum, and the range test must name its last
    // value.
    static constexpr const char *names[] = {
        "___MUTEX_STATUS_NO_ERRORS",    "___MUTEX_MEM_ALLOC_FAILED",
        "___MUTEX_ATTR_INIT_FAILED",    "___MUTEX_ATTR_SETTYPE_FAILED",
        "___MUTEX_INIT_FAILED",         "___MUTEX_ATTR_DESTROY_FAILED",
        "___MUTEX_DESTROY_FAILED",      "___MUTEX_LOCK_FAILED",
        "___MUTEX_TRYLOCK_FAILED",      "___MUTEX_TRYLOCK_UNSUCCESSFUL",
        "___MUTEX_UNLOCK_FAILED",
    };
    if (status < 0 || status > ___MUTEX_UNLOCK_FAILED) {
        return "-undefined-";
    }
    return names[status];
}
