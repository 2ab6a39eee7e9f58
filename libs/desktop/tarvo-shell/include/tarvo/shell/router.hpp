#pragma once
// Where a page call goes: through the gate, then to the application's command
// handler (names without a dot) or to the shell operation offered under the
// name. Main thread only.

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "tarvo/shell/gate.hpp"
#include "tarvo/shell/invocation.hpp"

namespace tarvo::shell {

// One shell operation: it owns the call and answers its reply, now or later.
using Operation = std::function<void(Invocation&&, const Caller&)>;

class Router {
 public:
  Router(const GrantSet& grants, CommandHandler handler)
      : grants_(grants), handler_(std::move(handler)) {}

  void offer(std::string name, Operation op);
  bool offers(std::string_view name) const { return operations_.contains(name); }

  // A refused call is answered "Command {} not allowed by ACL"; a command the
  // handler does not know, and a granted operation the shell does not offer,
  // "Command {} not found".
  void route(Invocation&& call, const Caller& caller) const;

 private:
  const GrantSet& grants_;
  CommandHandler handler_;
  std::map<std::string, Operation, std::less<>> operations_;
};

}  // namespace tarvo::shell
