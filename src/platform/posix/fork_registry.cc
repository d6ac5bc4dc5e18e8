// SPDX-License-Identifier: MIT
#include "platform/posix/fork_registry.h"

#include <pthread.h>

#include <mutex>

namespace zaridere::platform::fork_registry {

namespace {

std::once_flag g_installed;

// Constant-initialised with a trivial destructor: it lives as long as the
// library's own pages, also after ReleaseForUnload.
std::mutex g_gate;
bool g_released = false;  // guarded by g_gate

// Held from the prepare step to the step after the fork. The order is the
// nesting of the modules' locks: the semaphores' registry is held while a
// lock file is opened below the base, the holders' records while the base
// resolves their paths, a writer's stripe while the cache and the watch
// queue are used, and the base's mutex is taken inside all of them.
void Prepare() {
  g_gate.lock();
  if (g_released) return;
  semaphore::PrepareFork();
  session_holders::PrepareFork();
  atomic_file::PrepareFork();
  safe_open::PrepareFork();
}

void AfterFork(bool child) {
  if (!g_released) {
    // The child's own pid first: what follows may ask it.
    if (child) system::AfterForkInChild();
    safe_open::AfterFork();
    atomic_file::AfterFork(child);
    session_holders::AfterFork(child);
    semaphore::AfterFork(child);
  }
  g_gate.unlock();
}

void Parent() { AfterFork(false); }
void Child() { AfterFork(true); }

}  // namespace

void Install() {
  std::call_once(g_installed, [] { pthread_atfork(Prepare, Parent, Child); });
}

void ReleaseForUnload() {
  std::lock_guard<std::mutex> gate(g_gate);
  g_released = true;
  atomic_file::ReleaseForUnload();
  file_watch::ReleaseForUnload();
  session_holders::ReleaseForUnload();
  semaphore::ReleaseForUnload();
  profile_files::ReleaseForUnload();
  safe_open::ReleaseForUnload();
}

}  // namespace zaridere::platform::fork_registry
