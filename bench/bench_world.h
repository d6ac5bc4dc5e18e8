// SPDX-License-Identifier: MIT
// The folder a POSIX benchmark keeps all its files in: made afresh, with the
// library's session, registry and log folders pointed into it, and removed
// at the end, so that a run never touches the user's own sessions.
#ifndef ZARIDERE_BENCH_BENCH_WORLD_H_
#define ZARIDERE_BENCH_BENCH_WORLD_H_

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace zaridere::bench {

// A new folder named after `stem` under ZARIDERE_BENCH_DIR (default
// /dev/shm, so that figures measure the library rather than a disk).
inline std::string MakeBenchWorld(const char* stem) {
  const char* base = std::getenv("ZARIDERE_BENCH_DIR");
  std::string tmpl =
      std::string(base != nullptr ? base : "/dev/shm") + "/" + stem + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) std::abort();
  std::string dir = buf.data();
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  setenv("XDG_STATE_HOME", dir.c_str(), 1);
  return dir;
}

// Removes the folder and all it holds; true when it is gone.
inline bool RemoveBenchWorld(const std::string& dir) {
  std::error_code error;
  std::filesystem::remove_all(dir, error);
  return !error;
}

}  // namespace zaridere::bench

#endif  // ZARIDERE_BENCH_BENCH_WORLD_H_
