// SPDX-License-Identifier: MIT
#include "reliability/worker.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/session_files.h"
#include "zaridere/zaridere.h"

#if !defined(_WIN32)
#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace zaridere::reliability {

namespace {

constexpr char kMagic[] = "ZRI1";

uint64_t Fnv(const std::string& s, size_t n) {
  uint64_t h = 1469598103934665603ULL;
  for (size_t i = 0; i < n; ++i) {
    h ^= static_cast<unsigned char>(s[i]);
    h *= 1099511628211ULL;
  }
  return h;
}

bool Exists(const std::string& path) {
#if defined(_WIN32)
  // Control files always hold something.
  return !test::ReadFile(path).empty();
#else
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
#endif
}

void WriteAtomically(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  test::WriteFile(tmp, text);
  std::remove(path.c_str());
  std::rename(tmp.c_str(), path.c_str());
}

struct Expect {
  bool known = false;  // the last put answered SM_OK and nothing said since
  uint64_t seq = 0;
  long long put_at = 0;       // when that put was answered (monotonic ms)
  std::set<uint64_t> unsure;  // puts refused, in case one landed after all
};

struct Handle {
  SmHandle h{};
  int service = 0;
  std::vector<Expect> items;
};

}  // namespace

void Tally::Add(const Tally& t) {
  ops += t.ops;
  puts_ok += t.puts_ok;
  gets_ok += t.gets_ok;
  not_connected += t.not_connected;
  no_data += t.no_data;
  lost += t.lost;
  stale += t.stale;
  crossed += t.crossed;
  torn += t.torn;
  false_ok += t.false_ok;
  puts_refused += t.puts_refused;
  forks += t.forks;
  self_faults += t.self_faults;
  given_up += t.given_up;
}

std::string Tally::Text() const {
  std::ostringstream s;
  s << ops << ' ' << puts_ok << ' ' << gets_ok << ' ' << not_connected << ' '
    << no_data << ' ' << lost << ' ' << stale << ' ' << crossed << ' ' << torn
    << ' ' << false_ok << ' ' << puts_refused << ' ' << forks << ' '
    << self_faults << ' ' << given_up << '\n';
  return s.str();
}

bool Tally::Parse(const std::string& text, Tally* out) {
  std::istringstream s(text);
  Tally t;
  s >> t.ops >> t.puts_ok >> t.gets_ok >> t.not_connected >> t.no_data >>
      t.lost >> t.stale >> t.crossed >> t.torn >> t.false_ok >>
      t.puts_refused >> t.forks >> t.self_faults >> t.given_up;
  if (!s) return false;
  *out = t;
  return true;
}

std::string MakeItem(const std::string& host, const std::string& service,
                     const std::string& item, uint64_t seq, size_t size) {
  std::string head = std::string(kMagic) + "|" + host + "|" + service + "|" +
                     item + "|" + std::to_string(seq) + "|";
  std::string bytes = head;
  std::mt19937 fill(static_cast<uint32_t>(seq * 2654435761u));
  while (bytes.size() + 17 < size) {
    bytes.push_back(static_cast<char>(fill() & 0xFF));
  }
  char sum[20];
  std::snprintf(sum, sizeof sum, "|%016llx",
                static_cast<unsigned long long>(Fnv(bytes, bytes.size())));
  return bytes + sum;
}

int CheckItem(const std::string& bytes, const std::string& host,
              const std::string& service, const std::string& item,
              uint64_t* seq) {
  if (bytes.size() < 17) return 1;
  size_t body = bytes.size() - 17;
  char sum[20];
  std::snprintf(sum, sizeof sum, "|%016llx",
                static_cast<unsigned long long>(Fnv(bytes, body)));
  if (bytes.compare(body, 17, sum) != 0) return 1;
  std::string expected_head =
      std::string(kMagic) + "|" + host + "|" + service + "|" + item + "|";
  if (bytes.compare(0, expected_head.size(), expected_head) != 0) return 2;
  *seq = std::strtoull(bytes.c_str() + expected_head.size(), nullptr, 10);
  return 0;
}

