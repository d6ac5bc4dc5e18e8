// SPDX-License-Identifier: MIT
// The table of platform services that the portable modules call through:
// by default every entry is the platform's own implementation.
#include "common/platform.h"

namespace zaridere::platform {

#define ZARIDERE_DEFINE_SERVICE(result, name, params, args) \
  result Services::name params { return os::name args; }
ZARIDERE_PLATFORM_SERVICES(ZARIDERE_DEFINE_SERVICE)
#undef ZARIDERE_DEFINE_SERVICE

namespace {

class SystemServices final : public Services {};

// Both are made before any code runs, so a call from a static constructor
// or the load entry finds the table ready.
constinit SystemServices g_system;

}  // namespace

constinit std::atomic<Services*> g_services{&g_system};

Services* InstallServices(Services* services) {
  return g_services.exchange(services != nullptr ? services : &g_system,
                             std::memory_order_acq_rel);
}

}  // namespace zaridere::platform
