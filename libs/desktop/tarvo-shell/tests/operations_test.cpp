// The shell operations that need no window: application information, the
// page's own events, paths; and the URL parse of the page source.

#include "tarvo/shell/operations.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "tarvo/shell/url.hpp"

namespace tarvo::shell {
namespace {

using json::JsonValue;

class OperationsTest : public ::testing::Test {
 protected:
  OperationsTest() {
    for (std::string_view op : {"app.name",
                                "app.version",
                                "app.identifier",
                                "app.bundle_type",
                                "app.shell_version",
                                "app.supports_multiple_windows",
                                "app.register_listener",
                                "app.remove_listener",
                                "event.listen",
                                "event.unlisten",
                                "event.emit",
                                "event.emit_to",
                                "path.basename",
                                "path.dirname",
                                "path.extname",
                                "path.is_absolute",
                                "path.join",
                                "path.normalize",
                                "path.resolve",
                                "path.resolve_directory"}) {
      context_.grants.operations[std::string(op)].push_back(
          Grant{{"main"}, {}, GrantOrigin::Local});
    }
    context_.package.name = "Tarvo Quelta";
    context_.package.version = *parse_semver("0.1.0");
    context_.config.identity.identifier = "com.tarvo.quelta";
    offer_app_operations(router_, context_);
    events_.offer(router_);
    offer_path_operations(router_, context_);
  }

  // The reply of one call from window "main" on its own page.
  std::string call(std::string name, std::string_view args = "{}") {
    auto parsed = json::parse_json_value(args);
    EXPECT_TRUE(parsed) << args;
    std::optional<ReplyOutcome> got;
    router_.route(
        Invocation{name, *parsed, Reply(name, [&got](ReplyOutcome o) { got = std::move(o); })},
        Caller{"main", "main", true});
    if (!got) return "<no reply>";
    if (auto* v = std::get_if<ReplyValue>(&*got)) return v->json;
    return "err " + std::get<ReplyError>(*got).message;
  }

  AppContext context_;
  Router router_{context_.grants, nullptr};
  std::shared_ptr<EventQueue> queue_ = std::make_shared<EventQueue>(4);
  PageEvents events_{queue_};
};

TEST_F(OperationsTest, ApplicationInformation) {
  EXPECT_EQ(call("app.name"), R"("Tarvo Quelta")");
  EXPECT_EQ(call("app.version"), R"("0.1.0")");
  EXPECT_EQ(call("app.identifier"), R"("com.tarvo.quelta")");
  EXPECT_EQ(call("app.bundle_type"), "null");
  EXPECT_EQ(call("app.shell_version"), R"("0.1.0")");
  EXPECT_EQ(call("app.supports_multiple_windows"), "true");
  EXPECT_EQ(call("app.register_listener", R"({"event":"back"})"), "null");
  EXPECT_EQ(call("app.register_listener"),
            "err invalid args `event` for command `app.register_listener`: command "
            "app.register_listener missing required key event");
}

TEST_F(OperationsTest, ListenedNamesReachTheQueueUntilUnlistened) {
  EXPECT_EQ(call("event.emit", R"({"event":"quelta:state","payload":1})"), "null");
  EXPECT_EQ(queue_->size(), 0u);  // nobody listens yet
  EXPECT_EQ(call("event.listen", R"({"event":"quelta:state"})"), "1");
  EXPECT_EQ(call("event.listen", R"({"event":"quelta:state"})"), "2");
  EXPECT_EQ(call("event.emit", R"({"event":"quelta:state","payload":{"b":[1,"x"],"a":null}})"),
            "null");
  EXPECT_EQ(call("event.emit_to", R"({"target":"main","event":"quelta:state"})"), "null");
  EXPECT_EQ(call("event.emit_to", R"({"target":"elsewhere","event":"quelta:state"})"), "null");
  auto batch = queue_->take_all();
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0].payload, R"({"a":null,"b":[1,"x"]})");
  EXPECT_EQ(batch[1].payload, "null");

  // One listener stops; the name stays listened for the other. An id stops once.
  EXPECT_EQ(call("event.unlisten", R"({"event":"quelta:state","id":1})"), "null");
  EXPECT_EQ(call("event.unlisten", R"({"event":"quelta:state","id":1})"), "null");
  EXPECT_TRUE(queue_->is_listened("quelta:state"));
  EXPECT_EQ(call("event.unlisten", R"({"event":"quelta:state","id":2})"), "null");
  EXPECT_FALSE(queue_->is_listened("quelta:state"));

  EXPECT_EQ(call("event.listen", R"({"event":"quelta:data"})"), "3");
  for (int i = 0; i < 4; ++i) call("event.emit", R"({"event":"quelta:data"})");
  EXPECT_EQ(call("event.emit", R"({"event":"quelta:data"})"),
            "err the event queue towards the page is full");
  events_.reset();  // the page navigated away
  EXPECT_EQ(queue_->size(), 0u);
  EXPECT_FALSE(queue_->is_listened("quelta:data"));
  EXPECT_EQ(events_.listener_count(), 0u);
}

