// SPDX-License-Identifier: MIT
// Throughput of the payload codec beside OpenSSL's base64 block calls, on
// the same inputs in the same run. Every figure is in bytes of the item per
// second (for encode and decode: the binary bytes, not the text), so the
// ratios compare like with like. Ours include what the calls must do and
// OpenSSL's do not: a new zero-filled result block per call, and for decode
// the validation of every byte and the filtering of blanks and armour.
//
// After the usual output it prints a Markdown table of GB/s and ratios.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "codec/base64.h"
#include "codec/packed_payload.h"
#include "common/platform.h"

namespace zaridere {
namespace {

using Bytes = std::vector<uint8_t>;

// The numeric value seeds MakeItem and is part of GetInput's cache key, so reordering the kinds
// changes the generated data and makes figures from earlier runs hard to compare.
enum class Kind { kRandom, kText, kRuns };
// Both main's registrations and the table's rows loop over this list. A new kind also needs a case
// in KindName and in MakeItem.
constexpr Kind kKinds[] = {Kind::kRandom, Kind::kText, Kind::kRuns};
constexpr size_t kSizes[] = {64, 4 << 10, 64 << 10, 4 << 20};

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kRandom:
      return "random";
    case Kind::kText:
      return "text";
    case Kind::kRuns:
      return "runs";
  }
  return "?";
}

// The shifts drop any remainder, so 1536 would print as "1KiB". The sizes in kSizes must give
// distinct names, because the table finds its rates by them.
std::string SizeName(size_t n) {
  if (n >= (1 << 20)) return std::to_string(n >> 20) + "MiB";
  if (n >= (1 << 10)) return std::to_string(n >> 10) + "KiB";
  return std::to_string(n) + "B";
}

// Returns exactly n bytes, which GetInput relies on when it passes n as the length. The seed
// depends only on kind and size, so each run of the program measures the same data: 64 bytes of
// text seed with 64 * 31 + 1 = 1985.
Bytes MakeItem(Kind kind, size_t n) {
  std::mt19937_64 rng(n * 31 + static_cast<int>(kind));
  Bytes item;
  item.reserve(n);
  switch (kind) {
    case Kind::kRandom:
      // Incompressible: about one 0xFF in 256 bytes, which packing escapes.
      while (item.size() < n) item.push_back(static_cast<uint8_t>(rng()));
      break;
    case Kind::kText: {
      // Words, blanks, punctuation and line breaks: no 0xFF, few runs.
      static const char* const kWords[] = {
          "session",     "item",  "the",     "of",        "and",
          "handle",      "value", "host",    "service",   "record",
          "bytes",       "a",     "to",      "is",        "in",
          "certificate", "key",   "default", "localhost", "shared"};
      while (item.size() < n) {
        const char* w = kWords[rng() % std::size(kWords)];
        while (*w != '\0' && item.size() < n) item.push_back(*w++);
        // One draw in 16 ends the word with a line break, one with a comma, and the other 14 with
        // a blank.
        const uint64_t r = rng() % 16;
        if (item.size() < n) item.push_back(r == 0 ? '\n' : r == 1 ? ',' : ' ');
      }
      break;
    }
    case Kind::kRuns:
      // Runs of 1 to 1000 equal bytes, 0xFF among the values.
      while (item.size() < n) {
        const uint8_t v = rng() % 8 == 0 ? 0xFF : static_cast<uint8_t>(rng());
        // The last run is cut at n. At 64 bytes, a first run of 64 or more (937 of the 1000
        // lengths) fills the whole item with one value.
        size_t run = 1 + rng() % 1000;
        while (run-- > 0 && item.size() < n) item.push_back(v);
      }
      break;
  }
  return item;
}

// The inputs of all six operations for one kind and size. The text encodes the item itself, not
// the container, so the codec and OpenSSL work on identical bytes.
struct Input {
  Bytes item;
  Bytes container;
  std::string text;  // the base64 text of the item
};

