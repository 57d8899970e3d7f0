#pragma once

// Move-only task type of the library's queues: owns one callable taking no
// arguments and returning nothing. Unlike std::function it holds move-only
// captures (owned packets, frames, promises).

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace sorvane {

class AnyInvocable {
 public:
  AnyInvocable() noexcept = default;
  AnyInvocable(std::nullptr_t) noexcept {}  // NOLINT(google-explicit-constructor)

  template <typename F, typename D = std::decay_t<F>,
            typename = std::enable_if_t<!std::is_same_v<D, AnyInvocable> && std::is_invocable_r_v<void, D&>>>
  AnyInvocable(F&& f) {  // NOLINT(google-explicit-constructor)
    if (IsNull(f)) return;
    callable_ = std::make_unique<CallableWrapper<D>>(std::forward<F>(f));
  }

  AnyInvocable(AnyInvocable&&) noexcept = default;
  AnyInvocable& operator=(AnyInvocable&&) noexcept = default;
  AnyInvocable(const AnyInvocable&) = delete;
  AnyInvocable& operator=(const AnyInvocable&) = delete;
  ~AnyInvocable() = default;

  explicit operator bool() const noexcept { return callable_ != nullptr; }

  // Throws std::bad_function_call when empty.
  void operator()() {
    if (!callable_) throw std::bad_function_call();
    callable_->Invoke();
  }

 private:
  class CallableBase {
   public:
    virtual ~CallableBase() = default;
    virtual void Invoke() = 0;
  };

  template <typename F>
  class CallableWrapper final : public CallableBase {
   public:
    template <typename G>
    explicit CallableWrapper(G&& f) : f_(std::forward<G>(f)) {}
    void Invoke() override { f_(); }

   private:
    F f_;
  };

  // A null function pointer or an empty std::function makes an empty task.
  template <typename F>
  static bool IsNull(const F& f) {
    using D = std::decay_t<F>;
    if constexpr (std::is_pointer_v<D> || std::is_member_pointer_v<D>) {
      return f == nullptr;
    } else if constexpr (IsStdFunction<D>::value) {
      return !f;
    } else {
      return false;
    }
  }

  template <typename T>
  struct IsStdFunction : std::false_type {};
  template <typename R, typename... A>
  struct IsStdFunction<std::function<R(A...)>> : std::true_type {};

  std::unique_ptr<CallableBase> callable_;
};

}  // namespace sorvane
