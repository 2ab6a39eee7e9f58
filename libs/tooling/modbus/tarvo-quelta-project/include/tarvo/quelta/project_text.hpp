#pragma once
// From a project file's text to a checked project: the one way the program
// and quelta-serve take a project in.

#include <new>
#include <string>
#include <string_view>

#include "tarvo/core/result.hpp"
#include "tarvo/quelta/project.hpp"

namespace tarvo::quelta {

// A project that passed every check, with the normalised pretty text it is
// written as.
struct LoadedProject {
  QueltaProject project;
  std::string text;
};

// The text shown when a project text does not fit in memory (a JSON tree
// takes many times the bytes of its text, even under a key that is skipped).
inline constexpr std::string_view kProjectOutOfMemory = "not enough memory to read the project";

// What `take_in()` gives (a Result whose error is a text), or
// kProjectOutOfMemory when memory runs out on the way: a project too large
// for the memory left is refused, and the process goes on.
template <class TakeIn>
auto refused_when_out_of_memory(TakeIn&& take_in) -> decltype(take_in()) {
  try {
    return take_in();
  } catch (const std::bad_alloc&) {
  }
  return unexpected(std::string(kProjectOutOfMemory));
}

// Parses the text, refuses format version 1 before anything else is read
// ("invalid project: project format version 1 is too old; …", the object
// form only), reads the project (project_from_value), checks it
// (validate_project) and writes its pretty text. Fails with the text to
// show: the JSON reader's message (with its position when it has one), the
// record reader's, "invalid project: {}" around a broken rule, or
// kProjectOutOfMemory when memory runs out on the way.
Result<LoadedProject, std::string> load_project_text(std::string_view text);

// The same steps but the last: the checked project without its pretty text,
// for a caller that never shows the text. Fails with the same texts.
Result<QueltaProject, std::string> load_project_record(std::string_view text);

}  // namespace tarvo::quelta