// Builds an input on first use and keeps it until the program ends. Callers ask for it before
// their timed loop, so building it is never measured. The reference stays valid because entries
// are never erased. The map has no lock, which suits main's registrations, as they ask for no
// extra threads.
const Input& GetInput(Kind kind, size_t n) {
  static std::map<std::pair<int, size_t>, std::unique_ptr<Input>> inputs;
  auto& slot = inputs[{static_cast<int>(kind), n}];
  if (!slot) {
    slot = std::make_unique<Input>();
    slot->item = MakeItem(kind, n);
    DataBuffer in{static_cast<int32_t>(n), slot->item.data()};
    DataBuffer packed{};
    if (PackPayload(&in, &packed) != 0) std::abort();
    // Copied so that the library's block can go back through platform::Free at once.
    slot->container.assign(packed.bytes, packed.bytes + packed.length);
    platform::Free(packed.bytes);
    char* text = EncodeBase64(&in);
    if (text == nullptr) std::abort();
    slot->text = text;
    platform::Free(text);
  }
  return *slot;
}

void Pack(benchmark::State& state, Kind kind, size_t n) {
  const Input& input = GetInput(kind, n);
  // The cast is needed because DataBuffer holds a non-const pointer. The item is shared with the
  // other operations, so nothing may write through it.
  DataBuffer in{static_cast<int32_t>(n),
                const_cast<uint8_t*>(input.item.data())};
  for (auto _ : state) {
    DataBuffer out{};
    if (PackPayload(&in, &out) != 0) state.SkipWithError("pack failed");
    benchmark::DoNotOptimize(out.bytes);
    // Freed inside the loop, so the figure covers the release as well as the allocation, and
    // memory does not grow with the iteration count.
    platform::Free(out.bytes);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}

void Unpack(benchmark::State& state, Kind kind, size_t n) {
  const Input& input = GetInput(kind, n);
  DataBuffer in{static_cast<int32_t>(input.container.size()),
                const_cast<uint8_t*>(input.container.data())};
  for (auto _ : state) {
    DataBuffer out{};
    if (UnpackPayload(&in, &out) != 0) state.SkipWithError("unpack failed");
    benchmark::DoNotOptimize(out.bytes);
    platform::Free(out.bytes);
  }
  // Counts the n bytes of the item, not the container's length, so that the rate can be set beside
  // that of Pack.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}

void Encode(benchmark::State& state, Kind kind, size_t n) {
  const Input& input = GetInput(kind, n);
  DataBuffer in{static_cast<int32_t>(n),
                const_cast<uint8_t*>(input.item.data())};
  for (auto _ : state) {
    char* text = EncodeBase64(&in);
    benchmark::DoNotOptimize(text);
    platform::Free(text);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}

void EncodeOpenSsl(benchmark::State& state, Kind kind, size_t n) {
  const Input& input = GetInput(kind, n);
  // Allocated once, outside the timing. EVP_EncodeBlock writes a NUL after the text, hence the
  // extra byte: 64 bytes give 88 characters and need 89.
  std::vector<unsigned char> text(input.text.size() + 1);
  for (auto _ : state) {
    const int length =
        EVP_EncodeBlock(text.data(), input.item.data(), static_cast<int>(n));
    benchmark::DoNotOptimize(length);
    // Makes the compiler treat the buffer's contents as used, since only the length is otherwise
    // looked at.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}

void Decode(benchmark::State& state, Kind kind, size_t n) {
  const Input& input = GetInput(kind, n);
  for (auto _ : state) {
    DataBuffer out{};
    if (DecodeBase64Text(input.text.c_str(), &out) != 0) {
      state.SkipWithError("decode failed");
    }
    benchmark::DoNotOptimize(out.bytes);
    platform::Free(out.bytes);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}

void DecodeOpenSsl(benchmark::State& state, Kind kind, size_t n) {
  const Input& input = GetInput(kind, n);
  std::vector<unsigned char> bytes(input.text.size());
  const auto* text = reinterpret_cast<const unsigned char*>(input.text.data());
  for (auto _ : state) {
    const int length = EVP_DecodeBlock(bytes.data(), text,
                                       static_cast<int>(input.text.size()));
    // Only failure is checked, because the length includes the padding: 88 characters for a
    // 64-byte item give 66, not 64.
    if (length < 0) state.SkipWithError("EVP_DecodeBlock failed");
    benchmark::DoNotOptimize(length);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}

using BenchFunction = void (*)(benchmark::State&, Kind, size_t);
// PrintTable looks the rates up by these names, so a name changed here but not there leaves its
// column at 0.00.
struct Operation {
  const char* name;
  BenchFunction function;
};
constexpr Operation kOperations[] = {
    {"pack", &Pack},     {"unpack", &Unpack},
    {"encode", &Encode}, {"encode_openssl", &EncodeOpenSsl},
    {"decode", &Decode}, {"decode_openssl", &DecodeOpenSsl},
};

// Gives names such as "pack/random/64B". Registration and table lookup must both use it. Settings
// that the benchmark library adds to a run's name, such as a fixed repetition count, would make
// the lookup miss.
std::string RunName(const char* op, Kind kind, size_t n) {
  return std::string(op) + "/" + KindName(kind) + "/" + SizeName(n);
}

// Keeps each benchmark's bytes per second for the summary table: the
// median when it ran repeatedly, else its one run.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median =
          run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      // This counter comes from SetBytesProcessed.
      auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end()) continue;
      const std::string name = run.run_name.str();
      // Single runs overwrite each other until a median arrives, and none replaces it afterwards.
      // Repetitions at 2, 3 and 9 GB/s leave 9, then the median sets 3.
      if (median || medians_.count(name) == 0) rates_[name] = it->second;
      if (median) medians_.insert(name);
    }
  }

  // Call it after the benchmarks have run. A run that was filtered out or failed shows as 0.00.
  void PrintTable() const {
    std::printf(
        "\n| data | size | pack | unpack | encode | OpenSSL encode | ratio "
        "| decode | OpenSSL decode | ratio |\n"
        "|---|---|---|---|---|---|---|---|---|---|\n");
    for (Kind kind : kKinds) {
      for (size_t n : kSizes) {
        auto rate = [&](const char* op) {
          auto it = rates_.find(RunName(op, kind, n));
          return it == rates_.end() ? 0.0 : it->second / 1e9;
        };
        // Above 1 means the library is faster than OpenSSL. A missing OpenSSL rate gives 0 rather
        // than a division by zero.
        auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
        std::printf(
            "| %s | %s | %.2f | %.2f | %.2f | %.2f | %.2fx | %.2f | %.2f | "
            "%.2fx |\n",
            KindName(kind), SizeName(n).c_str(), rate("pack"), rate("unpack"),
            rate("encode"), rate("encode_openssl"),
            ratio(rate("encode"), rate("encode_openssl")), rate("decode"),
            rate("decode_openssl"),
            ratio(rate("decode"), rate("decode_openssl")));
      }
    }
  }

 private:
  // Bytes per second by run name, without any aggregate suffix, so a median lands on the same key
  // as its single runs.
  std::map<std::string, double> rates_;
  std::set<std::string> medians_;
};

}  // namespace
}  // namespace zaridere

int main(int argc, char** argv) {
  using namespace zaridere;
  for (Kind kind : kKinds) {
    for (size_t n : kSizes) {
      // The innermost loop puts each operation next to its OpenSSL counterpart on the same input,
      // so by default the two run close together in time.
      for (const Operation& op : kOperations) {
        benchmark::RegisterBenchmark(RunName(op.name, kind, n).c_str(),
                                     op.function, kind, n);
      }
    }
  }
  // Removes the flags it knows from argv, so whatever is left for the next check is a mistake and
  // ends the program before anything is measured.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintTable();
  benchmark::Shutdown();
  return 0;
}
