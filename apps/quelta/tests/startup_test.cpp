// Start-up without a window: the demo project's text, the context thread,
// and the application context with its grant set, package information and
// window icon.

#include "quelta/app/startup.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include "quelta/app/app_context.hpp"
#include "quelta/app/dispatcher.hpp"
#include "tarvo/quelta/project.hpp"
#include "tarvo/shell/gate.hpp"

namespace quelta::app {
namespace {

// The demo project's text, byte for byte; the project file's own tests read
// the same file.
std::string demo_text() {
  // The path is formed by literal concatenation with the build-defined TARVO_SOURCE_DIR, and
  // binary mode keeps the bytes exact. A missing file fails the EXPECT and yields an empty string,
  // so the comparison fails too.
  std::ifstream file(TARVO_SOURCE_DIR
                     "/libs/tooling/modbus/tarvo-quelta-project/tests/data/demo_project.json",
                     std::ios::binary);
  EXPECT_TRUE(file);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

TEST(StartupTest, TheDemoProjectIsWrittenAsShown) {
  std::string text = write_demo_project(tarvo::quelta::demo_project());
  EXPECT_EQ(text, demo_text());
  EXPECT_NE(text.find("Modbus \xE7\xBD\x91\xE5\x85\xB3"), std::string::npos);  // raw UTF-8
}

// A zero tick interval fails the project's check, and write_demo_project is expected to end the
// process with that message. The parentheses are escaped because EXPECT_DEATH matches a regular
// expression.
TEST(StartupTest, ADemoProjectThatFailsItsCheckIsAFatalStop) {
  tarvo::quelta::QueltaProject broken = tarvo::quelta::demo_project();
  broken.tick_interval_ms = 0;
  EXPECT_DEATH(write_demo_project(broken),
               "demo project must serialize: Invalid\\(\"tick interval must be non-zero\"\\)");
}

TEST(StartupTest, TheContextIsBuiltOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  pthread_t caller = pthread_self();
  bool other_thread = false;
  std::size_t operations = 0;
  // The lambda captures locals by reference, which holds only because run_on_context_thread
  // returns after the work has run. A failing ASSERT inside leaves just the lambda, so stack stays
  // 0 for the checks below.
  run_on_context_thread([&] {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    ASSERT_EQ(pthread_attr_getstacksize(&attr, &stack), 0);
    pthread_attr_destroy(&attr);
    other_thread = !pthread_equal(caller, pthread_self());
    operations = generate_app_context().grants.operations.size();
  });
  EXPECT_TRUE(other_thread);
  // 8388608 is 8 × 1024 × 1024 bytes, the stack size the context thread must have.
  EXPECT_EQ(stack, std::size_t{8388608});
  // The work was done before the call returned: the whole grant set.
  EXPECT_EQ(operations, kGrantedOperations.size());
}

TEST(AppContextTest, TheGrantSetHoldsTheTablesOperationsByFacility) {
  tarvo::shell::AppContext context = build_app_context({});
  const auto& ops = context.grants.operations;
  // Every operation of the table, and nothing else; how many there are of
  // each facility is the map below.
  EXPECT_EQ(ops.size(), kGrantedOperations.size());
  for (std::string_view op : kGrantedOperations) EXPECT_TRUE(ops.contains(std::string(op))) << op;
  std::map<std::string, int> per_facility;
  for (const auto& [name, grants] : ops) {
    // The facility is the text before the first dot, so window.inner_size counts under window,
    // while a name without a dot would count under the whole name.
    per_facility[name.substr(0, name.find('.'))]++;
    // Each operation carries exactly one grant: for the main window only, with no webviews, of
    // local origin.
    ASSERT_EQ(grants.size(), 1u) << name;
    const tarvo::shell::Grant& g = grants.front();
    EXPECT_EQ(g.windows, std::vector<std::string>{"main"}) << name;
    EXPECT_TRUE(g.webviews.empty()) << name;
    EXPECT_EQ(g.origin, tarvo::shell::GrantOrigin::Local) << name;
  }
  // These counts sum to 94, so the table must hold 94 distinct operations for the size check above
  // and the uniqueness check below to pass together.
  const std::map<std::string, int> want{
      {"app", 8},       {"event", 4}, {"image", 5},   {"menu", 22},   {"path", 8},
      {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 28}, {"dialog", 2}};
  EXPECT_EQ(per_facility, want);
  EXPECT_TRUE(context.grants.denied.empty());
  // The table names each operation once.
  std::set<std::string_view> unique(kGrantedOperations.begin(), kGrantedOperations.end());
  EXPECT_EQ(unique.size(), kGrantedOperations.size());
}

TEST(AppContextTest, TheGateLetsThroughWhatIsGrantedAndTheCommands) {
  tarvo::shell::AppContext context = build_app_context({});
  using tarvo::shell::GateVerdict;
  const tarvo::shell::Caller main{"main", "main", true};
  struct Case {
    std::string_view name;
    tarvo::shell::Caller caller;
    GateVerdict want;
  };
  // Granted operations pass. Operations of a granted facility that the table leaves out, such as
  // dialog.message or window.close, are refused. app.name is refused to a caller with different
  // first fields or with the third field false. Command names pass as commands.
  const Case cases[] = {
      {"app.name", main, GateVerdict::Allowed},
      {"event.listen", main, GateVerdict::Allowed},
      {"dialog.open", main, GateVerdict::Allowed},
      {"dialog.save", main, GateVerdict::Allowed},
      {"window.inner_size", main, GateVerdict::Allowed},
      {"window.internal_toggle_maximize", main, GateVerdict::Allowed},
      {"dialog.message", main, GateVerdict::Refused},
      {"dialog.ask", main, GateVerdict::Refused},
      {"dialog.confirm", main, GateVerdict::Refused},
      {"window.set_title", main, GateVerdict::Refused},
      {"window.close", main, GateVerdict::Refused},
      {"window.start_dragging", main, GateVerdict::Refused},
      {"webview.create_webview_window", main, GateVerdict::Refused},
      {"app.hide", main, GateVerdict::Refused},
      {"app.name", tarvo::shell::Caller{"second", "second", true}, GateVerdict::Refused},
      {"app.name", tarvo::shell::Caller{"main", "main", false}, GateVerdict::Refused},
      {"get_project", main, GateVerdict::Command},
      {"list_serial_ports", main, GateVerdict::Command},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tarvo::shell::check_call(context.grants, c.name, c.caller), c.want) << c.name;
  }
  // Every command of the application passes as a command, and the grant set
  // names none of them.
  for (const CommandRow& row : command_table()) {
    // Every row of the command table must get the Command verdict while staying out of the grant
    // set, so a command and a granted operation never share a name.
    EXPECT_EQ(tarvo::shell::check_call(context.grants, row.name, main), GateVerdict::Command)
        << row.name;
    EXPECT_FALSE(context.grants.operations.contains(std::string(row.name))) << row.name;
  }
}

TEST(AppContextTest, ConfigurationAndPackageInformation) {
  tarvo::shell::AppContext context = build_app_context({});
  const tarvo::shell::AppConfig& config = context.config;
  // Identity, URL and window values are compared against literal expectations, so any change to
  // the configuration must be repeated here.
  EXPECT_EQ(config.identity.product_name, "Tarvo Quelta");
  EXPECT_EQ(config.identity.version, "0.1.0");
  EXPECT_EQ(config.identity.identifier, "com.tarvo.quelta");
  EXPECT_FALSE(config.identifier_as_app_id);
  EXPECT_EQ(config.content.dev_url.text, "http://localhost:1421/");
  // origin() is expected to drop the trailing slash of the development URL.
  EXPECT_EQ(config.content.dev_url.origin(), "http://localhost:1421");
  EXPECT_EQ(config.content.frontend_dist, "../dist");
  EXPECT_FALSE(config.content.csp);

  ASSERT_EQ(config.windows.size(), 1u);
  const tarvo::shell::WindowDescription& w = config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_TRUE(w.create);
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "Tarvo Quelta");
  EXPECT_EQ(w.size, (tarvo::shell::LogicalSize{1440, 900}));
  EXPECT_EQ(w.min_size, (tarvo::shell::LogicalSize{1080, 680}));
  // Optional window settings such as maximum size, position, theme, user agent and parent are
  // expected to be absent, so each converts to false.
  EXPECT_FALSE(w.max_size);
  EXPECT_FALSE(w.position);
  EXPECT_FALSE(w.center);
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable);
  EXPECT_TRUE(w.decorations && w.shadow && w.visible && w.focus && w.focusable);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent || w.always_on_top ||
               w.always_on_bottom || w.visible_on_all_workspaces || w.skip_taskbar ||
               w.content_protected);
  EXPECT_FALSE(w.theme);
  EXPECT_TRUE(w.drag_drop_enabled);
  EXPECT_FALSE(w.zoom_hotkeys_enabled);
  EXPECT_FALSE(w.incognito);
  EXPECT_TRUE(w.javascript_enabled);
  EXPECT_FALSE(w.user_agent || w.proxy_url || w.background_color || w.data_directory ||
               w.window_classname || w.parent);
  EXPECT_FALSE(w.devtools);
  EXPECT_FALSE(w.background_throttling);

  EXPECT_EQ(context.package.name, "Tarvo Quelta");
  EXPECT_EQ(context.package.version, (tarvo::shell::SemVer{0, 1, 0, {}, {}}));
  EXPECT_TRUE(context.package.authors.empty());
  EXPECT_FALSE(context.package.description.empty());
  EXPECT_EQ(context.package.package_name, "quelta");

  // No assets are bundled into this context, so lookups of both a page and the root path find
  // nothing.
  EXPECT_EQ(context.assets.size(), 0u);
  EXPECT_FALSE(context.assets.find("index.html"));
  EXPECT_FALSE(context.assets.find("/"));
}

TEST(AppContextTest, TheWindowIconIs512SquareRgbaInPlace) {
  tarvo::shell::AppContext context = build_app_context({});
  const tarvo::shell::Icon& icon = context.default_window_icon;
  EXPECT_EQ(icon.width, 512u);
  EXPECT_EQ(icon.height, 512u);
  // 512 × 512 pixels at 4 bytes of RGBA each is 1048576 bytes.
  ASSERT_EQ(icon.rgba.size(), 1048576u);
  EXPECT_EQ(icon.rgba.data(), window_icon_rgba().data());  // no copy
  // A drawing, not a blank: the corners are clear, the middle is opaque.
  auto alpha = [&](int x, int y) { return icon.rgba[(std::size_t(y) * 512 + x) * 4 + 3]; };
  // Alpha is the fourth byte of the pixel at (y × 512 + x) × 4. For the middle pixel that is (256
  // × 512 + 256) × 4 + 3 = 525315.
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(511, 511), 0);
  EXPECT_EQ(alpha(256, 256), 255);
}

}  // namespace
}  // namespace quelta::app
