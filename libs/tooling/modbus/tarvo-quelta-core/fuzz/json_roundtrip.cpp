// Any text through the parser and the project reader; every tree and every
// accepted project through the writers and back must give the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tarvo/json/json.hpp"
#include "tarvo/quelta/project_file.hpp"

using namespace tarvo::quelta;
using namespace tarvo::json;

namespace {

[[noreturn]] void fail() { std::abort(); }

std::string write_project(const QueltaProject& p) {
  std::string out;
  JsonWriter w(out);
  serialize_project(w, p);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = parse_json_value(text);
  if (!tree) {
    if (tree.error().line == 0) fail();  // syntax errors always carry a position
    return 0;
  }

  // Trees: writing and parsing again gives the same tree in both layouts.
  const std::string compact = to_compact_json(*tree);
  for (const std::string& written : {to_pretty_json(*tree), compact}) {
    auto again = parse_json_value(written);
    if (!again || to_compact_json(*again) != compact) fail();
  }

  auto project = project_from_value(*tree);
  if (!project) {
    if (project.error().line != 0) fail();  // reading errors carry none
    return 0;
  }
  (void)project_to_pretty_json(*project);

  // Accepted projects: write(read(write(p))) == write(p).
  const std::string first = write_project(*project);
  auto reparsed = parse_json_value(first);
  if (!reparsed) fail();
  auto reread = project_from_value(*reparsed);
  if (!reread) fail();
  if (write_project(*reread) != first) fail();
  return 0;
}
