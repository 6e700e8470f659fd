#pragma once
// Scheduling hints for threads whose work is short and frequent.
#include <chrono>

namespace lurk {

// Asks the kernel for short time slices on the calling thread (Linux 6.12 and later honour it; older
// kernels accept and ignore it). The thread's share of the CPU is unchanged; only its turns are
// shorter, so when it wakes on a CPU busy with other threads it runs at once rather than after
// their slices. The nice value and policy are kept. False when the kernel refuses it.
bool request_short_slice(std::chrono::microseconds slice);

}  // namespace lurk
