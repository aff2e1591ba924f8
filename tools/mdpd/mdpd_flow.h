#ifndef SARN_TOOLS_MDPD_MDPD_FLOW_H_
#define SARN_TOOLS_MDPD_MDPD_FLOW_H_

// The total of bytes queued for every receiver of sarn-mdpd, and the senders
// paused because of it (--max-queued-total).  While the total is above the
// cap, a sender whose frame went to a receiver holding at least its share
// of the cap (the cap divided among the receivers with a backlog) is
// paused: it is not read until that receiver's backlog has fallen to half
// that share, the receiver closed, or the total fell to half the cap.  The
// fullest receiver always holds at least its share, so the senders that
// fill it are the ones held back; no frame already read is dropped.  The
// total can pass the cap by at most one frame per sender.
// Connections are named by their ids.  Any thread: Changed, OverShare and
// the counts take no lock (the event loops call Changed for every frame
// they count in or out); the paused senders are kept under a lock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

class MdpdFlow {
 public:
  explicit MdpdFlow(std::size_t cap) : m_ulCap(cap) {}

  // A backlog went from before to after bytes.
  void Changed(std::size_t before, std::size_t after);
  std::size_t Total() const { return m_ulTotal.load(std::memory_order_relaxed); }
  std::size_t Peak() const { return m_ulPeak.load(std::memory_order_relaxed); }
  std::size_t Cap() const { return m_ulCap; }

  // True when the total is above the cap and a receiver holding backlog
  // bytes has at least its share: its sender is to be paused.
  bool OverShare(std::size_t backlog) const;

  // sender was paused for receiver, which holds backlog bytes.
  void Paused(std::uint64_t sender, std::uint64_t receiver, std::size_t backlog);
  // receiver's backlog fell to backlog bytes, or it closed: appends the
  // senders that may go on to out (and forgets them).
  void Drained(std::uint64_t receiver, std::size_t backlog, bool closed,
               std::vector<std::uint64_t>* out);
  // sender closed while paused.
  void Forget(std::uint64_t sender);
  std::size_t PausedCount() const { return m_ulPaused.load(std::memory_order_relaxed); }

 private:
  struct Waiters {
    std::vector<std::uint64_t> m_vecSenders;
    std::size_t m_ulResumeAt = 0;  // backlog at or below which they go on
  };
  void Release(Waiters* w, std::vector<std::uint64_t>* out);

  std::size_t Share() const;

  std::size_t m_ulCap;
  std::atomic<std::size_t> m_ulTotal{0};
  std::atomic<std::size_t> m_ulPeak{0};
  std::atomic<std::size_t> m_ulNonEmpty{0};  // receivers with a backlog
  std::atomic<std::size_t> m_ulPaused{0};    // m_mapReceiverOf.size()
  std::mutex m_mutex;
  std::unordered_map<std::uint64_t, Waiters> m_mapWaiters;           // by receiver
  std::unordered_map<std::uint64_t, std::uint64_t> m_mapReceiverOf;  // by sender
};

#endif  // SARN_TOOLS_MDPD_MDPD_FLOW_H_
