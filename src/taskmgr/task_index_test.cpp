// The task index on its own: place order, ready marks, lookup by id with
// shared ids, a reused task address.

#include <gtest/gtest.h>

#include <list>
#include <vector>

#include "taskmgr/task_index.h"

namespace {

// Stands in for a task manager's list: the index never looks at a task, so
// the tasks are addresses of slots here.
class IndexFixture : public testing::Test {
 protected:
  SarnTask* T(int i) { return reinterpret_cast<SarnTask*>(&m_slots[i]); }
  // Inserts as the task manager does and lists it in the index.
  void AfterDynamic(int i, unsigned short id) {
    auto pos = m_list.end();
    while (pos != m_list.begin() && m_ids[Slot(*std::prev(pos))] <= 30) --pos;
    m_ids[i] = id;
    m_index.Add(T(i), id, SarnTaskIndex::AFTER_DYNAMIC, m_list.insert(pos, T(i)));
  }
  void AtEnd(int i, unsigned short id) {
    m_ids[i] = id;
    m_index.Add(T(i), id, SarnTaskIndex::AT_END, m_list.insert(m_list.end(), T(i)));
  }
  void Remove(int i) {
    SarnTaskIndex::ListPos pos;
    ASSERT_TRUE(m_index.Locate(T(i), &pos));
    m_index.Remove(T(i));
    m_list.erase(pos);
  }
  // Takes the marked tasks out in the index's order.
  std::vector<SarnTask*> DrainMarks() {
    std::vector<SarnTask*> order;
    while (SarnTask* t = m_index.FirstMarked()) {
      order.push_back(t);
      m_index.Unmark(t);
    }
    return order;
  }
  int Slot(SarnTask* t) { return static_cast<int>(reinterpret_cast<char*>(t) - m_slots); }

  char m_slots[64] = {};
  unsigned short m_ids[64] = {};
  std::list<SarnTask*> m_list;
  SarnTaskIndex m_index;
};

TEST_F(IndexFixture, MarksComeOutInListOrderWhateverTheMarkingOrder) {
  AtEnd(0, 1);          // static, appended
  AfterDynamic(1, 31);  // dynamic
  AfterDynamic(2, 7);   // a low id placed after the dynamic tasks
  AtEnd(3, 2);
  AfterDynamic(4, 32);
  AfterDynamic(5, 8);  // before 2: nearer the dynamic tasks
  const std::vector<SarnTask*> list(m_list.begin(), m_list.end());
  ASSERT_EQ((std::vector<SarnTask*>{T(1), T(4), T(5), T(2), T(0), T(3)}), list);
  for (int i : {3, 0, 5, 2, 4, 1}) m_index.Mark(T(i));
  m_index.Mark(T(2));  // twice is once
  EXPECT_EQ(list, DrainMarks());
  EXPECT_EQ(nullptr, m_index.FirstMarked());
}

TEST_F(IndexFixture, UnmarkedAndRemovedTasksAreSkipped) {
  for (int i = 0; i < 5; ++i) AfterDynamic(i, static_cast<unsigned short>(31 + i));
  for (int i = 0; i < 5; ++i) m_index.Mark(T(i));
  m_index.Unmark(T(1));
  Remove(0);
  Remove(3);
  EXPECT_EQ((std::vector<SarnTask*>{T(2), T(4)}), DrainMarks());
  // Marked again after an unmark: listed once more, in place.
  m_index.Mark(T(4));
  m_index.Mark(T(1));
  m_index.Unmark(T(4));
  m_index.Mark(T(4));
  EXPECT_EQ((std::vector<SarnTask*>{T(1), T(4)}), DrainMarks());
}

TEST_F(IndexFixture, AReusedAddressTakesItsNewPlace) {
  AfterDynamic(0, 31);
  AfterDynamic(1, 32);
  m_index.Mark(T(0));
  Remove(0);
  AfterDynamic(0, 33);  // the same address, now last
  m_index.Mark(T(1));
  m_index.Mark(T(0));
  EXPECT_EQ((std::vector<SarnTask*>{T(1), T(0)}), DrainMarks());
  EXPECT_EQ(nullptr, m_index.Find(31));
  EXPECT_EQ(T(0), m_index.Find(33));
}

TEST_F(IndexFixture, FindGivesTheFirstInListOrderOfTasksSharingAnId) {
  AtEnd(0, 5);
  AfterDynamic(1, 5);  // before 0 in the list
  AfterDynamic(2, 40);
  AtEnd(3, 5);
  EXPECT_EQ(T(1), m_index.Find(5));
  Remove(1);
  EXPECT_EQ(T(0), m_index.Find(5));
  Remove(0);
  EXPECT_EQ(T(3), m_index.Find(5));
  Remove(3);
  EXPECT_EQ(nullptr, m_index.Find(5));
  EXPECT_EQ(T(2), m_index.Find(40));
  EXPECT_EQ(1u, m_index.Size());
  SarnTaskIndex::ListPos pos;
  EXPECT_FALSE(m_index.Locate(T(0), &pos));
  m_index.Remove(T(0));  // not listed: ignored
  m_index.Mark(T(0));
  EXPECT_EQ(nullptr, m_index.FirstMarked());
}

}  // namespace
