/*
 * Lets a connection send signalling text through an interface, with an implementation that
 * forwards to a std::function and hands back its result.
 */
#pragma once

#include <functional>
#include <string>
#include <utility>

namespace sorvane {

// How a connection object sends its signalling messages.
class SignalSender {
 public:
  virtual ~SignalSender() = default;
  virtual int Send(const std::string& text) = 0;
};

class CallbackSignalSender final : public SignalSender {
 public:
  explicit CallbackSignalSender(std::function<int(const std::string&)> send)
      : send_(std::move(send)) {}
  // An empty callback yields -1 instead of throwing std::bad_function_call.
  int Send(const std::string& text) override { return send_ ? send_(text) : -1; }

 private:
  std::function<int(const std::string&)> send_;
};

}  // namespace sorvane
