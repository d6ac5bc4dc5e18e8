// SPDX-License-Identifier: MIT
#include "common/random.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace zaridere {
namespace {

// Handle tokens take the low 32 bits and session tags all 64: calls from
// several threads in the same clock ticks must differ in both, and every
// bit must vary.
TEST(RandomBits, CallsFromManyThreadsDifferInEveryPart) {
  constexpr int kThreads = 4;
  constexpr int kEach = 5000;
  std::mutex mutex;
  std::vector<uint64_t> all;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<uint64_t> mine;
      for (int i = 0; i < kEach; ++i) mine.push_back(RandomBits());
      std::lock_guard<std::mutex> lock(mutex);
      all.insert(all.end(), mine.begin(), mine.end());
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<uint64_t> whole;
  std::set<uint32_t> low;
  uint64_t ones = 0;
  uint64_t zeros = 0;
  for (uint64_t v : all) {
    whole.insert(v);
    low.insert(static_cast<uint32_t>(v));
    ones |= v;
    zeros |= ~v;
  }
  EXPECT_EQ(whole.size(), all.size());
  // 20,000 draws of 32 bits meet by chance with odds of about 1 in 20.
  EXPECT_GE(low.size(), all.size() - 2);
  EXPECT_EQ(ones, ~uint64_t{0});
  EXPECT_EQ(zeros, ~uint64_t{0});
}

}  // namespace
}  // namespace zaridere