namespace {

class Worker {
 public:
  Worker(const std::string& host, int services, int id, const std::string& dir,
         uint32_t seed, const std::string& options)
      : host_(host),
        services_(services),
        id_(id),
        dir_(dir),
        rng_(seed),
        faults_(options.find('f') != std::string::npos),
        forks_(options.find('k') != std::string::npos) {
    // ZARIDERE_RELIABILITY_ITEM_BYTES: the largest item, for runs that
    // look at size (1 KiB by default).
    if (const char* max = std::getenv("ZARIDERE_RELIABILITY_ITEM_BYTES")) {
      long n = std::atol(max);
      if (n > 64) item_span_ = static_cast<uint32_t>(n - 63);
    }
  }

  int Run();

 private:
  static constexpr int kHandles = 3;
  static constexpr int kItems = 3;

  std::string Service(int s) const { return "svc" + std::to_string(s); }
  std::string ItemName(int worker, int handle, int item) const {
    return "w" + std::to_string(worker) + "h" + std::to_string(handle) + "i" +
           std::to_string(item);
  }
  void Bind(int k);
  void Forget(int k) {
    for (Expect& e : handles_[k].items) {
      if (e.known) ++tally_.given_up;
      e = Expect{};
    }
  }
  // Gets `item` through `h`. Answers the call's status; on SM_OK, what
  // CheckItem says of the delivered bytes goes to *check (and *seq).
  uint32_t Fetch(SmHandle* h, const std::string& service,
                 const std::string& item, int* check, uint64_t* seq);
  // A get of the item no worker puts, for its status alone.
  uint32_t AskQuiet(int k) {
    int check = 0;
    uint64_t seq = 0;
    Handle& h = handles_[k];
    return Fetch(&h.h, Service(h.service), "quiet", &check, &seq);
  }
  void Put(int k);
  void GetOwn(int k);
  void GetOther(int k);
  void Fork();
  void Reap(bool wait);
  void SelfFault();
  void EndSelfFault();
  void Quiet(int n);
  void Save();
  void ReportFalseOk(const std::string& item, uint64_t seq, uint32_t status,
                     int check, uint64_t back) const;

