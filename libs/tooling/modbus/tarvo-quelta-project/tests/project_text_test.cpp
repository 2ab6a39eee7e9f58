#include "tarvo/quelta/project_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tarvo/core/sanitizers.hpp"
#include "tarvo/core/testing/memory_limit.hpp"
#include "tarvo/quelta/project_file.hpp"

namespace tarvo::quelta {
namespace {

std::string outcome(const Result<LoadedProject, std::string>& r) {
  return r ? "ok: " + r->text : r.error();
}

std::string outcome(const Result<QueltaProject, std::string>& r) {
  return r ? "ok: " + project_to_pretty_json(*r).value() : r.error();
}

// One failure of each step, in the order the steps run: a text that fails
// two steps shows the earlier one. The record alone is refused alike.
TEST(LoadProjectText, EachStepRefusesWithItsOwnText) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {R"({"format_version": 1, "name": )", "EOF while parsing a value at line 1 column 30"},
      // Before anything else is read: the name's wrong type is never seen.
      {R"({"format_version": 1, "name": 5})",
       "invalid project: project format version 1 is too old; please re-create it (current "
       "format version is 2)"},
      // The array form passes the gate, and the check refuses version 1.
      {R"([1, "n"])", "invalid project: unsupported format version 1"},
      {R"({"format_version": 2, "name": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"format_version": 2, "name": "n", "tick_interval_ms": 0})",
       "invalid project: tick interval must be non-zero"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(load_project_text(c.text)), c.want) << c.text;
    EXPECT_EQ(outcome(load_project_record(c.text)), c.want) << c.text;
  }
}

TEST(LoadProjectText, GivesTheProjectAndItsNormalisedText) {
  const QueltaProject demo = demo_project();
  const std::string pretty = project_to_pretty_json(demo).value();
  // Skipped keys go, defaults are written out, keys come in their order.
  auto loaded = load_project_text(R"({"name": "n", "extra": [1, 2], "format_version": 2})");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->text,
            "{\n  \"format_version\": 2,\n  \"name\": \"n\",\n  \"tick_interval_ms\": 100,\n  "
            "\"devices\": []\n}");
  auto again = load_project_text(pretty);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->text, pretty);
  EXPECT_EQ(again->project, demo);
  EXPECT_EQ(load_project_record(pretty), demo);
}

// A skipped key's huge list still becomes a tree of its own first, many
// times the size of its text: a text that does not fit is refused, and the
// process goes on.
TEST(LoadProjectText, ATextWhoseTreeDoesNotFitInMemoryIsRefused) {
  if (core::kUnderAddressSanitizer) GTEST_SKIP() << "no address-space limit under ASan";
  std::string text = R"({"format_version": 2, "name": "n", "skipped": [0)";
  constexpr std::size_t kValues = std::size_t{16} << 20;  // 32 MiB of text
  text.reserve(text.size() + 2 * kValues + 2);
  for (std::size_t i = 1; i < kValues; ++i) text += ",0";
  text += "]}";
  for (const bool record : {false, true}) {
    const std::string answer =
        core::testing::in_child_with_memory_limit(std::size_t{256} << 20, [&] {
          return record ? outcome(load_project_record(text)) : outcome(load_project_text(text));
        });
    EXPECT_EQ(answer, "not enough memory to read the project") << "record alone: " << record;
  }
}

}  // namespace
}  // namespace tarvo::quelta
