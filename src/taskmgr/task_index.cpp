#include "taskmgr/task_index.h"

#include <algorithm>
#include <functional>

#include "sarn/task_mgr.h"

namespace {

// Place keys: dynamic tasks count up from 1, the other tasks lie around
// kOtherBase (those inserted after the last dynamic task count down from it,
// those appended count up), far above every dynamic key.
const int64_t kOtherBase = int64_t{1} << 62;

}  // namespace

void SarnTaskIndex::Add(SarnTask* task, unsigned short id, Place place, ListPos pos) {
  if (task == nullptr || m_Entries.count(task) != 0) return;
  int64_t key;
  if (place == AT_END) {
    key = kOtherBase + ++m_llEndSeq;
  } else if (id > SARN_MAX_STATIC_TASK_ID) {
    key = ++m_llDynamicSeq;
  } else {
    key = kOtherBase - ++m_llFrontSeq;
  }
  m_Entries.emplace(task, Entry{key, id, false, pos});
  auto slot = m_ByID.find(id);
  if (slot == m_ByID.end()) {
    m_ByID.emplace(id, IdSlot{task, 1});
    return;
  }
  ++slot->second.ulCount;
  if (m_Entries.at(slot->second.pFirst).llKey > key) slot->second.pFirst = task;
}

void SarnTaskIndex::Remove(SarnTask* task) {
  auto it = m_Entries.find(task);
  if (it == m_Entries.end()) return;
  const unsigned short id = it->second.usID;
  m_Entries.erase(it);
  auto slot = m_ByID.find(id);
  if (slot != m_ByID.end()) {
    if (--slot->second.ulCount == 0) {
      m_ByID.erase(slot);
    } else if (slot->second.pFirst == task) {
      // Another task shares the id: the next one in list order takes over.
      SarnTask* first = nullptr;
      int64_t firstKey = 0;
      for (const auto& entry : m_Entries) {
        if (entry.second.usID != id) continue;
        if (first == nullptr || entry.second.llKey < firstKey) {
          first = entry.first;
          firstKey = entry.second.llKey;
        }
      }
      slot->second.pFirst = first;
    }
  }
  DropStale();
}

void SarnTaskIndex::Clear() {
  m_Entries.clear();
  m_ByID.clear();
  m_Heap.clear();
}

bool SarnTaskIndex::Locate(SarnTask* task, ListPos* pos) const {
  auto it = m_Entries.find(task);
  if (it == m_Entries.end()) return false;
  *pos = it->second.pos;
  return true;
}

SarnTask* SarnTaskIndex::Find(unsigned short id) const {
  auto slot = m_ByID.find(id);
  return slot == m_ByID.end() ? nullptr : slot->second.pFirst;
}

void SarnTaskIndex::Mark(SarnTask* task) {
  auto it = m_Entries.find(task);
  if (it == m_Entries.end() || it->second.bMarked) return;
  it->second.bMarked = true;
  m_Heap.push_back(HeapItem{it->second.llKey, task});
  std::push_heap(m_Heap.begin(), m_Heap.end(), std::greater<HeapItem>());
}

void SarnTaskIndex::Unmark(SarnTask* task) {
  auto it = m_Entries.find(task);
  if (it == m_Entries.end()) return;
  it->second.bMarked = false;
  DropStale();
}

SarnTask* SarnTaskIndex::FirstMarked() {
  DropStale();
  return m_Heap.empty() ? nullptr : m_Heap.front().pTask;
}

void SarnTaskIndex::DropStale() {
  while (!m_Heap.empty()) {
    const HeapItem& top = m_Heap.front();
    auto it = m_Entries.find(top.pTask);
    // A removed task's address may be listed again for a new task: the key
    // tells them apart.
    if (it != m_Entries.end() && it->second.bMarked && it->second.llKey == top.llKey) return;
    std::pop_heap(m_Heap.begin(), m_Heap.end(), std::greater<HeapItem>());
    m_Heap.pop_back();
  }
}
