/*
 * Tests validate_project by starting every case from one passing project and applying a single
 * change, then expecting either success or one exact error text. Because a case may break several
 * rules at once, the table pins both each rule and the order in which rules are tried. Builder
 * helpers make a TCP or serial device and the passing base project, and cases() holds the table
 * that RulesInOrder walks. Separate tests sweep every exception code, fill each data area to its
 * last address, check point widths per format and run the demo project through the same checks.
 */
#include "tarvo/quelta/checks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace tarvo::quelta {
namespace {

// Builds a device that passes on its own, with a non-blank name, the given TCP port and fixed unit
// 1; a port of 0 makes it fail the port rule instead.
SimulationDevice tcp_device(std::string id, std::uint16_t port) {
  SimulationDevice d;
  d.id = std::move(id);
  d.name = "Device";
  d.connection = SlaveConnection{SlaveConnection::Tcp{port}};
  d.unit = UnitMode{UnitMode::Fixed{1}};
  return d;
}

// Starts from tcp_device so the id, name and fixed unit 1 carry over, then replaces the whole
// connection with an RTU serial one at 9600 baud, so the port 0 passed along never reaches
// validation.
SimulationDevice serial_device(std::string id) {
  SimulationDevice d = tcp_device(std::move(id), 0);
  d.connection =
      SlaveConnection{SlaveConnection::Serial{"serial:///dev/ttyUSB0", SerialMode::Rtu, 9600}};
  return d;
}

// The passing baseline of format version 2, a non-blank name, a tick of 100 and one TCP device on
// port 502, so each case's error comes from its own change alone.
QueltaProject base_project() {
  QueltaProject p;
  p.format_version = 2;
  p.name = "Plant";
  p.tick_interval_ms = 100;
  p.devices.push_back(tcp_device("dev-1", 502));
  return p;
}

// Defaults to a constant simulation of the 16-bit value 1, so a case only spells out a simulation
// when it is testing the simulation rule.
PointSimulation point(DataArea area, std::uint16_t address, std::optional<PointFormat> format,
                      Simulation sim = Simulation{
                          Simulation::Constant{PointValue{std::uint16_t{1}}}}) {
  return PointSimulation{area, address, format, std::move(sim)};
}

// Uses at(), so a case asking for a device index that is not in the list throws instead of reading
// past it.
SimulationDevice& dev(QueltaProject& p, std::size_t i = 0) { return p.devices.at(i); }

// One row of the table: change is applied to a fresh base project, and error is the expected text
// without the "invalid project: " prefix, which RulesInOrder adds.
struct Case {
  const char* name;
  std::function<void(QueltaProject&)> change;
  const char* error;  // nullptr: passes
};

constexpr const char* kPass = nullptr;
constexpr auto H = DataArea::HoldingRegisters;

// A function-local static, so the table and its lambdas are built once on first use. When a case
// breaks two rules, the expected text names the rule tried first; for example, format version 3
// with an empty name reports the version.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"base project", [](QueltaProject&) {}, kPass},
      {"no devices, tick 1",
       [](QueltaProject& p) {
         p.devices.clear();
         p.tick_interval_ms = 1;
       },
       kPass},
      // Project level, in rule order.
      {"format version 3",
       [](QueltaProject& p) {
         // Only version 2 passes, as the base case shows; 1 and 3 both get the same
         // unsupported-version message.
         p.format_version = 3;
         p.name = "";
       },
       "unsupported format version 3"},
      {"format version 1", [](QueltaProject& p) { p.format_version = 1; },
       "unsupported format version 1"},
      {"name of spaces and a no-break space",
       [](QueltaProject& p) {
         // The name error wins over the tick of 0 set here, so the name rule runs before the tick
         // rule. The next case, which is expected to pass, shows that not every invisible
         // character counts as blank.
         p.name = "   \xC2\xA0";
         p.tick_interval_ms = 0;
       },
       "project name must not be empty"},
      {"name of ideographic and thin spaces",
       [](QueltaProject& p) { p.name = "\xE3\x80\x80\xE2\x80\x89\t"; },
       "project name must not be empty"},
      {"name with a zero-width space is not blank",
       [](QueltaProject& p) { p.name = "\xE2\x80\x8B"; }, kPass},
      {"tick 0",
       [](QueltaProject& p) {
         p.tick_interval_ms = 0;
         p.devices.clear();
       },
       "tick interval must be non-zero"},
      // D1
      {"blank device id",
       [](QueltaProject& p) {
         // The blank id is reported even though port 0 is also set, so the id and name rule runs
         // before the connection rule.
         dev(p).id = "\xE2\x80\xA8";
         dev(p).connection = {SlaveConnection::Tcp{0}};
       },
       "device id and name must not be empty"},
      {"blank device name", [](QueltaProject& p) { dev(p).name = " \n"; },
       "device id and name must not be empty"},
      // D2 tcp
      {"tcp port 0",
       [](QueltaProject& p) {
         // The port error wins over unit 0, so for a TCP device the port is checked before the
         // unit range.
         dev(p).connection = {SlaveConnection::Tcp{0}};
         dev(p).unit = {UnitMode::Fixed{0}};
       },
       "TCP port must be non-zero"},
      {"tcp unit 0", [](QueltaProject& p) { dev(p).unit = {UnitMode::Fixed{0}}; },
       "device 'dev-1' unit id 0 must be in 1..=255"},
      {"tcp unit 255", [](QueltaProject& p) { dev(p).unit = {UnitMode::Fixed{255}}; }, kPass},
      {"tcp unit any", [](QueltaProject& p) { dev(p).unit = {UnitMode::Any{}}; }, kPass},
      // D2 serial
      {"serial unit 247",
       [](QueltaProject& p) {
         // Serial unit ids must be in 1..=247, against 1..=255 for TCP; 247 is the top edge that
         // passes and 248 the first that fails.
         p.devices = {serial_device("s")};
         dev(p).unit = {UnitMode::Fixed{247}};
       },
       kPass},
      {"serial unit 248",
       [](QueltaProject& p) {
         p.devices = {serial_device("s")};
         dev(p).unit = {UnitMode::Fixed{248}};
       },
       "device 's' unit id 248 must be in 1..=247"},
      {"serial unit 0",
       [](QueltaProject& p) {
         p.devices = {serial_device("s")};
         dev(p).unit = {UnitMode::Fixed{0}};
       },
       "device 's' unit id 0 must be in 1..=247"},
      {"serial any",
       [](QueltaProject& p) {
         // A unit of Any is refused only for serial devices; the "tcp unit any" case passes.
         p.devices = {serial_device("s")};
         dev(p).unit = {UnitMode::Any{}};
       },
       "serial device 's' must use a fixed unit id"},
      {"serial baud 0 before any",
       [](QueltaProject& p) {
         p.devices = {serial_device("s")};
         // std::get reaches into the connection variant and would throw if the device were not
         // serial. Here the baud error beats the Any unit, so baud is checked before the unit
         // rule.
         std::get<SlaveConnection::Serial>(dev(p).connection.value).baud_rate = 0;
         dev(p).unit = {UnitMode::Any{}};
       },
       "serial baud rate must be non-zero"},
      {"serial blank uri before baud and unit",
       [](QueltaProject& p) {
         p.devices = {serial_device("s")};
         auto& s = std::get<SlaveConnection::Serial>(dev(p).connection.value);
         // The URI, baud and unit are all broken here, and the URI is reported, which gives the
         // serial order URI, then baud, then unit.
         s.uri = "\xC2\xA0";
         s.baud_rate = 0;
         dev(p).unit = {UnitMode::Any{}};
       },
       "serial URI must not be empty"},
      // D3
      {"window 9990+10",
       [](QueltaProject& p) {
         // Start 9990 plus quantity 10 ends exactly at the 10000-point limit and passes; quantity
         // 11 goes one past it and fails.
         dev(p).windows = {{"w", H, std::nullopt, 9990, 10}};
       },
       kPass},
      {"window 9990+11",
       [](QueltaProject& p) {
         dev(p).windows = {{"w", H, std::nullopt, 9990, 11}};
       },
       "device 'dev-1': window at 9990 exceeds the 10000-point area limit"},
      {"window sum beyond 16 bits",
       [](QueltaProject& p) {
         // The sum 131070 does not fit in 16 bits, and it is still refused with the same limit
         // message.
         dev(p).windows = {{"w", H, std::nullopt, 65535, 65535}};
       },
       "device 'dev-1': window at 65535 exceeds the 10000-point area limit"},
      {"window blank id before quantity 0",
       [](QueltaProject& p) {
         // The blank id is reported ahead of quantity 0, so a window's id rule comes first.
         dev(p).windows = {{" ", H, std::nullopt, 0, 0}};
       },
       "device 'dev-1': window id must not be empty"},
      {"window quantity 0",
       [](QueltaProject& p) {
         // Quantity 0 wins over the window unit 0 given here, while the next case, with quantity
         // 1, reports the unit, so quantity is checked before the window unit.
         dev(p).windows = {{"w", H, std::uint8_t{0}, 0, 0}};
       },
       "device 'dev-1': window quantity must be non-zero"},
      {"window unit 0",
       [](QueltaProject& p) {
         dev(p).windows = {{"w", H, std::uint8_t{0}, 0, 1}};
       },
       "device 'dev-1': window unit id must be in 1..=255"},
      {"windows in list order",
       [](QueltaProject& p) {
         // Windows are checked one by one in list order: "b" fails on its quantity before the
         // third window's blank id is reached.
         dev(p).windows = {{"a", H, std::nullopt, 0, 1},
                           {"b", H, std::nullopt, 0, 0},
                           {"", H, std::nullopt, 0, 1}};
       },
       "device 'dev-1': window quantity must be non-zero"},
      // D4
      {"sine period 0",
       [](QueltaProject& p) {
         // Every simulation error is prefixed with "invalid simulation: " under the device prefix.
         dev(p).simulations = {point(H, 0, PointFormat::Float, {Simulation::Sine{0, 1, 0}})};
       },
       "device 'dev-1': invalid simulation: period must be non-zero"},
      {"ramp period before range",
       [](QueltaProject& p) {
         // This ramp breaks both its period and its range, and the period is reported, so the
         // period is tried first.
         dev(p).simulations = {point(H, 0, std::nullopt, {Simulation::Ramp{5, 1, 1, 0}})};
       },
       "device 'dev-1': invalid simulation: period must be non-zero"},
      {"ramp range",
       [](QueltaProject& p) {
         dev(p).simulations = {point(H, 0, std::nullopt, {Simulation::Ramp{5, 1, 0, 10}})};
       },
       "device 'dev-1': invalid simulation: simulation range is invalid: min exceeds max"},
      {"ramp step 0",
       [](QueltaProject& p) {
         dev(p).simulations = {point(H, 0, std::nullopt, {Simulation::Ramp{1, 1, 0, 10}})};
       },
       "device 'dev-1': invalid simulation: ramp step must be positive"},
      {"ramp negative step",
       [](QueltaProject& p) {
         // A negative step is refused just like zero, so the ramp step must be strictly above 0.
         dev(p).simulations = {point(H, 0, std::nullopt, {Simulation::Ramp{-5, 5, -1, 10}})};
       },
       "device 'dev-1': invalid simulation: ramp step must be positive"},
      {"ramp min equal max",
       [](QueltaProject& p) {
         // An equal min and max is a valid range.
         dev(p).simulations = {point(H, 0, std::nullopt, {Simulation::Ramp{3, 3, 1, 10}})};
       },
       kPass},
      {"pulse duty 0 and 1",
       [](QueltaProject& p) {
         // Duty cycle bounds are inclusive: 0.0 and 1.0 pass, while 1.0000001 and NaN are both
         // refused.
         dev(p).simulations = {
             point(H, 0, std::nullopt, {Simulation::Pulse{true, false, 10, 0.0}}),
             point(H, 1, std::nullopt, {Simulation::Pulse{true, false, 10, 1.0}})};
       },
       kPass},
      {"pulse duty 1.0000001",
       [](QueltaProject& p) {
         dev(p).simulations = {
             point(H, 0, std::nullopt, {Simulation::Pulse{true, false, 10, 1.0000001}})};
       },
       "device 'dev-1': invalid simulation: duty cycle must be in 0.0..=1.0"},
      {"pulse duty NaN",
       [](QueltaProject& p) {
         dev(p).simulations = {
             point(H, 0, std::nullopt,
                   {Simulation::Pulse{true, false, 10, std::numeric_limits<double>::quiet_NaN()}})};
       },
       "device 'dev-1': invalid simulation: duty cycle must be in 0.0..=1.0"},
      {"pulse period before duty",
       [](QueltaProject& p) {
         // Period 0 is reported ahead of the out-of-range duty 2.0.
         dev(p).simulations = {point(H, 0, std::nullopt, {Simulation::Pulse{true, false, 0, 2.0}})};
       },
       "device 'dev-1': invalid simulation: period must be non-zero"},
      {"random range",
       [](QueltaProject& p) {
         dev(p).simulations = {point(H, 0, std::nullopt, {Simulation::Random{1, 2, 1}})};
       },
       "device 'dev-1': invalid simulation: simulation range is invalid: min exceeds max"},
      {"walk range before step",
       [](QueltaProject& p) {
         dev(p).simulations = {point(H, 0, std::nullopt, {Simulation::RandomWalk{1, 2, 1, 0}})};
       },
       "device 'dev-1': invalid simulation: simulation range is invalid: min exceeds max"},
      {"walk step 0",
       [](QueltaProject& p) {
         dev(p).simulations = {point(H, 0, std::nullopt, {Simulation::RandomWalk{1, 1, 2, 0}})};
       },
       "device 'dev-1': invalid simulation: random walk max step must be positive"},
      {"coil with a format",
       [](QueltaProject& p) {
         // A bit area refuses any format, even Unsigned; without a format, the coil case below
         // passes even at address 60000.
         dev(p).simulations = {point(DataArea::Coils, 7, PointFormat::Unsigned)};
       },
       "device 'dev-1': bit-area simulation point at 7 cannot carry a format"},
      {"simulation rule before format rule",
       [](QueltaProject& p) {
         // This discrete-input point has both a bad sine and a format, and the simulation error
         // wins, so the simulation rule runs before the format rule.
         dev(p).simulations = {point(DataArea::DiscreteInputs, 7, PointFormat::Unsigned,
                                     {Simulation::Sine{0, 1, 0}})};
       },
       "device 'dev-1': invalid simulation: period must be non-zero"},
      {"coil at 60000 without a format",
       [](QueltaProject& p) { dev(p).simulations = {point(DataArea::Coils, 60000, std::nullopt)}; },
       kPass},
      {"float at 9999",
       [](QueltaProject& p) { dev(p).simulations = {point(H, 9999, PointFormat::Float)}; },
       "device 'dev-1': simulation point at 9999 exceeds the 10000-point area limit"},
      {"float at 9998",
       [](QueltaProject& p) {
         // A point's full width must fit in the area. Float takes 2 registers, so 9998 covers
         // 9998..9999 and passes, while at 9999 it fails. Uint64 at 9997 and DoubleSwap at 9996
         // show the same edge for width 4.
         dev(p).simulations = {point(DataArea::InputRegisters, 9998, PointFormat::FloatSwap)};
       },
       kPass},
      {"uint64 at 9997",
       [](QueltaProject& p) { dev(p).simulations = {point(H, 9997, PointFormat::Uint64)}; },
       "device 'dev-1': simulation point at 9997 exceeds the 10000-point area limit"},
      {"double at 9996",
       [](QueltaProject& p) { dev(p).simulations = {point(H, 9996, PointFormat::DoubleSwap)}; },
       kPass},
      {"string, unsigned, no format at 9999",
       [](QueltaProject& p) {
         // String, Unsigned and no format each take one register and fit at 9999; two points at
         // one address also pass here.
         dev(p).simulations = {point(H, 9999, PointFormat::String),
                               point(H, 9999, PointFormat::Unsigned),
                               point(DataArea::InputRegisters, 9999, std::nullopt)};
       },
       kPass},
      {"no format at 10000",
       [](QueltaProject& p) {
         // With no format a point is one register wide, so 10000 is the first refused address.
         dev(p).simulations = {point(DataArea::InputRegisters, 10000, std::nullopt)};
       },
       "device 'dev-1': simulation point at 10000 exceeds the 10000-point area limit"},
      {"windows before points",
       [](QueltaProject& p) {
         // The oversized float point is set first, yet the window error is reported, so all
         // windows are checked before any point.
         dev(p).simulations = {point(H, 9999, PointFormat::Float)};
         dev(p).windows = {{"w", H, std::nullopt, 0, 0}};
       },
       "device 'dev-1': window quantity must be non-zero"},
      // D5
      {"drop rate 2.0 before fixed delay 0",
       [](QueltaProject& p) {
         // Fault errors carry no device prefix, unlike window and point errors. Drop rate 2.0 is
         // reported ahead of fixed delay 0, so the rate is checked before the delay.
         dev(p).fault = FaultProfile{DelaySpec{DelaySpec::Fixed{0}}, 2.0, {}, 0.0};
       },
       "invalid fault profile: drop rate must be in 0.0..=1.0"},
      {"drop rate NaN",
       [](QueltaProject& p) {
         // A NaN drop rate is refused like an out-of-range one.
         dev(p).fault = FaultProfile{std::nullopt, std::nan(""), {}, 0.0};
       },
       "invalid fault profile: drop rate must be in 0.0..=1.0"},
      {"bit flip rate -0.1",
       [](QueltaProject& p) {
         // Drop rate 1.0 passes here, so the upper edge is allowed, while a bit flip rate of -0.1
         // is refused.
         dev(p).fault = FaultProfile{std::nullopt, 1.0, {}, -0.1};
       },
       "invalid fault profile: bit flip rate must be in 0.0..=1.0"},
      {"fixed delay 0",
       [](QueltaProject& p) {
         dev(p).fault = FaultProfile{DelaySpec{DelaySpec::Fixed{0}}, 0.0, {}, 0.0};
       },
       "invalid fault profile: fixed delay must be non-zero"},
      {"uniform min above max",
       [](QueltaProject& p) {
         // A uniform delay with min above max is refused; the next case shows Uniform 0..0 passes,
         // while a fixed delay needs at least 1.
         dev(p).fault = FaultProfile{DelaySpec{DelaySpec::Uniform{6, 5}}, 0.0, {}, 0.0};
       },
       "invalid fault profile: uniform delay minimum exceeds maximum"},
      {"uniform 0..0 and fixed 1 pass",
       [](QueltaProject& p) {
         // Also shows drop and bit flip rates of exactly 1.0 pass. The second device uses port 503
         // so the duplicate-port rule stays quiet.
         dev(p).fault = FaultProfile{DelaySpec{DelaySpec::Uniform{0, 0}}, 1.0, {{0, 4}}, 1.0};
         p.devices.push_back(tcp_device("dev-2", 503));
         dev(p, 1).fault = FaultProfile{DelaySpec{DelaySpec::Fixed{1}}, 0.0, {}, 0.0};
       },
       kPass},
      {"exception code 7",
       [](QueltaProject& p) {
         // Exception entries are checked in order: the known code 2 passes and 7 is the one
         // reported.
         dev(p).fault = FaultProfile{std::nullopt, 0.0, {{3, 2}, {3, 7}}, 0.0};
       },
       "invalid fault profile: unknown exception code 7"},
      {"points before fault",
       [](QueltaProject& p) {
         // Drop rate 5.0 is out of range, but the point error is reported, so points are checked
         // before the fault profile.
         dev(p).fault = FaultProfile{std::nullopt, 5.0, {}, 0.0};
         dev(p).simulations = {point(H, 9999, PointFormat::Float)};
       },
       "device 'dev-1': simulation point at 9999 exceeds the 10000-point area limit"},
      // D6, D7
      {"ids differing by a trailing space",
       [](QueltaProject& p) { p.devices.push_back(tcp_device("dev-1 ", 503)); }, kPass},
      {"duplicate id", [](QueltaProject& p) { p.devices.push_back(tcp_device("dev-1", 503)); },
       "duplicate device id 'dev-1'"},
      {"duplicate id with own failure",
       [](QueltaProject& p) { p.devices.push_back(tcp_device("dev-1", 0)); },
       "TCP port must be non-zero"},
      {"duplicate port", [](QueltaProject& p) { p.devices.push_back(tcp_device("dev-2", 502)); },
       "TCP port 502 is used by more than one device"},
      {"duplicate id before duplicate port",
       [](QueltaProject& p) { p.devices.push_back(tcp_device("dev-1", 502)); },
       "duplicate device id 'dev-1'"},
      {"serial devices share nothing checked",
       [](QueltaProject& p) {
         // Two identical serial devices pass, and the duplicate-id-with-port-0 case above reports
         // the port, so rules for a single device run before the duplicate checks.
         p.devices.push_back(serial_device("s1"));
         p.devices.push_back(serial_device("s2"));
       },
       kPass},
      {"earlier device fails first",
       [](QueltaProject& p) {
         // Devices are checked in list order: the first device's empty name is reported before the
         // second's port 0.
         dev(p).name = "";
         p.devices.push_back(tcp_device("dev-2", 0));
       },
       "device id and name must not be empty"},
  };
  return table;
}

