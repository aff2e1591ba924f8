#ifndef SARN_SUPPORT_SPIN_WAIT_H_
#define SARN_SUPPORT_SPIN_WAIT_H_

// A short busy wait before a thread blocks.  When work is handed from one
// thread to another that has just gone idle, a wait that polls for a few
// tens of microseconds first takes the work without the sleep and wake-up
// of a blocking call; a thread that finds nothing within the budget blocks
// as before, so an idle process burns no more than that per hand-off.

#include <functional>

// Calls ready() until it returns true or about 50 microseconds have passed;
// returns its last result.  ready() must be cheap and must not block.
bool SarnSpinUntil(const std::function<bool()>& ready);

#endif  // SARN_SUPPORT_SPIN_WAIT_H_
