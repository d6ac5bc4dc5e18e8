// SPDX-License-Identifier: MIT
// A non-owning reference to a callable, so that a callback costs no
// allocation. The referenced callable must outlive every call through it.
#ifndef ZARIDERE_COMMON_FUNCTION_REF_H_
#define ZARIDERE_COMMON_FUNCTION_REF_H_

#include <type_traits>
#include <utility>

namespace zaridere {

template <typename Signature>
class FunctionRef;

template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
 public:
  template <typename F, typename = std::enable_if_t<
                            !std::is_same_v<std::decay_t<F>, FunctionRef>>>
  FunctionRef(F&& f)  // NOLINT: implicit by design, like a function pointer.
      : object_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(
              std::forward<Args>(args)...);
        }) {}
  R operator()(Args... args) const {
    return call_(object_, std::forward<Args>(args)...);
  }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

}  // namespace zaridere

#endif  // ZARIDERE_COMMON_FUNCTION_REF_H_
