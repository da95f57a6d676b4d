// Error values of the network client helpers: a context text and the error
// that caused it, kept apart until printed, or a message alone.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "kalo/support/result.hpp"

namespace kalo::tailscale {

class Error {
 public:
  static Error message(std::string text) { return Error({std::move(text)}); }
  static Error with_context(std::string context, std::string cause) {
    return Error({std::move(context), std::move(cause)});
  }

  // The alternate form: each text followed by ": " and the deeper cause.
  std::string alternate() const {
    std::string text;
    for (const auto& part : chain_) {
      if (!text.empty()) text += ": ";
      text += part;
    }
    return text;
  }

 private:
  explicit Error(std::vector<std::string> chain) : chain_(std::move(chain)) {}
  std::vector<std::string> chain_;  // outermost context first
};

template <class T>
using Outcome = Result<T, Error>;

inline Outcome<Unit> success() { return Unit{}; }

inline Failure<Error> failed(Error error) { return Failure<Error>{std::move(error)}; }

}  // namespace kalo::tailscale
