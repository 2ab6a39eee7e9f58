/*
 * Router keeps a name-to-operation table filled by offer and sends each call where check_call
 * decides. Refused calls are rejected, Command calls go to handler_, and Allowed ones go to the
 * table; a name found in neither place gets a not-found rejection.
 */
#include "tarvo/shell/router.hpp"

#include <utility>

namespace tarvo::shell {

// Offering a name again replaces the earlier operation.
void Router::offer(std::string name, Operation op) { operations_[std::move(name)] = std::move(op); }

void Router::route(Invocation&& call, const Caller& caller) const {
  switch (check_call(grants_, call.command, caller)) {
    case GateVerdict::Refused:
      call.reply.reject(not_allowed_message(call.command));
      return;
    case GateVerdict::Command: {
      // The handler leaves a call it does not know untouched.
      if (!handler_ || !handler_(std::move(call)))
        call.reply.reject(not_found_message(call.command));
      return;
    }
    case GateVerdict::Allowed: {
      auto it = operations_.find(call.command);
      if (it == operations_.end()) {
        call.reply.reject(not_found_message(call.command));
        return;
      }
      it->second(std::move(call), caller);
      return;
    }
  }
}

}  // namespace tarvo::shell