TEST_F(OperationsTest, BadEventNamesAndArgumentsAreRefused) {
  const std::string bad =
      "err invalid event name `a b`: only letters, digits, '-', '/', ':' and '_' are allowed";
  EXPECT_EQ(call("event.listen", R"({"event":"a b"})"), bad);
  EXPECT_EQ(call("event.emit", R"({"event":"a b"})"), bad);
  EXPECT_EQ(call("event.listen", R"({"event":""})"),
            "err invalid event name ``: only letters, digits, '-', '/', ':' and '_' are allowed");
  EXPECT_EQ(call("event.listen", R"({"event":5})"),
            "err invalid args `event` for command `event.listen`: invalid type: integer `5`, "
            "expected a string");
  EXPECT_EQ(call("event.unlisten", R"({"event":"x"})"),
            "err invalid args `id` for command `event.unlisten`: command event.unlisten missing "
            "required key id");
}

TEST_F(OperationsTest, PathsByText) {
  struct Case {
    std::string op, args, want;
  };
  const Case cases[] = {
      {"path.basename", R"({"path":"/home/u/project.json"})", R"("project.json")"},
      {"path.basename", R"({"path":"/home/u/project.json","ext":".json"})", R"("project")"},
      {"path.basename", R"({"path":".json","ext":".json"})", R"(".json")"},
      {"path.basename", R"({"path":"a/b/"})", R"("b")"},
      {"path.basename", R"({"path":"/"})", "err cannot get the base name of `/`"},
      {"path.dirname", R"({"path":"/home/u/p.json"})", R"("/home/u")"},
      {"path.dirname", R"({"path":"/p.json"})", R"("/")"},
      {"path.dirname", R"({"path":"p.json"})", R"(".")"},
      {"path.dirname", R"({"path":"a//b//"})", R"("a")"},
      {"path.dirname", R"({"path":"/"})", "err cannot get the directory name of `/`"},
      {"path.extname", R"({"path":"/x/p.tar.gz"})", R"("gz")"},
      {"path.extname", R"({"path":"/x/.bashrc"})", "err cannot get the extension of `/x/.bashrc`"},
      {"path.extname", R"({"path":"noext"})", "err cannot get the extension of `noext`"},
      {"path.is_absolute", R"({"path":"/a"})", "true"},
      {"path.is_absolute", R"({"path":"a"})", "false"},
      {"path.join", R"({"paths":["/a","b/","c"]})", R"("/a/b/c")"},
      {"path.join", R"({"paths":["a","/b","","c"]})", R"("/b/c")"},
      {"path.join", R"({"paths":"a"})",
       "err invalid args `paths` for command `path.join`: invalid type: string \"a\", expected a "
       "sequence"},
      {"path.normalize", R"({"path":"/a/./b/../../../c//"})", R"("/c")"},
      {"path.normalize", R"({"path":"../a/../../b"})", R"("../../b")"},
      {"path.normalize", R"({"path":""})", R"(".")"},
      {"path.resolve", R"({"paths":["/x","y/..","z"]})", R"("/x/z")"},
      {"path.resolve_directory", R"({"directory":"nowhere"})", "err unknown directory `nowhere`"},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.op, c.args), c.want) << c.op << " " << c.args;
}

TEST_F(OperationsTest, WellKnownDirectoriesComeFromTheUsersSettings) {
  // Read before any other look-up of this process (GLib keeps what it read).
  setenv("XDG_CONFIG_HOME", "/srv/cfg", 1);
  EXPECT_EQ(call("path.resolve_directory", R"({"directory":"config"})"), R"("/srv/cfg")");
  EXPECT_EQ(call("path.resolve_directory", R"({"directory":"app_config","path":"a/../b.json"})"),
            R"("/srv/cfg/com.tarvo.quelta/b.json")");
}

TEST(UrlTest, TheDevelopmentAddressAndItsOrigin) {
  auto url = parse_url("http://localhost:1421/");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->text, "http://localhost:1421/");
  EXPECT_EQ(url->origin(), "http://localhost:1421");
  EXPECT_EQ(url->path, "/");
  struct Case {
    std::string_view text;
    bool same;
  };
  const Case cases[] = {
      {"http://localhost:1421/index.html?x=1#y", true},
      {"HTTP://LOCALHOST:1421/", true},
      {"http://localhost:1422/", false},
      {"http://localhost/", false},
      {"https://localhost:1421/", false},
      {"http://127.0.0.1:1421/", false},
      {"http://localhost:1421@evil.example/", false},
      {"file:///etc/passwd", false},
      {"about:blank", false},
      {"not a url", false},
  };
  for (const Case& c : cases) EXPECT_EQ(same_origin(*url, c.text), c.same) << c.text;
  EXPECT_EQ(parse_url("http://example.org/")->port, 80);
  for (std::string_view ok : {"http://localhost:1421/x", "about:blank", "about:srcdoc",
                              "blob:http://localhost:1421/6b1e"}) {
    EXPECT_TRUE(is_allowed_navigation(*url, ok)) << ok;
  }
  for (std::string_view no :
       {"file:///tmp/project.json", "data:text/html,<b>x</b>", "http://localhost:8080/",
        "blob:http://evil.example/1", "about:config", "javascript:alert(1)"}) {
    EXPECT_FALSE(is_allowed_navigation(*url, no)) << no;
  }
  auto bad = parse_url("/relative");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid URL `/relative`: ")) << bad.error();
}

}  // namespace
}  // namespace tarvo::shell
