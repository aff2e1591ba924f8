#ifndef SARN_TASKMGR_TASK_INDEX_H_
#define SARN_TASKMGR_TASK_INDEX_H_

// The task manager's indexes over its task list, kept beside the list under
// the task manager's lock (SarnTaskMgr::m_TaskMutex); nothing here locks.
//
// Each listed task has a place key that orders tasks exactly as the list
// does: dynamic tasks (id above 30) first in insertion order, then the other
// tasks, those inserted after the last dynamic task before those appended at
// the end.  The ready marks are a min-heap of place keys, so the first
// marked task in list order is found in O(log n).  A mark is a candidate, not
// a promise: the task manager checks the task before it runs it and unmarks
// it when it is not ready any more; a task that becomes ready must be marked.
// Tasks by id: a hash table holding, for each id, the first task in list
// order with that id.  Each task's element of the list is kept, so that a
// task is taken out of the list without walking it.
//
// The index never dereferences a task pointer.

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <vector>

class SarnTask;

class SarnTaskIndex {
 public:
  using ListPos = std::list<SarnTask*>::iterator;

  // Where a task enters the list.
  enum Place {
    AFTER_DYNAMIC,  // right after the last dynamic task (TMInsertTask)
    AT_END,         // at the end (TMInsertStaticTask)
  };

  // Lists task under id at place, pos being its element of the list; a task
  // already listed is left as it is.
  void Add(SarnTask* task, unsigned short id, Place place, ListPos pos);
  // Takes task out, with its mark; unknown tasks are ignored.
  void Remove(SarnTask* task);
  void Clear();
  std::size_t Size() const { return m_Entries.size(); }
  // False when task is not listed; else its element of the list in *pos.
  bool Locate(SarnTask* task, ListPos* pos) const;

  // The first listed task with id in list order, or null.
  SarnTask* Find(unsigned short id) const;

  // Marks a listed task as a candidate to run; marking twice is one mark.
  void Mark(SarnTask* task);
  void Unmark(SarnTask* task);
  // The marked task first in list order, or null.
  SarnTask* FirstMarked();

 private:
  struct Entry {
    int64_t llKey;
    unsigned short usID;
    bool bMarked;
    ListPos pos;
  };
  struct IdSlot {
    SarnTask* pFirst;  // the listed task with this id first in list order
    unsigned int ulCount;
  };
  struct HeapItem {
    int64_t llKey;
    SarnTask* pTask;
    bool operator>(const HeapItem& other) const { return llKey > other.llKey; }
  };

  // Drops heap items whose task was unmarked or removed since.
  void DropStale();

  std::unordered_map<SarnTask*, Entry> m_Entries;
  std::unordered_map<unsigned short, IdSlot> m_ByID;
  std::vector<HeapItem> m_Heap;  // min-heap on llKey; may hold stale items
  int64_t m_llDynamicSeq = 0;
  int64_t m_llFrontSeq = 0;
  int64_t m_llEndSeq = 0;
};

#endif  // SARN_TASKMGR_TASK_INDEX_H_
