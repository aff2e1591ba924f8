#ifndef SARN_TOOLS_MDPD_MDPD_GRACE_H_
#define SARN_TOOLS_MDPD_MDPD_GRACE_H_

// Grace periods between sarn-mdpd's event loops.  A loop reads shared
// objects (route table entries, other loops' connections) without a lock,
// and only while it handles one reactor dispatch.  An object taken out of
// reach is freed once every loop has begun a new dispatch since: each loop
// calls Quiescent between two dispatches, holding nothing shared then.  An
// idle loop passes that point at least at every tick of its timer.

#include <atomic>
#include <cstdint>
#include <memory>

class MdpdGrace {
 public:
  explicit MdpdGrace(unsigned int loops)
      : m_uLoops(loops), m_pSeen(new std::atomic<std::uint64_t>[loops]) {
    for (unsigned int i = 0; i < loops; ++i) m_pSeen[i].store(0);
  }

  // Called by loop between two dispatches.
  void Quiescent(unsigned int loop) { m_pSeen[loop].store(m_ulEpoch.load()); }

  // Called by a loop that has stopped for good.
  void Offline(unsigned int loop) { m_pSeen[loop].store(~static_cast<std::uint64_t>(0)); }

  // Called after an object was taken out of reach; returns the ticket that
  // Passed reports on.
  std::uint64_t Retire() { return m_ulEpoch.fetch_add(1); }

  // True once no loop can still hold what was retired with ticket.
  bool Passed(std::uint64_t ticket) const {
    for (unsigned int i = 0; i < m_uLoops; ++i)
      if (m_pSeen[i].load() <= ticket) return false;
    return true;
  }

 private:
  const unsigned int m_uLoops;
  std::unique_ptr<std::atomic<std::uint64_t>[]> m_pSeen;
  std::atomic<std::uint64_t> m_ulEpoch{1};
};

#endif  // SARN_TOOLS_MDPD_MDPD_GRACE_H_
