// SPDX-License-Identifier: MIT
// The worker of the reliability runs: a process that binds a few handles
// and puts and gets self-checking items until told to stop, and counts
// what it saw. Every item names its host, service, writer and sequence
// number and carries a checksum, so that a get can tell a lost, stale,
// crossed or torn item from a right one by itself.
#ifndef ZARIDERE_TESTS_RELIABILITY_WORKER_H_
#define ZARIDERE_TESTS_RELIABILITY_WORKER_H_

#include <cstdint>
#include <map>
#include <string>

namespace zaridere::reliability {

// What one worker counted. Failures are lost + stale + crossed + torn +
// false_ok; everything else is a figure.
struct Tally {
  uint64_t ops = 0;
  uint64_t puts_ok = 0;
  uint64_t gets_ok = 0;
  uint64_t not_connected = 0;  // told that the session went or is out of reach
  uint64_t no_data = 0;        // a put refused, or a get of nothing stored
  uint64_t lost = 0;      // own item gone while nothing said the session went
  uint64_t stale = 0;     // own item older than the last put answered SM_OK
  uint64_t crossed = 0;   // an item of another host or service
  uint64_t torn = 0;      // an item whose checksum does not hold
  uint64_t false_ok = 0;  // a put answered SM_OK whose item never read back
  uint64_t puts_refused = 0;  // puts answered SM_NO_DATA
  // Items answered SM_OK that a worker stopped expecting because the
  // library said their session went (SM_NOT_CONNECTED): a fault took them
  // away from outside, with their folder or their session's file.
  uint64_t given_up = 0;
  uint64_t forks = 0;
  uint64_t self_faults = 0;

  uint64_t Failures() const { return lost + stale + crossed + torn + false_ok; }
  void Add(const Tally& t);
  std::string Text() const;
  static bool Parse(const std::string& text, Tally* out);
};

// Builds an item's bytes; `size` at least 64.
std::string MakeItem(const std::string& host, const std::string& service,
                     const std::string& item, uint64_t seq, size_t size);

// Checks an item's bytes: 0 right (seq in *seq), 1 torn, 2 crossed.
int CheckItem(const std::string& bytes, const std::string& host,
              const std::string& service, const std::string& item,
              uint64_t* seq);

// The worker's main: args host, services, id, control dir, seed, options
// ("f" self faults, "k" forks). Runs until <dir>/stop exists; answers
// quiet-point reports when <dir>/quiet-<n> appears.
int RunWorker(const std::string& host, int services, int id,
              const std::string& dir, uint32_t seed,
              const std::string& options);

}  // namespace zaridere::reliability

#endif  // ZARIDERE_TESTS_RELIABILITY_WORKER_H_
