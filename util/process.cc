// SPDX-License-Identifier: MIT
// What a child process's ownership means on both targets: moving hands the
// child and our pipe ends over; the last owner closes and kills.
#include "util/process.h"

namespace zaridere::process {

Process::Process(Process&& other) noexcept
    : handle_(other.handle_), input_(other.input_), output_(other.output_) {
  other.handle_ = 0;
  other.input_ = other.output_ = -1;
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    CloseInput();
    CloseOutput();
    Kill();
    handle_ = other.handle_;
    input_ = other.input_;
    output_ = other.output_;
    other.handle_ = 0;
    other.input_ = other.output_ = -1;
  }
  return *this;
}

Process::~Process() {
  CloseInput();
  CloseOutput();
  Kill();
}

}  // namespace zaridere::process
