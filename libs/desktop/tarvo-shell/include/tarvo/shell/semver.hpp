#pragma once
// Versions under Semantic Versioning 2.0.0, read strictly: three decimal
// numbers without leading zeros, an optional pre-release after "-", optional
// build metadata after "+", and nothing else.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tarvo/core/result.hpp"

namespace tarvo::shell {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // Dot-separated identifiers, in the order written.
  std::vector<std::string> pre_release;
  std::vector<std::string> build;

  // The canonical text ("1.2.3-rc.1+b5").
  std::string to_string() const;
  bool operator==(const SemVer&) const = default;
};

// "invalid semantic version `{text}`: {reason}" on failure.
Result<SemVer, std::string> parse_semver(std::string_view text);

}  // namespace tarvo::shell
