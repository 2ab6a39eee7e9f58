#pragma once
// The commands' way out on a failure: the message goes to the page and the
// command ends.

#include <string>
#include <utility>

#include "tarvo/core/result.hpp"
#include "tarvo/shell/invocation.hpp"

namespace quelta::app {

// Answers the failure of `result`, if it is one; true when it did.
template <class T>
bool rejected(tarvo::shell::Reply& reply, tarvo::Result<T, std::string>& result) {
  if (result) return false;
  reply.reject(std::move(result.error()));
  return true;
}

}  // namespace quelta::app