  std::string host_;
  int services_;
  int id_;
  std::string dir_;
  std::mt19937 rng_;
  bool faults_;
  bool forks_;
  uint32_t item_span_ = 1024;
  Handle handles_[kHandles];
  uint64_t next_seq_ = 1;
  Tally tally_;
  int fault_left_ = 0;
  int quiet_next_ = 0;
  std::vector<long long> children_;
};

// What a put answered SM_OK whose item did not read back at once gave
// instead, for whoever has to find out why.
void Worker::ReportFalseOk(const std::string& item, uint64_t seq,
                           uint32_t status, int check, uint64_t back) const {
  std::fprintf(stderr,
               "false ok: worker %d host %s item %s put seq %llu, get status "
               "%u check %d seq %llu\n",
               id_, host_.c_str(), item.c_str(),
               static_cast<unsigned long long>(seq), status, check,
               static_cast<unsigned long long>(back));
}

void Worker::Bind(int k) {
  Handle& h = handles_[k];
  if (h.h.session != 0) ov_sm_tcp_delete(&h.h);
  h.service = static_cast<int>(rng_() % static_cast<uint32_t>(services_));
  ov_sm_tcp_create(&h.h, host_.c_str(), Service(h.service).c_str());
  h.items.assign(kItems, Expect{});
}

uint32_t Worker::Fetch(SmHandle* h, const std::string& service,
                       const std::string& item, int* check, uint64_t* seq) {
  std::snprintf(h->item_name, sizeof h->item_name, "%s", item.c_str());
  DataBuffer out{};
  ov_sm_tcp_getdata(h, &out);
  if (h->status == SM_OK) {
    std::string bytes(reinterpret_cast<char*>(out.bytes),
                      static_cast<size_t>(out.length));
    *check = CheckItem(bytes, host_, service, item, seq);
  }
  ov_sm_MemFree(out.bytes);
  return h->status;
}

void Worker::Put(int k) {
  Handle& h = handles_[k];
  int i = static_cast<int>(rng_() % kItems);
  std::string name = ItemName(id_, k, i);
  uint64_t seq = next_seq_++;
  std::string bytes =
      MakeItem(host_, Service(h.service), name, seq, 64 + rng_() % item_span_);
  std::snprintf(h.h.item_name, sizeof h.h.item_name, "%s", name.c_str());
  DataBuffer in{static_cast<int32_t>(bytes.size()),
                reinterpret_cast<unsigned char*>(bytes.data())};
  ov_sm_tcp_putdata(&h.h, &in);
  Expect& e = h.items[static_cast<size_t>(i)];
  if (h.h.status == SM_OK) {
    ++tally_.puts_ok;
    e.known = true;
    e.seq = seq;
    e.put_at = test::MonotonicMs();
    e.unsure.clear();
    // Now and then the answer is checked at once: an item answered SM_OK
    // must read back, unless the session is said to be gone.
    if (rng_() % 8 == 0 && fault_left_ == 0) {
      int check = 0;
      uint64_t back = 0;
      uint32_t status = Fetch(&h.h, Service(h.service), name, &check, &back);
      if (status == SM_OK) {
        if (check != 0 || back != seq) {
          ++tally_.false_ok;
          ReportFalseOk(name, seq, status, check, back);
          // A second get tells a read that was stale for a moment from an
          // item the files lost.
          int again_check = 0;
          uint64_t again = 0;
          uint32_t again_status =
              Fetch(&h.h, Service(h.service), name, &again_check, &again);
          ReportFalseOk(name, seq, again_status, again_check, again);
        }
      } else if (status == SM_NOT_CONNECTED) {
        ++tally_.not_connected;
        Forget(k);
      } else {
        ++tally_.false_ok;
        ReportFalseOk(name, seq, status, check, back);
      }
    }
  } else if (h.h.status == SM_NOT_CONNECTED) {
    ++tally_.not_connected;
    Forget(k);
  } else {
    ++tally_.no_data;
    ++tally_.puts_refused;
    e.unsure.insert(seq);
  }
}

void Worker::GetOwn(int k) {
  Handle& h = handles_[k];
  int i = static_cast<int>(rng_() % kItems);
  std::string name = ItemName(id_, k, i);
  int r = 0;
  uint64_t seq = 0;
  uint32_t status = Fetch(&h.h, Service(h.service), name, &r, &seq);
  Expect& e = h.items[static_cast<size_t>(i)];
  if (status == SM_NOT_CONNECTED) {
    ++tally_.not_connected;
    Forget(k);
    return;
  }
  if (status != SM_OK) {
    ++tally_.no_data;
    // Under a fault of this process's own (no descriptors left) a file
    // cannot be read; the item must be back once the fault is over.
    if (e.known && fault_left_ == 0) {
      ++tally_.lost;
      // What the files say at the moment tells a loss of the library from
      // one whose file was taken away from outside.
      std::string service = Service(h.service);
      std::string id = test::SessionId(host_, service);
      std::string file = test::ReadFile(test::SessionFilePath(id));
      std::fprintf(
          stderr,
          "lost: %s %s seq %llu put at %lld ms, at %lld ms; server names %s, "
          "its file %s, tag %s, item %s\n",
          service.c_str(), name.c_str(), static_cast<unsigned long long>(e.seq),
          e.put_at, test::MonotonicMs(), id.empty() ? "none" : id.c_str(),
          file.empty() ? "missing or empty" : "there",
          file.find("[%session]") != std::string::npos ? "yes" : "no",
          file.find(name + "=") != std::string::npos ? "there" : "missing");
    }
    return;
  }
  ++tally_.gets_ok;
  if (r == 1) {
    ++tally_.torn;
  } else if (r == 2) {
    ++tally_.crossed;
  } else if (e.known && seq != e.seq && e.unsure.count(seq) == 0) {
    ++tally_.stale;
  }
}

void Worker::GetOther(int k) {
  Handle& h = handles_[k];
  // Another worker's item, any of its handles: whatever comes must belong
  // to this host and service.
  int other = static_cast<int>(rng_() % 8);
  std::string name = ItemName(other, static_cast<int>(rng_() % kHandles),
                              static_cast<int>(rng_() % kItems));
  int r = 0;
  uint64_t seq = 0;
  uint32_t status = Fetch(&h.h, Service(h.service), name, &r, &seq);
  if (status == SM_NOT_CONNECTED) {
    ++tally_.not_connected;
    Forget(k);
    return;
  }
  if (status != SM_OK) {
    ++tally_.no_data;
    return;
  }
  ++tally_.gets_ok;
  if (r == 1) ++tally_.torn;
  if (r == 2) ++tally_.crossed;
}

void Worker::Fork() {
#if !defined(_WIN32)
  pid_t pid = fork();
  if (pid < 0) return;
  if (pid == 0) {
    // The child's own binding and the inherited records: whatever it reads
    // is right, and it gives back only the links it made.
    SmHandle own{};
    int svc = static_cast<int>(rng_() % static_cast<uint32_t>(services_));
    ov_sm_tcp_create(&own, host_.c_str(), Service(svc).c_str());
    std::string name = "fork" + std::to_string(getpid());
    std::string bytes = MakeItem(host_, Service(svc), name, 7, 100);
    std::snprintf(own.item_name, sizeof own.item_name, "%s", name.c_str());
    DataBuffer in{static_cast<int32_t>(bytes.size()),
                  reinterpret_cast<unsigned char*>(bytes.data())};
    ov_sm_tcp_putdata(&own, &in);
    int code = 0;
    if (own.status == SM_OK) {
      int check = 0;
      uint64_t seq = 0;
      if (Fetch(&own, Service(svc), name, &check, &seq) == SM_OK &&
          (check != 0 || seq != 7)) {
        code = 3;
      }
    }
    ov_sm_tcp_delete(&own);
    GetOther(0);
    if (tally_.crossed != 0 || tally_.torn != 0) code = 4;
    std::exit(code);
  }
  ++tally_.forks;
  children_.push_back(pid);
#endif
}

void Worker::Reap(bool wait) {
#if !defined(_WIN32)
  for (size_t i = 0; i < children_.size();) {
    int status = 0;
    pid_t r =
        waitpid(static_cast<pid_t>(children_[i]), &status, wait ? 0 : WNOHANG);
    if (r == 0) {
      ++i;
      continue;
    }
    if (r > 0 && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      ++tally_.crossed;
    }
    children_.erase(children_.begin() + static_cast<long>(i));
  }
#else
  (void)wait;
#endif
}

void Worker::SelfFault() {
#if !defined(_WIN32)
  ++tally_.self_faults;
  fault_left_ = 20 + static_cast<int>(rng_() % 40);
  if (rng_() % 2 == 0) {
    // A full file system as this process sees it.
    struct rlimit r {
      0, RLIM_INFINITY
    };
    setrlimit(RLIMIT_FSIZE, &r);
  } else {
    // Descriptors: just enough for what is open now.
    struct rlimit r {};
    getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = 12;
    setrlimit(RLIMIT_NOFILE, &r);
  }
#endif
}

void Worker::EndSelfFault() {
#if !defined(_WIN32)
  struct rlimit r {
    RLIM_INFINITY, RLIM_INFINITY
  };
  setrlimit(RLIMIT_FSIZE, &r);
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max < 1024 ? r.rlim_max : 1024;
  setrlimit(RLIMIT_NOFILE, &r);
#endif
}

void Worker::Save() {
  WriteAtomically(dir_ + "/tally-" + std::to_string(id_), tally_.Text());
}

void Worker::Quiet(int n) {
  if (fault_left_ > 0) {
    fault_left_ = 0;
    EndSelfFault();
  }
  Reap(true);
  // A quiet point is made of rounds, each ended by every worker's report.
  // A call of one worker can still change what others hold: its connect
  // may be the first since the lock folder went, which removes the
  // sessions it finds. So the rounds go on until one in which no worker's
  // handle had to connect afresh; the counts of that round are exact.
  std::string prefix = dir_ + "/report-" + std::to_string(n) + "-";
  for (int round = 0;; ++round) {
    bool changed = false;
    // Every handle connects (or is told it cannot), then says whether it
    // is. Each call also makes the decrements this process had to keep, so
    // the handles are asked a few times over.
    std::vector<int> connected(static_cast<size_t>(services_), 0);
    for (int pass = 0; pass < 3; ++pass) {
      for (int k = 0; k < kHandles; ++k) {
        // Told that the session went, the handle connects afresh at its
        // next call: what it put before is no longer to be expected.
        if (AskQuiet(k) == SM_NOT_CONNECTED) {
          ++tally_.not_connected;
          Forget(k);
          changed = true;
        }
      }
    }
    for (int k = 0; k < kHandles; ++k) {
      Handle& h = handles_[k];
      uint32_t status = SM_NOT_CONNECTED;
      for (int tries = 0; tries < 5 && status == SM_NOT_CONNECTED; ++tries) {
        status = AskQuiet(k);
        if (status == SM_NOT_CONNECTED) {
          Forget(k);
          changed = true;
        }
      }
      if (status != SM_NOT_CONNECTED) {
        ++connected[static_cast<size_t>(h.service)];
      }
    }
    std::string text = changed ? "changed\n" : "settled\n";
    for (int s = 0; s < services_; ++s) {
      text += Service(s) + " " +
              std::to_string(connected[static_cast<size_t>(s)]) + "\n";
    }
    Save();
    WriteAtomically(prefix + std::to_string(round) + "-" + std::to_string(id_),
                    text);
    std::string next =
        dir_ + "/round-" + std::to_string(n) + "-" + std::to_string(round + 1);
    std::string resume = dir_ + "/resume-" + std::to_string(n);
    while (!Exists(next) && !Exists(resume) && !Exists(dir_ + "/stop")) {
      test::SleepMs(5);
    }
    if (!Exists(next)) return;
  }
}

int Worker::Run() {
#if !defined(_WIN32)
  WriteAtomically(dir_ + "/pid-" + std::to_string(id_),
                  std::to_string(getpid()));
#endif
  for (int k = 0; k < kHandles; ++k) Bind(k);
  // Quiet points already passed before this process started are not ours.
  while (Exists(dir_ + "/quiet-" + std::to_string(quiet_next_))) ++quiet_next_;
  for (uint64_t op = 0;; ++op) {
    if (op % 8 == 0) {
      if (Exists(dir_ + "/stop")) break;
      if (Exists(dir_ + "/quiet-" + std::to_string(quiet_next_))) {
        Quiet(quiet_next_++);
      }
      Reap(false);
    }
    if (op % 500 == 0) Save();
    if (fault_left_ > 0 && --fault_left_ == 0) EndSelfFault();
    ++tally_.ops;
    int k = static_cast<int>(rng_() % kHandles);
    uint32_t r = rng_() % 1000;
    if (r < 400) {
      Put(k);
    } else if (r < 750) {
      GetOwn(k);
    } else if (r < 930) {
      GetOther(k);
    } else if (r < 980) {
      Bind(k);
    } else if (r < 990 && forks_ && children_.size() < 4) {
      Fork();
    } else if (r < 995 && faults_ && fault_left_ == 0) {
      SelfFault();
    }
  }
  if (fault_left_ > 0) EndSelfFault();
  Reap(true);
  for (Handle& h : handles_) ov_sm_tcp_delete(&h.h);
  Save();
  return 0;
}

}  // namespace

int RunWorker(const std::string& host, int services, int id,
              const std::string& dir, uint32_t seed,
              const std::string& options) {
#if !defined(_WIN32)
  signal(SIGXFSZ, SIG_IGN);
  if (geteuid() == 0) {
    // Run as root, the worker gives up what lets root ignore file modes,
    // so that read-only folders are read-only for it too.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) == 0) {
      for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
        data[cap / 32].effective &= ~(1u << (cap % 32));
      }
      syscall(SYS_capset, &header, data);
    }
  }
#endif
  Worker w(host, services, id, dir, seed, options);
  return w.Run();
}

}  // namespace zaridere::reliability
