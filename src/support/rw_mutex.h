#ifndef SARN_SUPPORT_RW_MUTEX_H_
#define SARN_SUPPORT_RW_MUTEX_H_

#include <pthread.h>

// A reader/writer lock that lets a waiting writer in before readers that
// arrive after it.  Readers still share the lock with each other, but a
// steady stream of overlapping lookups can no longer keep a registration
// out: once a writer waits, new readers queue behind it.
//
// The member names are those ACE's guards call (ACE_Read_Guard,
// ACE_Write_Guard, ACE_Guard), so the lock drops in where an
// ACE_RW_Thread_Mutex was.  Not recursive: a thread holding the read lock
// must not take it again while a writer may be waiting.
class SarnRWMutex {
 public:
  SarnRWMutex();
  ~SarnRWMutex();
  SarnRWMutex(const SarnRWMutex&) = delete;
  SarnRWMutex& operator=(const SarnRWMutex&) = delete;

  int acquire_read();
  int acquire_write();
  int acquire() { return acquire_write(); }
  int tryacquire_read();
  int tryacquire_write();
  int tryacquire() { return tryacquire_write(); }
  int release();
  int remove() { return 0; }

 private:
  pthread_rwlock_t m_Lock;
};

#endif  // SARN_SUPPORT_RW_MUTEX_H_
