#ifndef SARN_BENCH_BENCH_ROUNDS_H_
#define SARN_BENCH_BENCH_ROUNDS_H_

// Rounds of a figure measured beside its baseline in one run.  A bench
// measures baseline and Sarn alternately, round after round (the machine is
// shared and noisy: interleaving spreads the noise over both), keeps every
// sample, and prints each side's median with its minimum and maximum, then
// one line "ratio <figure> <value>" where a value above 1 means Sarn is ahead
// of its baseline (for times the ratio is baseline / Sarn, for rates Sarn /
// baseline).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace sarn_bench {

// Rounds of each figure; SARN_BENCH_ROUNDS overrides (at least 3).
inline int Rounds(int fallback = 5) {
  const char* env = std::getenv("SARN_BENCH_ROUNDS");
  int n = env != nullptr ? std::atoi(env) : fallback;
  return n < 3 ? 3 : n;
}

class Samples {
 public:
  void Add(double value) { m_values.push_back(value); }
  size_t Count() const { return m_values.size(); }
  double Median() const {
    std::vector<double> v = m_values;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    if (n == 0) return 0;
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  // The value below which share (0..1) of the samples lie.
  double Percentile(double share) const {
    std::vector<double> v = m_values;
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(share * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
  }
  double Min() const { return m_values.empty() ? 0 : *std::min_element(m_values.begin(), m_values.end()); }
  double Max() const { return m_values.empty() ? 0 : *std::max_element(m_values.begin(), m_values.end()); }

 private:
  std::vector<double> m_values;
};

enum Better { LOWER_IS_BETTER, HIGHER_IS_BETTER };

// Prints both sides of figure (samples in unit) and its ratio line.
inline void Report(const std::string& figure, const char* unit, const char* baselineName,
                   const Samples& baseline, const Samples& sarn, Better better) {
  std::printf("%s (%s, median [min .. max] of %zu rounds)\n", figure.c_str(), unit,
              sarn.Count());
  std::printf("  %-28s %12.1f  [%.1f .. %.1f]\n", baselineName, baseline.Median(), baseline.Min(),
              baseline.Max());
  std::printf("  %-28s %12.1f  [%.1f .. %.1f]\n", "Sarn", sarn.Median(), sarn.Min(), sarn.Max());
  double ratio = 0;
  if (baseline.Median() > 0 && sarn.Median() > 0) {
    ratio = better == LOWER_IS_BETTER ? baseline.Median() / sarn.Median()
                                      : sarn.Median() / baseline.Median();
  }
  std::printf("ratio %s %.3f\n", figure.c_str(), ratio);
  std::fflush(stdout);
}

// Fails the bench with a message (a receiver saw a wrong frame or timed out).
[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "bench failed: %s\n", what.c_str());
  std::fflush(stdout);
  std::exit(1);
}

// How long a receiver waits for what it expects before the bench fails.
const std::chrono::seconds kReceiveTimeout(10);

// Waits on cv (lock held) until ready() holds; fails the bench naming what
// was awaited when kReceiveTimeout passes first.
template <class Ready>
void WaitOrFail(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Ready ready,
                const std::string& what) {
  if (!cv.wait_for(lock, kReceiveTimeout, ready)) Fail("timed out waiting for " + what);
}

// A reusable one-shot signal between the thread that finishes a round and
// the one that waits for it: Set opens it, Wait waits (bounded) and closes it
// again for the next round.
class Done {
 public:
  void Set() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bDone = true;
    m_cond.notify_all();
  }
  void Wait(const std::string& what = "the last response") {
    std::unique_lock<std::mutex> lock(m_mutex);
    WaitOrFail(m_cond, lock, [this] { return m_bDone; }, what);
    m_bDone = false;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  bool m_bDone = false;
};

}  // namespace sarn_bench

#endif  // SARN_BENCH_BENCH_ROUNDS_H_
