// Semantic Versioning 2.0.0, read strictly.

#include "tarvo/shell/semver.hpp"

#include <gtest/gtest.h>

namespace tarvo::shell {
namespace {

// Each valid text must split into major, minor and patch numbers, the dot-separated pre-release
// identifiers, and the dot-separated build identifiers. Leading zeros are allowed only in
// alphanumeric pre-release identifiers and in build identifiers. The last case is the largest
// 64-bit unsigned value, the top of the number range.
TEST(SemVerTest, ValidVersionsReadIntoTheirParts) {
  struct Case {
    std::string_view text;
    SemVer want;
  };
  const Case cases[] = {
      {"0.1.0", {0, 1, 0, {}, {}}},
      {"1.2.3", {1, 2, 3, {}, {}}},
      {"10.20.30", {10, 20, 30, {}, {}}},
      {"1.0.0-alpha", {1, 0, 0, {"alpha"}, {}}},
      {"1.0.0-alpha.1", {1, 0, 0, {"alpha", "1"}, {}}},
      {"1.0.0-0.3.7", {1, 0, 0, {"0", "3", "7"}, {}}},
      {"1.0.0-x.7.z.92", {1, 0, 0, {"x", "7", "z", "92"}, {}}},
      {"1.0.0-x-y-z.--", {1, 0, 0, {"x-y-z", "--"}, {}}},
      {"1.0.0-0a", {1, 0, 0, {"0a"}, {}}},  // alphanumeric: a leading zero is fine
      {"1.0.0+20130313144700", {1, 0, 0, {}, {"20130313144700"}}},
      {"1.0.0-beta+exp.sha.5114f85", {1, 0, 0, {"beta"}, {"exp", "sha", "5114f85"}}},
      {"1.0.0+001", {1, 0, 0, {}, {"001"}}},  // build identifiers may lead with zeros
      {"18446744073709551615.0.0", {18446744073709551615ull, 0, 0, {}, {}}},
  };
  for (const Case& c : cases) {
    auto v = parse_semver(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error();
    EXPECT_EQ(*v, c.want) << c.text;
    // to_string must give back the exact input text, so parsing keeps everything needed to rebuild
    // the version, including leading zeros in build identifiers.
    EXPECT_EQ(v->to_string(), c.text);
  }
}

// Each refused text must give exactly this reason, inside "invalid semantic version `text`:
// reason". A stray character after a complete version, such as a trailing space, '_' or a second
// '+', is reported as after the version. A non-ASCII byte is reported within the pre-release, and
// one past 2^64 − 1 is too large.
TEST(SemVerTest, AnythingElseIsRefusedWithItsReason) {
  struct Case {
    std::string_view text;
    std::string_view reason;
  };
  const Case cases[] = {
      {"", "expected the major version number"},
      {"1", "expected `.` after the major version number"},
      {"1.2", "expected `.` after the minor version number"},
      {"1.2.", "expected the patch version number"},
      {"v1.2.3", "expected the major version number"},
      {" 1.2.3", "expected the major version number"},
      {"1.2.3 ", "unexpected character ` ` after the version"},
      {"01.2.3", "the major version number has a leading zero"},
      {"1.02.3", "the minor version number has a leading zero"},
      {"1.2.03", "the patch version number has a leading zero"},
      {"1.2.3.4", "unexpected character `.` after the version"},
      {"1.2.3-", "empty identifier in the pre-release"},
      {"1.2.3-a..b", "empty identifier in the pre-release"},
      {"1.2.3-a.", "empty identifier in the pre-release"},
      {"1.2.3-01", "numeric identifier `01` in the pre-release has a leading zero"},
      {"1.2.3-a_b", "unexpected character `_` after the version"},
      {"1.2.3-é", "unexpected character `\\xC3` in the pre-release"},
      {"1.2.3+", "empty identifier in the build metadata"},
      {"1.2.3+a+b", "unexpected character `+` after the version"},
      {"1.2.3-+b", "empty identifier in the pre-release"},
      {"18446744073709551616.0.0", "the major version number is too large"},
      {"1.-2.3", "expected the minor version number"},
  };
  // ASSERT_FALSE stops this case before v.error() is read, so error() is only reached on a failed
  // parse.
  for (const Case& c : cases) {
    auto v = parse_semver(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error(),
              "invalid semantic version `" + std::string(c.text) + "`: " + std::string(c.reason))
        << c.text;
  }
}

}  // namespace
}  // namespace tarvo::shell
