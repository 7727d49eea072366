#include "foundation/sys/zo_thread.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/sys/zo_time.h"

ZoMutex *globalProcessThreadListMutex = nullptr;
ZoThread *globalProcessThreadList = nullptr;
std::atomic<int32_t> globalProcessThreadCount{0};

namespace {

// Read at every start, so a change of the environment applies to the next
// thread. A value that is not a number reads as 0, which every platform
// refuses.
size_t stackSize()
{
    const char *text = getenv("QRM_THR_STK_SIZE");
    if (text == nullptr) {
        return ZO_THREAD_DEFAULT_STACK;
    }
    return static_cast<size_t>(strtoul(text, nullptr, 10));
}

bool listLock()
{
    if (globalProcessThreadListMutex == nullptr) {
        return false;
    }
    return zoMutexLock(globalProcessThreadListMutex) == 0;
}

bool listUnlock()
{
    return zoMutexUnlock(globalProcessThreadListMutex) == 0;
}

// Both under the list mutex.
void link(ZoThread *t)
{
    t->prev = nullptr;
    t->next = globalProcessThreadList;
    if (globalProcessThreadList != nullptr) {
        globalProcessThreadList->prev = t;
    }
    globalProcessThreadList = t;
    globalProcessThreadCount.fetch_add(1, std::memory_order_relaxed);
}

void unlink(ZoThread *t)
{
    if (t->prev != nullptr) {
        t->prev->next = t->next;
    } else {
        globalProcessThreadList = t->next;
    }
    if (t->next != nullptr) {
        t->next->prev = t->prev;
    }
    t->prev = nullptr;
    t->next = nullptr;
    globalProcessThreadCount.fetch_sub(1, std::memory_order_relaxed);
}

bool inList(const ZoThread *t)
{
    for (ZoThread *p = globalProcessThreadList; p != nullptr; p = p->next) {
        if (p == t) {
            return true;
        }
    }
    return false;
}

// Detached, with the stack size; false after the error line.
bool prepareAttributes(pthread_attr_t *attr, size_t size)
{
    pthread_attr_init(attr);
    int status = pthread_attr_setdetachstate(attr, PTHREAD_CREATE_DETACHED);
    if (status != 0) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "Failed to setup detached thread %d,%s\n",
                 status, strerror(status));
        pthread_attr_destroy(attr);
        return false;
    }
    status = pthread_attr_setstacksize(attr, size);
    if (status != 0) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 "Failed to set thread size to %d. status:%d,%s\n", (int)size, status,
                 strerror(status));
        pthread_attr_destroy(attr);
        return false;
    }
    return true;
}

void *zoThreadEntry(void *arg)
{
    auto *t = static_cast<ZoThread *>(arg);
    t->tid.store(pthread_self(), std::memory_order_relaxed);
    uintptr_t fn = t->userFunc.load(std::memory_order_acquire);
    if (fn == ZO_THREAD_STOP_ASKED) {
        t->userFunc.store(ZO_THREAD_STOPPED, std::memory_order_release);
        return nullptr;
    }
    reinterpret_cast<ZoThreadFn>(fn)(t, t->userData);

    // Either a stop was asked (the slot is NULL: the asking thread frees
    // the record once it sees 666), or the function ended by itself. The
    // exchange decides which, also when a stop is asked at this moment.
    if (!t->userFunc.compare_exchange_strong(fn, ZO_THREAD_ENDING, std::memory_order_acq_rel)) {
        t->userFunc.store(ZO_THREAD_STOPPED, std::memory_order_release);
        return nullptr;
    }
    if (t->exitFunc != nullptr) {
        t->exitFunc(t, t->userData);
    }
    if (!listLock()) {
        ZO_TRACE_CORE(" - error in zoMutexLock()\n");
    }
    unlink(t);
    const int32_t count = globalProcessThreadCount.load(std::memory_order_relaxed);
    if (!listUnlock()) {
        ZO_TRACE_CORE(" - error in zoMutexLock()\n");
    }
    ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_DEBUG,
             " - thread %lx (pthread %lx) count:%d exiting system\n",
             (unsigned long)(uintptr_t)t, (unsigned long)pthread_self(), count);
    bvFree(t);
    return nullptr;
}

} // namespace

