// Threads of the process besides the main thread: all detached, all with
// one stack size (QRM_THR_STK_SIZE, default 256000 bytes, read at every
// start).
//
// A ZoThread is a managed thread with a record in the process's thread
// list. Its user function loops while zoThreadIsAlive() is 1 for its own
// record; zoThreadDestruct() asks it to stop through the user-function slot
// (function -> NULL) and waits until the thread has left the user function
// (-> 666). A user function that returns by itself runs the exit function,
// and the thread then removes and frees its own record.
//
// A bare thread (zoThreadConstructDetached) has no record.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "foundation/sys/zo_mutex.h"

struct ZoThread;
using ZoThreadFn = void (*)(ZoThread *thread, void *userData);

// Slot values besides the user function itself.
enum : uintptr_t {
    ZO_THREAD_STOP_ASKED = 0,
    ZO_THREAD_STOPPED = 666,
    ZO_THREAD_ENDING = 667, // left its user function by itself
};

struct ZoThread {
    ZoThread *prev; // NULL at the head
    ZoThread *next;
    std::atomic<pthread_t> tid;
    // The only channel between the stopping thread and the stopped one.
    std::atomic<uintptr_t> userFunc;
    void *userData;
    ZoThreadFn exitFunc;
    const char *name; // the caller's, not copied
};

// Created by the sys module's start-up; guards the list and the count.
extern ZoMutex *globalProcessThreadListMutex;
extern ZoThread *globalProcessThreadList;
extern std::atomic<int32_t> globalProcessThreadCount;

enum { ZO_THREAD_DEFAULT_STACK = 256000 };

ZoThread *zoThreadConstruct(ZoThreadFn userFunc, void *userData, const char *name,
                            ZoThreadFn exitFunc);
int zoThreadDestruct(ZoThread *thread);
int zoThreadIsAlive(ZoThread *thread);
const char *zoThreadGetName(ZoThread *thread);
// The caller's record; NULL for a thread without one (the main thread).
ZoThread *zoThreadSelf(void);
pthread_t zoThreadIdSelf(void);
// The record stays in the list and is not freed.
int zoThreadCancel(ZoThread *thread);
// The new thread's id, or 0.
pthread_t zoThreadConstructDetached(void *(*start)(void *), void *arg);
