#pragma once
// Handing freed heap back to the system.

namespace lurk {

// glibc keeps what a burst freed in its per-thread arenas, where RSS still counts it; this returns
// their free pages to the kernel. It walks every arena (milliseconds on a large heap), so callers
// run it once after a burst has drained, never on a path that a peer is waiting on. A no-op where
// the C library has no such call.
void give_back_free_memory() noexcept;

}  // namespace lurk
