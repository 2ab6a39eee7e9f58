// The gate in front of every page call, and where the router sends a call.

#include "tarvo/shell/gate.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tarvo/shell/router.hpp"

namespace tarvo::shell {
namespace {

TEST(GlobTest, PatternsMatchWholeLabels) {
  struct Case {
    std::string_view pattern, text;
    bool want;
  };
  const Case cases[] = {
      {"main", "main", true},    {"main", "main2", false},  {"main", "mai", false},
      {"main", "Main", false},   {"main", "", false},       {"*", "", true},
      {"*", "anything", true},   {"ma*", "main", true},     {"*in", "main", true},
      {"m*n", "main", true},     {"m*n", "mainx", false},   {"m?in", "main", true},
      {"m?in", "min", false},    {"[mn]ain", "nain", true}, {"[!m]ain", "main", false},
      {"[a-c]x", "bx", true},    {"[a-c]x", "dx", false},   {"\\*", "*", true},
      {"\\*", "a", false},       {"[", "[", true},          {"*a*b", "xaxxb", true},
      {"*a*b", "xaxxbc", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.text), c.want) << c.pattern << " / " << c.text;
  }
}

GrantSet main_only(std::initializer_list<std::string> ops) {
  GrantSet set;
  for (const std::string& op : ops)
    set.operations[op].push_back(Grant{{"main"}, {}, GrantOrigin::Local});
  return set;
}

TEST(GateTest, OperationsPassOnlyWhenGrantedToTheCallingWindowAndItsOwnPage) {
  GrantSet grants = main_only({"app.name", "window.inner_size"});
  grants.operations["app.name"].push_back(Grant{{"other"}, {}, GrantOrigin::Local});
  grants.denied.push_back("window.inner_size");
  const Caller main{"main", "main", true};
  const Caller remote{"main", "main", false};
  const Caller other_window{"second", "second", true};
  struct Case {
    std::string_view name;
    Caller caller;
    GateVerdict want;
  };
  const Case cases[] = {
      {"app.name", main, GateVerdict::Allowed},
      {"app.name", remote, GateVerdict::Refused},
      {"app.name", other_window, GateVerdict::Refused},
      {"window.inner_size", main, GateVerdict::Refused},  // denied wins
      {"window.set_title", main, GateVerdict::Refused},
      {"app.Name", main, GateVerdict::Refused},
      {"foo.bar", main, GateVerdict::Refused},
      {".", main, GateVerdict::Refused},
      {"get_project", main, GateVerdict::Command},
      {"get_project", other_window, GateVerdict::Command},
      {"get_project", remote, GateVerdict::Refused},
      {"", main, GateVerdict::Command},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_call(grants, c.name, c.caller), c.want) << c.name;
  }
}

struct Recorder {
  std::optional<ReplyOutcome> outcome;
  Reply reply(std::string command) {
    return Reply(std::move(command), [this](ReplyOutcome o) { outcome = std::move(o); });
  }
  std::string text() const {
    if (!outcome) return "<none>";
    if (auto* v = std::get_if<ReplyValue>(&*outcome)) return "ok " + v->json;
    return "err " + std::get<ReplyError>(*outcome).message;
  }
};

TEST(RouterTest, EachCallEndsAtItsHandlerOrWithTheRightRefusal) {
  GrantSet grants = main_only({"app.name", "menu.new"});
  std::vector<std::string> handled;
  Router router(grants, [&handled](Invocation&& call) {
    if (call.command != "get_project") return false;
    handled.push_back(call.command);
    call.reply.resolve_json("\"text\"");
    return true;
  });
  router.offer("app.name", [](Invocation&& call, const Caller& caller) {
    call.reply.resolve_json("\"" + std::string(caller.window) + "\"");
  });
  const Caller main{"main", "main", true};
  struct Case {
    std::string name;
    Caller caller;
    std::string want;
  };
  const Case cases[] = {
      {"get_project", main, "ok \"text\""},
      {"app.name", main, "ok \"main\""},
      {"menu.new", main, "err Command menu.new not found"},  // granted, not offered
      {"dialog.message", main, "err Command dialog.message not allowed by ACL"},
      {"window.set_title", main, "err Command window.set_title not allowed by ACL"},
      {"get_projects", main, "err Command get_projects not found"},
      {"get_project", Caller{"main", "main", false}, "err Command get_project not allowed by ACL"},
      {"app.name", Caller{"main", "main", false}, "err Command app.name not allowed by ACL"},
  };
  for (const Case& c : cases) {
    Recorder rec;
    router.route(Invocation{c.name, json::JsonValue(), rec.reply(c.name)}, c.caller);
    EXPECT_EQ(rec.text(), c.want) << c.name;
  }
  EXPECT_EQ(handled, std::vector<std::string>{"get_project"});
}

}  // namespace
}  // namespace tarvo::shell
