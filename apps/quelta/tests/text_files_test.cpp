// Reading and writing whole text files, on a temporary directory.

#include "quelta/app/text_files.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "recorded_reply.hpp"
#include "tarvo/core/testing/temporary_directory.hpp"
#include "tarvo/async/runtime.hpp"

namespace quelta::app {
namespace {

namespace fs = std::filesystem;
using testing::Call;

TEST(TemporaryPath, TheExtensionOfTheLastNamedComponentBecomesTmp) {
  struct Case {
    std::string_view path;
    std::string_view tmp;
  };
  const Case cases[] = {
      {"notes.txt", "notes.tmp"},
      {"notes", "notes.tmp"},
      {"archive.tar.gz", "archive.tar.tmp"},
      {".profile", ".profile.tmp"},
      {"file.", "file.tmp"},
      {"/home/u/p.json", "/home/u/p.tmp"},
      {"dir/p.json/", "dir/p.tmp"},
      {"dir/p.json//", "dir/p.tmp"},
      {"dir/p.json/.", "dir/p.tmp"},
      {"a.d/notes", "a.d/notes.tmp"},
      {"..x", "..tmp"},
      {"x.tmp", "x.tmp"},
      // No named last component: the path itself.
      {"", ""},
      {"/", "/"},
      {".", "."},
      {"..", ".."},
      {"a/..", "a/.."},
      {"./", "./"},
  };
  for (const Case& c : cases) EXPECT_EQ(temporary_path(c.path), c.tmp) << c.path;
}

// Saves `content` over `target` in a child process that is killed (as by
// kill -9) once `begun(child)` sees its save under way. Whether it was
// killed before it finished.
// Whether files in `dir` keep extended attributes of users, as the mark of
// a save's temporary file needs (ramfs does not, nor tmpfs before Linux 6.6).
bool keeps_user_attributes(const fs::path& dir) {
  const std::string probe = (dir / "probe").string();
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const bool kept = fd >= 0 && ::fsetxattr(fd, "user.probe", "1", 1, 0) == 0;
  if (fd >= 0) ::close(fd);
  ::unlink(probe.c_str());
  return kept;
}

constexpr const char* kNoMarks = "the test's folder keeps no extended attributes of users";

bool kill_save_half_way(const std::string& target, const std::string& content, TemporaryFile way,
                        const std::function<bool(pid_t)>& begun) {
  const pid_t child = ::fork();
  if (child == 0) {
    (void)quelta::app::write_text(target, content, way);
    ::_exit(0);
  }
  if (child < 0) return false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!begun(child) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFSIGNALED(status);
}

// A temporary directory of the test's own.
class TextFilesDirectory : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string contents(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void put(const std::string& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  static mode_t mode_of(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  // Every name in the directory.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  static std::string outcome(const tarvo::Result<void, std::string>& r) {
    return r ? "ok" : r.error();
  }
  static std::string outcome(const tarvo::Result<std::string, std::string>& r) {
    return r ? "ok: " + *r : r.error();
  }
  static ino_t inode_of(const std::string& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_ino;
  }
  // Whether a file not among `before` has appeared and holds a byte: a save
  // of the named way has made its temporary file and begun to write it.
  bool writes_a_new_file(const std::set<std::string>& before) const {
    for (const std::string& name : names()) {
      std::error_code ec;
      if (!before.count(name) && fs::file_size(dir_ / name, ec) > 0 && !ec) return true;
    }
    return false;
  }
  // What a save of `target` cut short leaves where the file system has no
  // unnamed files: a save the named way, killed while it writes. Its
  // temporary file is then given `name` (a rename keeps all it is). The
  // temporary path must be free.
  std::string leftover_named(const std::string& target, const std::string& name) {
    const std::string tmp = temporary_path(target);
    const std::string big(std::size_t{128} << 20, 'n');
    const std::set<std::string> before = names();
    EXPECT_TRUE(kill_save_half_way(target, big, TemporaryFile::NamedOnly, [&](pid_t) {
      return writes_a_new_file(before);
    })) << "the save ended before the kill";
    EXPECT_EQ(::rename(tmp.c_str(), name.c_str()), 0) << tmp;
    return name;
  }

  tarvo::core::testing::TemporaryDirectory tmp_{"text-files"};
  const fs::path& dir_ = tmp_.path();
};

// Every case runs with either way of making the temporary file: the
// unnamed one first, and the named one alone, as on a file system without
// unnamed files.
class TextFilesTest : public TextFilesDirectory,
                      public ::testing::WithParamInterface<TemporaryFile> {
 protected:
  tarvo::Result<void, std::string> write_text(const std::string& p, std::string_view content) {
    return quelta::app::write_text(p, content, GetParam());
  }
};

TEST_P(TextFilesTest, WhatIsWrittenReadsBackByteForByte) {
  const std::string text = "\xEF\xBB\xBF{\r\n  \"name\": \"Pl\xC3\xA4nt\"\n}\n";
  ASSERT_EQ(outcome(write_text(path("p.json"), text)), "ok");
  EXPECT_EQ(outcome(read_text(path("p.json"))), "ok: " + text);
  EXPECT_EQ(names(), std::set<std::string>{"p.json"});
  EXPECT_EQ(
      mode_of(path("p.json")), 0666 & ~[] {
        const mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());

  ASSERT_EQ(outcome(write_text(path("p.json"), "")), "ok");
  EXPECT_EQ(outcome(read_text(path("p.json"))), "ok: ");
  EXPECT_EQ(contents(path("p.json")), "");
}

TEST_P(TextFilesTest, ReadFailures) {
  put(path("latin1.txt"), "caf\xE9");
  ::mkfifo(path("fifo").c_str(), 0600);
  fs::create_directory(path("sub"));
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {path("latin1.txt"),
       "failed to read " + path("latin1.txt") + ": stream did not contain valid UTF-8"},
      {path("missing.txt"),
       "failed to read " + path("missing.txt") + ": No such file or directory (os error 2)"},
      {"", "failed to read : No such file or directory (os error 2)"},
      {path("sub"), "failed to read " + path("sub") + ": Is a directory (os error 21)"},
      // Neither blocks for a writer nor reads for ever.
      {path("fifo"), "failed to read " + path("fifo") + ": not a regular file"},
      {"/dev/zero", "failed to read /dev/zero: not a regular file"},
      {path("a") + std::string(1, '\0') + "b", "failed to read " + path("a") +
                                                   std::string(1, '\0') +
                                                   "b: file name contained an unexpected NUL byte"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(read_text(c.path)), c.want) << c.path;
}

TEST_P(TextFilesTest, WriteFailuresLeaveNothingBehind) {
  fs::create_directory(path("full"));
  put(path("full/inside"), "x");
  struct Case {
    std::string path;
    std::string want;
  };
  const std::string nul(1, '\0');
  const Case cases[] = {
      {"", "failed to write : No such file or directory (os error 2)"},
      {path("none/notes.txt"),
       "failed to write " + path("none/notes.tmp") + ": No such file or directory (os error 2)"},
      // The rename cannot put a file over a directory; the temporary goes.
      {path("full"), "failed to rename " + path("full") + ": Is a directory (os error 21)"},
      {path("p.json/"), "failed to rename " + path("p.json/") + ": Not a directory (os error 20)"},
      {path("x") + nul + "y.txt",
       "failed to write " + path("x") + nul + "y.tmp: file name contained an unexpected NUL byte"},
      // Only the target's name holds the NUL: refused before a file is made.
      {path("x.t") + nul + "xt",
       "failed to rename " + path("x.t") + nul + "xt: file name contained an unexpected NUL byte"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(write_text(c.path, "new")), c.want) << c.path;
  EXPECT_EQ(names(), std::set<std::string>{"full"});
  EXPECT_EQ(contents(path("full/inside")), "x");
}

// A save through a link replaces the file the link leads to, beside it,
// and keeps the link: one link, a chain, a relative one from another
// directory, and one that leads to a file not made yet.
TEST_P(TextFilesTest, ALinkIsWrittenWhereItLeadsAndStays) {
  fs::create_directory(path("sub"));
  put(path("real.json"), "old");
  ::chmod(path("real.json").c_str(), 0640);
  fs::create_symlink(path("real.json"), path("link.json"));
  put(path("end.json"), "old");
  fs::create_symlink("end.json", path("middle.json"));  // relative, then absolute
  fs::create_symlink(path("middle.json"), path("first.json"));
  put(path("up.json"), "old");
  fs::create_symlink("../up.json", path("sub/up-link"));
  fs::create_symlink("fresh.json", path("dangling.json"));
  struct Case {
    std::string written;
    std::string lands_in;
  };
  const Case cases[] = {
      {path("link.json"), path("real.json")},
      {path("first.json"), path("end.json")},
      {path("sub/up-link"), path("up.json")},
      {path("dangling.json"), path("fresh.json")},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(outcome(write_text(c.written, "new " + c.written)), "ok") << c.written;
    EXPECT_EQ(contents(c.lands_in), "new " + c.written);
    EXPECT_TRUE(fs::is_symlink(c.written)) << c.written;
  }
  EXPECT_EQ(mode_of(path("real.json")), 0640);
  EXPECT_EQ(fs::read_symlink(path("first.json")), path("middle.json"));
  EXPECT_EQ(fs::read_symlink(path("middle.json")), "end.json");
  EXPECT_EQ(names(),
            (std::set<std::string>{"dangling.json", "end.json", "first.json", "fresh.json",
                                   "link.json", "middle.json", "real.json", "sub", "up.json"}));
  EXPECT_EQ(std::distance(fs::directory_iterator(path("sub")), fs::directory_iterator()), 1);
}

// Targets a rename would wrongly replace with a regular file, or where the
// links lead nowhere a file can be made: refused, with nothing changed.
TEST_P(TextFilesTest, TargetsThatAreNoRegularFileAreRefused) {
  ::mkfifo(path("fifo").c_str(), 0600);
  fs::create_symlink(path("fifo"), path("to-fifo"));
  // A device node of the test's own (where the system lets it make one):
  // a failure to refuse must not replace the machine's.
  const bool device = ::mknod(path("null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
  fs::create_symlink(path("null"), path("to-null"));
  fs::create_symlink(path("loop-b"), path("loop-a"));
  fs::create_symlink(path("loop-a"), path("loop-b"));
  fs::create_symlink(path("none/x.json"), path("into-nothing"));
  fs::create_directory(path("dir"));
  fs::create_symlink(path("dir"), path("to-dir"));
  struct Case {
    std::string path;
    std::string want;
  };
  std::vector<Case> cases = {
      {path("fifo"), "failed to write " + path("fifo") + ": not a regular file"},
      {path("to-fifo"), "failed to write " + path("to-fifo") + ": not a regular file"},
      {path("loop-a"),
       "failed to write " + path("loop-a") + ": Too many levels of symbolic links (os error 40)"},
      {path("into-nothing"),
       "failed to write " + path("none/x.tmp") + ": No such file or directory (os error 2)"},
      // As for a directory named itself: the rename refuses it.
      {path("to-dir"), "failed to rename " + path("to-dir") + ": Is a directory (os error 21)"},
  };
  if (device) {
    cases.push_back({path("null"), "failed to write " + path("null") + ": not a regular file"});
    cases.push_back(
        {path("to-null"), "failed to write " + path("to-null") + ": not a regular file"});
  }
  const auto before = names();
  for (const Case& c : cases) EXPECT_EQ(outcome(write_text(c.path, "new")), c.want) << c.path;
  EXPECT_EQ(names(), before);
  EXPECT_TRUE(fs::is_fifo(path("fifo")));
  EXPECT_TRUE(fs::is_symlink(path("to-fifo")) && fs::is_symlink(path("to-dir")));
  EXPECT_TRUE(!device || fs::is_character_file(path("null")));
  EXPECT_TRUE(fs::is_empty(path("dir")));
}

TEST_P(TextFilesTest, AReadOnlyTargetInAWritableDirectoryIsReplacedAndStaysReadOnly) {
  put(path("locked.json"), "old");
  ::chmod(path("locked.json").c_str(), 0444);
  ASSERT_EQ(outcome(write_text(path("locked.json"), "new")), "ok");
  EXPECT_EQ(contents(path("locked.json")), "new");
  EXPECT_EQ(mode_of(path("locked.json")), 0444);
}

TEST_P(TextFilesTest, ATargetKeepsItsPermissionBits) {
  for (const mode_t bits : {mode_t{0600}, mode_t{0640}, mode_t{0666}, mode_t{0755}}) {
    put(path("t.json"), "old");
    ::chmod(path("t.json").c_str(), bits);
    ASSERT_EQ(outcome(write_text(path("t.json"), "new")), "ok");
    EXPECT_EQ(mode_of(path("t.json")), bits) << std::oct << bits;
  }
}

TEST_P(TextFilesTest, AFileAtTheTemporaryPathIsLeftAlone) {
  put(path("notes.tmp"), "the user's own");
  ASSERT_EQ(outcome(write_text(path("notes.txt"), "saved")), "ok");
  EXPECT_EQ(contents(path("notes.txt")), "saved");
  EXPECT_EQ(contents(path("notes.tmp")), "the user's own");
  EXPECT_EQ(names(), (std::set<std::string>{"notes.tmp", "notes.txt"}));

  // Nor is a directory there, or a link (not followed).
  fs::create_directory(path("other.tmp"));
  fs::create_symlink(path("notes.tmp"), path("third.tmp"));
  ASSERT_EQ(outcome(write_text(path("other.txt"), "a")), "ok");
  ASSERT_EQ(outcome(write_text(path("third.txt"), "b")), "ok");
  EXPECT_EQ(contents(path("notes.tmp")), "the user's own");
  EXPECT_EQ(names(), (std::set<std::string>{"notes.tmp", "notes.txt", "other.tmp", "other.txt",
                                            "third.tmp", "third.txt"}));
}

TEST_P(TextFilesTest, ATmpTargetIsWrittenThroughASiblingOfItsOwn) {
  put(path("x.tmp"), "old");
  ASSERT_EQ(outcome(write_text(path("x.tmp"), "new")), "ok");
  EXPECT_EQ(contents(path("x.tmp")), "new");
  EXPECT_EQ(names(), std::set<std::string>{"x.tmp"});
}

// A write that fails after its temporary file exists: a file-size limit
// makes the second write call fail with EFBIG.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit small = old_;
    small.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_signal_);
  }

 private:
  rlimit old_{};
  void (*old_signal_)(int);
};

TEST_P(TextFilesTest, AFailedWriteLeavesTheTargetAndNoTemporaryFile) {
  put(path("notes.txt"), "old notes");
  put(path("x.tmp"), "old x");
  const std::string big(4096, 'n');
  {
    FileSizeLimit limit(100);
    EXPECT_EQ(outcome(write_text(path("notes.txt"), big)),
              "failed to write " + path("notes.tmp") + ": File too large (os error 27)");
    EXPECT_EQ(outcome(write_text(path("x.tmp"), big)),
              "failed to write " + path("x.tmp.tmp") + ": File too large (os error 27)");
  }
  EXPECT_EQ(contents(path("notes.txt")), "old notes");
  EXPECT_EQ(contents(path("x.tmp")), "old x");
  EXPECT_EQ(names(), (std::set<std::string>{"notes.txt", "x.tmp"}));

  // With the temporary path taken, the message names the sibling used.
  put(path("notes.tmp"), "keep");
  std::string message;
  {
    FileSizeLimit limit(100);
    message = outcome(write_text(path("notes.txt"), big));
  }
  const std::string prefix = "failed to write " + path("notes.tmp") + ".";
  EXPECT_EQ(message.substr(0, prefix.size()), prefix);
  const std::string suffix = ": File too large (os error 27)";
  ASSERT_GT(message.size(), prefix.size() + suffix.size());
  EXPECT_EQ(message.substr(message.size() - suffix.size()), suffix);
  EXPECT_EQ(names(), (std::set<std::string>{"notes.tmp", "notes.txt", "x.tmp"}));
}

// Each of several writes of one path at once replaces the file whole.
TEST_P(TextFilesTest, ConcurrentWritesOfOnePathEachReplaceItWhole) {
  const std::string target = path("shared.json");
  std::vector<std::string> texts;
  for (char c = 'a'; c < 'i'; ++c) texts.emplace_back(256 * 1024, c);
  for (int round = 0; round < 5; ++round) {
    std::vector<std::thread> writers;
    std::vector<std::string> results(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      writers.emplace_back([&, i] { results[i] = outcome(write_text(target, texts[i])); });
    }
    for (auto& t : writers) t.join();
    for (const auto& r : results) EXPECT_EQ(r, "ok");
    const std::string now = contents(target);
    EXPECT_NE(std::find(texts.begin(), texts.end(), now), texts.end()) << now.size();
    EXPECT_EQ(names(), std::set<std::string>{"shared.json"});
  }
}

// A save killed half way, for each way of making the temporary file.
class KilledSaveTest : public TextFilesDirectory {};

// Whether the process holds an unnamed file (O_TMPFILE) made in `dir`: the
// system shows it as "{dir}/#{inode} (deleted)".
bool holds_unnamed_file_in(pid_t pid, const fs::path& dir) {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    const std::string to = fs::read_symlink(fd.path(), ec).string();
    if (to.starts_with((dir / "#").string()) && to.ends_with(" (deleted)")) return true;
  }
  return false;
}

// A save killed half way leaves the target whole, and no temporary file:
// the unnamed one goes with the process.
TEST_F(KilledSaveTest, LeavesNoTemporaryFileBehind) {
  put(path("notes.txt"), "old notes");
  const std::string big(std::size_t{128} << 20, 'n');
  for (int round = 0; round < 3; ++round) {
    EXPECT_TRUE(kill_save_half_way(path("notes.txt"), big, TemporaryFile::UnnamedFirst,
                                   [&](pid_t child) { return holds_unnamed_file_in(child, dir_); }))
        << "round " << round << ": the save ended before the kill";
    EXPECT_EQ(names(), std::set<std::string>{"notes.txt"}) << "round " << round;
    EXPECT_TRUE(contents(path("notes.txt")) == "old notes") << "round " << round;
  }
  ASSERT_EQ(outcome(quelta::app::write_text(path("notes.txt"), "saved")), "ok");
  EXPECT_EQ(contents(path("notes.txt")), "saved");
  EXPECT_EQ(names(), std::set<std::string>{"notes.txt"});
}

// Without unnamed files a killed save leaves its named temporary file; the
// next save removes those under our own unique names, so leftovers never
// pile up. The one at the temporary path itself may be the user's and stays.
TEST_F(KilledSaveTest, WithNamedTemporaryFilesLeftoversDoNotPileUp) {
  if (!keeps_user_attributes(dir_)) GTEST_SKIP() << kNoMarks;
  put(path("notes.txt"), "old notes");
  const std::string big(std::size_t{128} << 20, 'n');
  for (int round = 0; round < 4; ++round) {
    const std::set<std::string> before = names();
    auto begun = [&](pid_t) { return writes_a_new_file(before); };
    EXPECT_TRUE(kill_save_half_way(path("notes.txt"), big, TemporaryFile::NamedOnly, begun))
        << "round " << round << ": the save ended before the kill";
    EXPECT_LE(names().size(), 3u) << "round " << round;
    EXPECT_TRUE(contents(path("notes.txt")) == "old notes") << "round " << round;
  }
  ASSERT_EQ(outcome(quelta::app::write_text(path("notes.txt"), "saved", TemporaryFile::NamedOnly)),
            "ok");
  EXPECT_EQ(contents(path("notes.txt")), "saved");
  EXPECT_EQ(names(), (std::set<std::string>{"notes.tmp", "notes.txt"}));
}

// What the removal of leftovers takes: only the regular files our saves
// made and left, of ours, under our own unique names, that no save is
// using. Each other one here is such a leftover too, but for what it
// differs in.
TEST_P(TextFilesTest, LeftoversUnderOurUniqueNamesGoWithTheNextSave) {
  if (!keeps_user_attributes(dir_)) GTEST_SKIP() << kNoMarks;
  const std::string target = path("notes.txt");
  leftover_named(target, path("notes.tmp.0123ABCD"));  // not our naming
  leftover_named(target, path("notes.tmp.0123abc"));
  leftover_named(path("other.txt"), path("other.tmp.0123abcd"));  // another target's
  leftover_named(target, path("elsewhere"));
  fs::create_symlink(path("elsewhere"), path("notes.tmp.11111111"));  // not followed
  fs::create_directory(path("notes.tmp.00000000"));
  const std::string others = leftover_named(target, path("notes.tmp.22222222"));
  const uid_t someone_else = ::geteuid() == 65534 ? 65533 : 65534;
  const bool other_owner = ::chown(others.c_str(), someone_else, someone_else) == 0;
  // A save under way holds its lock.
  const std::string in_use = leftover_named(target, path("notes.tmp.89abcdef"));
  const ino_t in_use_inode = inode_of(in_use);
  const int lock = ::open(in_use.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  // The save of a read-only target marks its file too.
  put(target, "old");
  ::chmod(target.c_str(), 0444);
  leftover_named(target, path("notes.tmp.5f3a9c21"));
  put(path("notes.tmp"), "the user's own, or a leftover");

  ASSERT_EQ(outcome(write_text(target, "saved")), "ok");
  EXPECT_EQ(contents(target), "saved");
  EXPECT_EQ(mode_of(target), 0444);
  std::set<std::string> want{"notes.txt",          "notes.tmp",          "notes.tmp.89abcdef",
                             "notes.tmp.0123ABCD", "notes.tmp.0123abc",  "other.tmp.0123abcd",
                             "notes.tmp.00000000", "notes.tmp.11111111", "elsewhere"};
  if (other_owner) want.insert("notes.tmp.22222222");
  EXPECT_EQ(names(), want);
  EXPECT_EQ(inode_of(in_use), in_use_inode);
  ::close(lock);
}

// A file named like one of our leftovers that no save of ours left there
// stays: the user's own, a copy of a leftover that kept its attributes
// (cp -a), and a file a save wrote, renamed so.
TEST_P(TextFilesTest, AFileOnlyNamedLikeALeftoverIsLeftAlone) {
  if (!keeps_user_attributes(dir_)) GTEST_SKIP() << kNoMarks;
  const std::string target = path("p.json");
  const std::string leftover = leftover_named(target, path("p.tmp.5f3a9c21"));
  ASSERT_EQ(std::system(fmt::format("cp -a '{}' '{}'", leftover, path("p.tmp.c0b1e5ed")).c_str()),
            0);
  ASSERT_EQ(outcome(write_text(path("q.json"), "saved before")), "ok");
  fs::rename(path("q.json"), path("p.tmp.4a5b6c7d"));
  put(path("p.tmp"), "the user's own");
  put(path("p.tmp.0123abcd"), "the user's too");

  ASSERT_EQ(outcome(write_text(target, "saved")), "ok");
  EXPECT_EQ(contents(target), "saved");
  EXPECT_EQ(contents(path("p.tmp")), "the user's own");
  EXPECT_EQ(contents(path("p.tmp.0123abcd")), "the user's too");
  EXPECT_EQ(contents(path("p.tmp.4a5b6c7d")), "saved before");
  EXPECT_EQ(names(), (std::set<std::string>{"p.json", "p.tmp", "p.tmp.0123abcd", "p.tmp.4a5b6c7d",
                                            "p.tmp.c0b1e5ed"}));
}

// The test's directory as a file system that keeps no extended attributes
// of users (ramfs, which has unnamed files), mounted in a mount namespace of
// this thread's own, which the rest of the machine never sees. Making one
// needs the right to (root); without it the case is skipped.
class WithoutExtendedAttributes {
 public:
  explicit WithoutExtendedAttributes(const fs::path& dir) : dir_(dir) {
    // A change of mount namespace moves the thread to the namespace's root
    // folder: the working folder comes back with the original namespace.
    cwd_ = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    original_ = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (original_ < 0 || ::unshare(CLONE_NEWNS) != 0) {
      why_not_ = fmt::format("no mount namespace of its own: {}", std::strerror(errno));
      return;
    }
    // Nothing mounted here reaches the namespace the test came from.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("ramfs", dir.c_str(), "ramfs", 0, "mode=0700") != 0) {
      why_not_ = fmt::format("no ramfs: {}", std::strerror(errno));
      return;
    }
    mounted_ = true;
    if (keeps_user_attributes(dir)) why_not_ = "ramfs keeps extended attributes here";
  }
  ~WithoutExtendedAttributes() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    if (original_ >= 0) {
      ::setns(original_, CLONE_NEWNS);
      ::close(original_);
    }
    if (cwd_ >= 0) {
      (void)!::fchdir(cwd_);
      ::close(cwd_);
    }
  }
  WithoutExtendedAttributes(const WithoutExtendedAttributes&) = delete;
  WithoutExtendedAttributes& operator=(const WithoutExtendedAttributes&) = delete;

  // Empty once the directory is such a file system.
  const std::string& why_not() const { return why_not_; }

 private:
  fs::path dir_;
  int cwd_ = -1;
  int original_ = -1;
  bool mounted_ = false;
  std::string why_not_;
};

// Where no mark can be set, a leftover cannot be told from a file of the
// user's: every one stays, and saves go on.
TEST_P(TextFilesTest, WhereNoMarkCanBeSetNoFileIsTakenForALeftover) {
  WithoutExtendedAttributes no_attributes(dir_);
  if (!no_attributes.why_not().empty()) GTEST_SKIP() << no_attributes.why_not();
  const std::string target = path("p.json");
  leftover_named(target, path("p.tmp.5f3a9c21"));
  put(path("p.tmp"), "the user's own");
  put(path("p.tmp.0123abcd"), "the user's too");

  for (const std::string text : {"saved", "saved again"}) {
    ASSERT_EQ(outcome(write_text(target, text)), "ok");
    EXPECT_EQ(contents(target), text);
    EXPECT_EQ(names(),
              (std::set<std::string>{"p.json", "p.tmp", "p.tmp.0123abcd", "p.tmp.5f3a9c21"}));
  }
  EXPECT_EQ(contents(path("p.tmp.0123abcd")), "the user's too");
}

// The two commands: arguments, the blocking pool and the answers.
TEST_P(TextFilesTest, TheCommandsAnswerThroughTheReply) {
  tarvo::async::Runtime rt;
  auto run_write = [&](std::string args) {
    Call c("write_text_file", args);
    tarvo::async::block_on(rt, write_text_file(rt, c.take()));
    return c.answer();
  };
  auto run_read = [&](std::string args) {
    Call c("read_text_file", args);
    tarvo::async::block_on(rt, read_text_file(rt, c.take()));
    return c.answer();
  };
  const std::string p = path("project.json");
  EXPECT_EQ(run_write(R"({"path":")" + p + R"(","content":"{\"a\":\"\u00e4\n\"}"})"), "ok: null");
  EXPECT_EQ(contents(p), "{\"a\":\"\xC3\xA4\n\"}");
  EXPECT_EQ(run_read(R"({"path":")" + p + R"("})"), R"(ok: "{\"a\":\"ä\n\"}")");
  EXPECT_EQ(run_read(R"({"path":")" + path("none") + R"("})"),
            "err: failed to read " + path("none") + ": No such file or directory (os error 2)");
  EXPECT_EQ(run_write(R"({"content":"x"})"),
            "err: invalid args `path` for command `write_text_file`: command write_text_file "
            "missing required key path");
  EXPECT_EQ(run_write(R"({})"),
            "err: invalid args `path` for command `write_text_file`: command write_text_file "
            "missing required key path");
  EXPECT_EQ(run_write(R"({"path":")" + p + R"("})"),
            "err: invalid args `content` for command `write_text_file`: command write_text_file "
            "missing required key content");
  EXPECT_EQ(run_write(R"({"path":")" + p + R"(","content":5})"),
            "err: invalid args `content` for command `write_text_file`: invalid type: integer "
            "`5`, expected a string");
  EXPECT_EQ(run_read(R"({"path":null})"),
            "err: invalid args `path` for command `read_text_file`: invalid type: null, "
            "expected a string");
  EXPECT_EQ(contents(p), "{\"a\":\"\xC3\xA4\n\"}");
}

INSTANTIATE_TEST_SUITE_P(EitherWay, TextFilesTest,
                         ::testing::Values(TemporaryFile::UnnamedFirst, TemporaryFile::NamedOnly),
                         [](const ::testing::TestParamInfo<TemporaryFile>& info) {
                           return info.param == TemporaryFile::UnnamedFirst ? "UnnamedFirst"
                                                                            : "NamedOnly";
                         });

}  // namespace
}  // namespace quelta::app
