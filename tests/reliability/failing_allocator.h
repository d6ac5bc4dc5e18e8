// SPDX-License-Identifier: MIT
// The reliability program's operator new, which can fail on schedule.
#ifndef ZARIDERE_TESTS_RELIABILITY_FAILING_ALLOCATOR_H_
#define ZARIDERE_TESTS_RELIABILITY_FAILING_ALLOCATOR_H_

// Allocations counted since arming; the one to fail (0: disarmed); whether
// it failed.
extern long g_alloc_count;
extern long g_fail_at;
extern bool g_failed;

#endif  // ZARIDERE_TESTS_RELIABILITY_FAILING_ALLOCATOR_H_