// Each row changes a fresh base project, keeps a copy and validates. The copy shows
// validate_project leaves its input unchanged. A failure must have kind Invalid and the row's text
// after "invalid project: ".
TEST(ValidateProject, RulesInOrder) {
  for (const auto& c : cases()) {
    QueltaProject p = base_project();
    c.change(p);
    const QueltaProject before = p;
    const auto r = validate_project(p);
    // A project holding NaN is unequal even to itself, so the unchanged check is skipped for those
    // rows rather than failing on them.
    if (before == before) {  // a NaN never compares equal
      EXPECT_EQ(p, before) << c.name;
    }
    if (c.error == nullptr) {
      // On an unexpected failure the error text is printed to show which rule fired.
      EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error().text());
      continue;
    }
    // ASSERT ends the test at the first row that wrongly passes, before r.error() would be read
    // from a success.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), ProjectError::Kind::Invalid) << c.name;
    EXPECT_EQ(r.error().text(), std::string("invalid project: ") + c.error) << c.name;
  }
}

// Sweeps all 256 values as the code of a single exception entry. Exactly the nine listed codes are
// accepted, and every other one gets the unknown-code message with its decimal value.
TEST(ValidateProject, ExceptionCodes) {
  for (int code = 0; code <= 255; ++code) {
    QueltaProject p = base_project();
    dev(p).fault = FaultProfile{std::nullopt, 0.0, {{0, static_cast<std::uint8_t>(code)}}, 0.0};
    const bool known = code == 1 || code == 2 || code == 3 || code == 4 || code == 5 || code == 6 ||
                       code == 8 || code == 10 || code == 11;
    const auto r = validate_project(p);
    ASSERT_EQ(r.has_value(), known) << code;
    if (!known) {
      EXPECT_EQ(
          r.error().text(),
          "invalid project: invalid fault profile: unknown exception code " + std::to_string(code));
    }
  }
}

