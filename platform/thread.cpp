// Threads and mutexes over pthreads, with a bounded join.
#include <cerrno>
#include <ctime>
#include <pthread.h>

#include "platform/support.h"

// Wraps pthread threads and mutexes in small handles taken from the default pool. A thread handle
// from thread_create lives until thread_detach or a successful thread_join frees it, so it must
// not be used after either. Failed creation returns null with errno set; the mutex calls other
// than mutex_new ignore a null handle.
struct thread {
    pthread_t id;
};

struct mutex {
    pthread_mutex_t m;
};

namespace {

mempool_t *pool() { return mempool_default(); }

timespec deadline_after(long ms)
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += (ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

}  // namespace

extern "C" {

thread_t *thread_start(thread_func_t fn, void *arg, int *err)
{
    *err = 0;
    if (!fn) {
        *err = EINVAL;
        return nullptr;
    }
    auto *t = static_cast<thread *>(mempool_alloc(pool(), sizeof(thread)));
    if (!t) {
        *err = ENOMEM;
        return nullptr;
    }
    int rc = pthread_create(&t->id, nullptr, fn, arg);
    if (rc != 0) {
        mempool_free(pool(), t);
        *err = rc;
        return nullptr;
    }
    return t;
}

thread_t *thread_create(thread_func_t fn, void *arg)
{
    int err;
    thread_t *t = thread_start(fn, arg, &err);
    if (!t)
        errno = err;
    return t;
}

int thread_join(thread_t *t, long timeout_ms, void **result)
{
    if (!t)
        return THREAD_FAILED;
    void *value = nullptr;
    int rc;
    if (timeout_ms <= 0) {
        rc = pthread_join(t->id, &value);
    } else {
        timespec until = deadline_after(timeout_ms);
        rc = pthread_timedjoin_np(t->id, &value, &until);
        if (rc == ETIMEDOUT)
            return THREAD_TIMEDOUT;
    }
    if (rc != 0)
        return THREAD_FAILED;
    if (result)
        *result = value;
    mempool_free(pool(), t);
    return THREAD_SUCCESS;
}

// Lets the thread run on by itself; the handle is released either way.
int thread_detach(thread_t *t)
{
    if (!t)
        return THREAD_FAILED;
    int rc = pthread_detach(t->id);
    mempool_free(pool(), t);
    return rc == 0 ? THREAD_SUCCESS : THREAD_FAILED;
}

// No thread-kit state outlives its threads, so there is nothing to undo.
void thread_atexit(void) {}

mutex_t *mutex_new(void)
{
    auto *m = static_cast<mutex *>(mempool_alloc(pool(), sizeof(mutex)));
    if (!m)
        return nullptr;
    int rc = pthread_mutex_init(&m->m, nullptr);
    if (rc != 0) {
        mempool_free(pool(), m);
        errno = rc;
        return nullptr;
    }
    return m;
}

void mutex_lock(mutex_t *m)
{
    if (m)
        pthread_mutex_lock(&m->m);
}

void mutex_unlock(mutex_t *m)
{
    if (m)
        pthread_mutex_unlock(&m->m);
}

void mutex_delete(mutex_t *m)
{
    if (!m)
        return;
    pthread_mutex_destroy(&m->m);
    mempool_free(pool(), m);
}

}  // extern "C"
