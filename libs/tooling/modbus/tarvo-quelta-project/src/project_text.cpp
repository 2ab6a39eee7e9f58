#include "tarvo/quelta/project_text.hpp"

#include <fmt/format.h>

#include <utility>

#include "tarvo/json/json.hpp"
#include "tarvo/quelta/checks.hpp"
#include "tarvo/quelta/project_error.hpp"
#include "tarvo/quelta/project_file.hpp"

namespace tarvo::quelta {

namespace {

// Version 1 files are refused with a message of their own before anything
// else of the text is read; only the object form is looked at.
bool is_format_version_1(const json::JsonValue& value) {
  const json::JsonValue* version = value.find("format_version");
  return version != nullptr && version->as_unsigned() != nullptr && *version->as_unsigned() == 1;
}

Result<QueltaProject, std::string> read_checked(std::string_view text) {
  auto parsed = json::parse_json_value(text);
  if (!parsed) return unexpected(ProjectError::from_json(std::move(parsed.error())).text());
  if (is_format_version_1(*parsed)) {
    return unexpected(
        ProjectError::invalid(
            fmt::format("project format version 1 is too old; please re-create it (current format "
                        "version is {})",
                        kCurrentFormatVersion))
            .text());
  }
  auto project = project_from_value(*parsed);
  if (!project) return unexpected(ProjectError::from_json(std::move(project.error())).text());
  // The tree is done with: its memory goes before the checks and the text.
  parsed = json::JsonValue();
  if (auto checked = validate_project(*project); !checked) {
    return unexpected(checked.error().text());
  }
  return std::move(*project);
}

}  // namespace

// A text can ask for more memory than there is (its tree of millions of
// values is many times its size): a refusal of this text, not a fault of
// the process.
Result<LoadedProject, std::string> load_project_text(std::string_view text) {
  return refused_when_out_of_memory([text]() -> Result<LoadedProject, std::string> {
    auto project = read_checked(text);
    if (!project) return unexpected(std::move(project.error()));
    auto pretty = project_to_pretty_json(*project, text.size());
    if (!pretty) return unexpected(pretty.error().text());
    return LoadedProject{std::move(*project), std::move(*pretty)};
  });
}

Result<QueltaProject, std::string> load_project_record(std::string_view text) {
  return refused_when_out_of_memory([text] { return read_checked(text); });
}

}  // namespace tarvo::quelta
