/*
 * Checks that lurk::request_short_slice asks the kernel for a 200 µs time slice while leaving the
 * thread's policy and nice value as they were, and that the request is refused under SCHED_IDLE.
 * Each case reads the thread's attributes through the raw sched_getattr system call before and
 * after the request, then compares them.
 */
#include "util/sched.hpp"

#include <cstdint>
#include <cstring>
#include <thread>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Laid out as the kernel's struct sched_attr, so runtime holds the slice in nanoseconds: 200 µs
// reads back as 200000.
struct Attr {
    std::uint32_t size, policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime, deadline, period;
};

Attr current() {
    Attr a;
    std::memset(&a, 0, sizeof a);
    // Pid 0 means the calling thread; the size passed tells the kernel how many bytes of the
    // struct it may fill.
    EXPECT_EQ(::syscall(SYS_sched_getattr, 0, &a, sizeof a, 0), 0);
    return a;
}

struct Case {
    const char* name;
    int policy;
    int nice;
    bool honoured;
};

// Each case on a thread of its own: a thread may lower its own priority but not raise it back.
TEST(ShortSlice, KeepsPolicyAndNiceAndRefusesOtherClasses) {
    const Case cases[] = {
        {"normal, niced", SCHED_OTHER, 3, true},
        {"batch", SCHED_BATCH, 0, true},
        {"idle", SCHED_IDLE, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::thread([&c] {
            sched_param p{};
            ASSERT_EQ(::sched_setscheduler(0, c.policy, &p), 0);
            ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), c.nice), 0);
            const Attr before = current();
            EXPECT_EQ(lurk::request_short_slice(std::chrono::microseconds(200)), c.honoured);
            const Attr after = current();
            EXPECT_EQ(after.policy, static_cast<std::uint32_t>(c.policy));
            EXPECT_EQ(after.nice, c.nice);
            // Kernels before 6.12 take the request but report no slice.
            if (c.honoured && after.runtime != 0) {
                EXPECT_EQ(after.runtime, 200'000u);
            }
            if (!c.honoured) {
                EXPECT_EQ(after.runtime, before.runtime);
            }
        }).join();
    }
}

}  // namespace
