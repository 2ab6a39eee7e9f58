// Any text through the parser and the project reader; every accepted
// project through the writer and back, in either layout, must give the same
// record and text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tarvo/quelta/checks.hpp"
#include "tarvo/quelta/encoding.hpp"
#include "tarvo/quelta/project_file.hpp"

namespace {

using namespace tarvo::quelta;
using namespace tarvo::json;

std::string write_unchecked(const QueltaProject& p, JsonLayout layout = JsonLayout::Pretty) {
  std::string out;
  JsonWriter w(out, layout);
  serialize_project(w, p);
  return out;
}

void require(bool condition) {
  if (!condition) std::abort();
}

void encode_everything(const QueltaProject& p) {
  for (const auto& d : p.devices) {
    for (const auto& point : d.simulations) {
      const auto* constant = std::get_if<Simulation::Constant>(&point.sim.value);
      if (constant == nullptr) continue;
      for (std::size_t f = 0; f < kPointFormatCount; ++f) {
        (void)encode_point_value(static_cast<PointFormat>(f), constant->value);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = parse_json_value(text);
  if (!tree) return 0;
  auto project = project_from_value(*tree);
  if (!project) {
    require(project.error().line == 0);
    return 0;
  }

  // The parser gives only finite numbers and the reader refuses 32-bit
  // floats beyond their range, so every accepted project is written without
  // a null in place of a number and reads back the same.
  const std::string first = write_unchecked(*project);
  auto tree2 = parse_json_value(first);
  require(tree2.has_value());
  auto back = project_from_value(*tree2);
  require(back.has_value());
  require(*back == *project);
  require(write_unchecked(*back) == first);
  const std::string compact = write_unchecked(*project, JsonLayout::Compact);
  auto tree3 = parse_json_value(compact);
  require(tree3.has_value());
  auto compact_back = project_from_value(*tree3);
  require(compact_back.has_value());
  require(*compact_back == *project);
  require(write_unchecked(*compact_back, JsonLayout::Compact) == compact);

  const auto checked = project_to_pretty_json(*project);
  require(checked.has_value() == validate_project(*project).has_value());
  if (checked) require(*checked == first);

  encode_everything(*project);
  return 0;
}
