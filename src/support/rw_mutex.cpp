#include "support/rw_mutex.h"

#include <cstdlib>

SarnRWMutex::SarnRWMutex() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // glibc's default lets readers overtake a waiting writer; this kind does
  // not.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  if (pthread_rwlock_init(&m_Lock, &attr) != 0) std::abort();
  pthread_rwlockattr_destroy(&attr);
}

SarnRWMutex::~SarnRWMutex() { pthread_rwlock_destroy(&m_Lock); }

// ACE's convention: 0 on success, -1 on failure.
int SarnRWMutex::acquire_read() { return pthread_rwlock_rdlock(&m_Lock) == 0 ? 0 : -1; }
int SarnRWMutex::acquire_write() { return pthread_rwlock_wrlock(&m_Lock) == 0 ? 0 : -1; }
int SarnRWMutex::tryacquire_read() { return pthread_rwlock_tryrdlock(&m_Lock) == 0 ? 0 : -1; }
int SarnRWMutex::tryacquire_write() { return pthread_rwlock_trywrlock(&m_Lock) == 0 ? 0 : -1; }
int SarnRWMutex::release() { return pthread_rwlock_unlock(&m_Lock) == 0 ? 0 : -1; }
