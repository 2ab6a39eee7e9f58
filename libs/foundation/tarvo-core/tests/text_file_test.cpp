#include "tarvo/core/text_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tarvo/core/sanitizers.hpp"
#include "tarvo/core/testing/memory_limit.hpp"
#include "tarvo/core/testing/temporary_directory.hpp"

namespace {

namespace fs = std::filesystem;
using tarvo::core::read_regular_text_file;

std::string outcome(const tarvo::Result<std::string, std::string>& r) {
  return r ? "text: " + *r : r.error();
}

class TextFileTest : public ::testing::Test {
 protected:
  tarvo::core::testing::TemporaryDirectory tmp_{"text-file"};
  const fs::path& dir_ = tmp_.path();
};

// Devices that never end (or block, or hand out bytes for ever) are no
// files to read: refused at once, whatever the name leads to.
TEST_F(TextFileTest, SpecialFilesAreRefusedBeforeAnyByteIsRead) {
  const fs::path link = dir_ / "zero.json";
  fs::create_symlink("/dev/zero", link);
  for (const std::string path : {"/dev/zero", "/dev/urandom", "/dev/null", link.c_str()}) {
    EXPECT_EQ(outcome(read_regular_text_file(path)), "not a regular file") << path;
  }
  std::ofstream(dir_ / "p.json") << "{}";
  EXPECT_EQ(outcome(read_regular_text_file((dir_ / "p.json").string())), "text: {}");
}

// A file larger than the memory left: the system's own text for it, not
// an abort of the process.
TEST_F(TextFileTest, AFileThatDoesNotFitInMemoryIsAnErrorOfItsOwn) {
  if (tarvo::core::kUnderAddressSanitizer) GTEST_SKIP() << "no address-space limit under ASan";
  const std::string path = (dir_ / "huge.json").string();
  {
    // Sparse: a terabyte of zeros that takes no room on the disk.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 40), 0);
    ::close(fd);
  }
  const std::string answer = tarvo::core::testing::in_child_with_memory_limit(
      std::size_t{256} << 20, [&] { return outcome(read_regular_text_file(path)); });
  EXPECT_EQ(answer, "Cannot allocate memory (os error 12)");
}

}  // namespace
