// Orderings that ThreadSanitizer cannot see by itself.
//
// libtbb is not built with ThreadSanitizer, so the ordering that handing a task to the pool gives
// (everything the caller did before happens before the task runs; a task's work happens before
// the caller that waited for it goes on) is invisible to the sanitizer. These annotations state
// exactly that ordering and no more, on a named address: QV_HAPPENS_BEFORE(a) in one thread and
// a later QV_HAPPENS_AFTER(a) in another order the first thread's earlier work before the
// second's later work. QV_IGNORE_ACCESSES_BEGIN/END make the sanitizer skip the memory accesses
// of the calling thread in between (synchronisation is still seen). Without ThreadSanitizer they
// are all nothing.
#pragma once

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#define QV_HAPPENS_AFTER(addr) __tsan_acquire(addr)
#define QV_HAPPENS_BEFORE(addr) __tsan_release(addr)
#define QV_IGNORE_ACCESSES_BEGIN() __tsan_ignore_thread_begin()
#define QV_IGNORE_ACCESSES_END() __tsan_ignore_thread_end()
#else
#define QV_HAPPENS_AFTER(addr) ((void)(addr))
#define QV_HAPPENS_BEFORE(addr) ((void)(addr))
#define QV_IGNORE_ACCESSES_BEGIN() ((void)0)
#define QV_IGNORE_ACCESSES_END() ((void)0)
#endif