ZoThread *zoThreadConstruct(ZoThreadFn userFunc, void *userData, const char *name,
                            ZoThreadFn exitFunc)
{
    const size_t size = stackSize();
    if (userFunc == nullptr) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "userFunc is NULL\n");
        return nullptr;
    }
    auto *t = static_cast<ZoThread *>(bvCalloc(1, sizeof(ZoThread)));
    if (t == nullptr) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, " - error in zoCalloc()\n");
        return nullptr;
    }
    t->userFunc.store(reinterpret_cast<uintptr_t>(userFunc), std::memory_order_relaxed);
    t->userData = userData;
    t->exitFunc = exitFunc;
    t->name = name != nullptr ? name : "anonymous";
    if (!listLock()) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, " - zoMutexLock() failed\n");
        bvFree(t);
        return nullptr;
    }
    link(t);
    if (!listUnlock()) {
        ZO_TRACE_CORE(" - zoMutexUnlock() failed\n");
    }

    pthread_attr_t attr;
    bool started = prepareAttributes(&attr, size);
    if (started) {
        pthread_t tid;
        const int status = pthread_create(&tid, &attr, zoThreadEntry, t);
        pthread_attr_destroy(&attr);
        if (status != 0) {
            ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                     " - pthread_create() failed [errno=%d, %s] count %d\n", status,
                     strerror(status), (int)globalProcessThreadCount.load());
            started = false;
        } else if (listLock()) {
            // The thread stores its id itself too; a thread that already
            // ended by itself has freed the record, so only a listed one
            // is touched here.
            if (inList(t)) {
                t->tid.store(tid, std::memory_order_relaxed);
            }
            listUnlock();
        }
    }
    if (!started) {
        if (!listLock()) {
            ZO_TRACE_CORE(" - zoMutexLock() failed\n");
        }
        unlink(t);
        if (!listUnlock()) {
            ZO_TRACE_CORE(" - zoMutexUnlock() failed\n");
        }
        bvFree(t);
        return nullptr;
    }
    zoSleep(1);
    return t;
}

int zoThreadDestruct(ZoThread *thread)
{
    if (thread == nullptr) {
        return 0;
    }
    if (zoThreadSelf() == thread) {
        ZO_TRACE_CORE(" - thread is trying to kill itself!\n");
    }
    if (!listLock()) {
        ZO_TRACE_CORE(" - error in zoMutexLock()\n");
    }
    // The record is read only while it is on the list: a thread that ended
    // by itself frees its record only after taking it off under this lock.
    if (!inList(thread)) {
        listUnlock();
        return 0;
    }
    uintptr_t slot = thread->userFunc.load(std::memory_order_acquire);
    bool asked = false;
    while (slot != ZO_THREAD_STOP_ASKED && slot != ZO_THREAD_STOPPED && slot != ZO_THREAD_ENDING) {
        if (thread->userFunc.compare_exchange_weak(slot, ZO_THREAD_STOP_ASKED,
                                                   std::memory_order_acq_rel)) {
            asked = true;
            break;
        }
    }
    if (!listUnlock()) {
        ZO_TRACE_CORE(" - error in zoMutexLock()\n");
    }
    if (!asked) {
        // It left its user function by itself (or another caller is
        // stopping it): wait until its record is gone, exit function run.
        for (;;) {
            if (!listLock()) {
                ZO_TRACE_CORE(" - error in zoMutexLock()\n");
            }
            const bool present = inList(thread);
            listUnlock();
            if (!present) {
                return 0;
            }
            zoSleep(1);
        }
    }
    // The thread stores 666 once it has left its user function; the record
    // is then ours to free.
    while (thread->userFunc.load(std::memory_order_acquire) != ZO_THREAD_STOPPED) {
        zoSleep(1);
    }
    if (!listLock()) {
        ZO_TRACE_CORE(" - error in zoMutexLock()\n");
    }
    unlink(thread);
    if (!listUnlock()) {
        ZO_TRACE_CORE(" - error in zoMutexLock()\n");
    }
    bvFree(thread);
    return 0;
}

int zoThreadIsAlive(ZoThread *thread)
{
    return thread->userFunc.load(std::memory_order_acquire) != ZO_THREAD_STOP_ASKED ? 1 : 0;
}

const char *zoThreadGetName(ZoThread *thread)
{
    return thread->name;
}

ZoThread *zoThreadSelf(void)
{
    if (!listLock()) {
        return nullptr;
    }
    const pthread_t self = pthread_self();
    ZoThread *found = nullptr;
    for (ZoThread *p = globalProcessThreadList; p != nullptr; p = p->next) {
        if (pthread_equal(p->tid.load(std::memory_order_relaxed), self)) {
            found = p;
            break;
        }
    }
    listUnlock();
    return found;
}

pthread_t zoThreadIdSelf(void)
{
    return pthread_self();
}

int zoThreadCancel(ZoThread *thread)
{
    return pthread_cancel(thread->tid.load(std::memory_order_relaxed));
}

pthread_t zoThreadConstructDetached(void *(*start)(void *), void *arg)
{
    const size_t size = stackSize();
    ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_DEBUG, "Thread stack size is %d\n", (int)size);
    pthread_attr_t attr;
    if (!prepareAttributes(&attr, size)) {
        return 0;
    }
    pthread_t tid;
    const int status = pthread_create(&tid, &attr, start, arg);
    pthread_attr_destroy(&attr);
    if (status != 0) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "Failed to create detached thread %d,%s\n",
                 status, strerror(status));
        return 0;
    }
    return tid;
}