TEST(ValidateProject, TenThousandPointsAtTheLimit) {
  // A device whose windows and points fill each area exactly to its last
  // address passes; one address more fails.
  QueltaProject p = base_project();
  // Each of the four areas gets one window spanning all 10000 addresses; all four share the id "w"
  // and the project still passes.
  for (auto area : {DataArea::Coils, DataArea::DiscreteInputs, DataArea::HoldingRegisters,
                    DataArea::InputRegisters}) {
    dev(p).windows.push_back({"w", area, std::nullopt, 0, 10000});
  }
  // Int64 points are 4 registers wide, so stepping by 4 from 0 lays 2500 points edge to edge, the
  // last at 9996 covering 9996..9999.
  for (std::uint16_t a = 0; a < 10000; a += 4) {
    dev(p).simulations.push_back(point(H, a, PointFormat::Int64));
  }
  EXPECT_TRUE(validate_project(p).has_value());
  // A window starting at 1 with quantity 10000 would end at 10001, one past the limit.
  dev(p).windows.push_back({"w", DataArea::Coils, std::nullopt, 1, 10000});
  EXPECT_EQ(validate_project(p).error().text(),
            "invalid project: device 'dev-1': window at 1 exceeds the 10000-point area limit");
}

// Casts each index to PointFormat, so the widths array must follow the enum order; having no
// format also counts as one register.
TEST(PointWidth, ByFormat) {
  const std::uint32_t widths[kPointFormatCount] = {1, 1, 1, 1, 2, 2, 2, 2, 2,
                                                   2, 4, 4, 4, 4, 4, 4, 1};
  for (std::size_t i = 0; i < kPointFormatCount; ++i) {
    EXPECT_EQ(point_width(static_cast<PointFormat>(i)), widths[i]) << i;
  }
  EXPECT_EQ(point_width(std::nullopt), 1u);
}

// The project from demo_project is expected to pass every rule.
TEST(ValidateProject, DemoProjectPasses) {
  EXPECT_TRUE(validate_project(demo_project()).has_value());
}

}  // namespace
}  // namespace tarvo::quelta
