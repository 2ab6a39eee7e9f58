#include "quelta/app/text_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "command_reply.hpp"
#include "tarvo/async/blocking.hpp"
#include "tarvo/core/fd_io.hpp"
#include "tarvo/core/os_error.hpp"
#include "tarvo/core/text_file.hpp"
#include "tarvo/json/json.hpp"
#include "tarvo/shell/args.hpp"

namespace quelta::app {

namespace {

using tarvo::core::kNotRegularFile;
using tarvo::core::kNulInFileName;
constexpr std::string_view kShortWrite = "failed to write whole buffer";
constexpr std::string_view kPoolFailed = "background task failed";

// Unique names tried when the temporary path is taken; each try takes a
// fresh random suffix, so running out means something is badly wrong.
constexpr int kUniqueNameTries = 16;

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Where the stem of the last named component ends, or none when the path
// has no such component.
std::optional<std::size_t> stem_end(std::string_view path) {
  std::size_t end = path.size();
  for (;;) {
    while (end > 0 && path[end - 1] == '/') --end;
    const std::size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
    const std::size_t begin = (slash == std::string_view::npos || end == 0) ? 0 : slash + 1;
    const std::string_view name = path.substr(begin, end - begin);
    if (name.empty() || name == "..") return std::nullopt;
    if (name == ".") {
      end = begin;
      continue;
    }
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return begin + name.size();
    return begin + dot;
  }
}

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string os_text(int err) { return tarvo::core::os_error_text(err); }

// As many links as the system itself follows in one path.
constexpr int kMaxLinks = 40;

// Where a write of `path` lands: a target that is a symbolic link is
// followed, link after link, to the name it finally leads to, so that the
// file there is replaced and the links stay. A link that leads nowhere
// (yet) leads to the name where the file will be made. Only the last
// component is followed; the system follows the directories on the way.
// Fails with the system's error when a link cannot be read, or with ELOOP
// for a chain too long.
tarvo::Result<std::string, int> resolve_target(std::string path) {
  for (int links = 0;; ++links) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    if (links == kMaxLinks) return tarvo::unexpected(ELOOP);
    std::string to(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    for (;;) {
      const ssize_t n = ::readlink(path.c_str(), to.data(), to.size());
      if (n < 0) return tarvo::unexpected(errno);
      if (static_cast<std::size_t>(n) < to.size()) {
        to.resize(static_cast<std::size_t>(n));
        break;
      }
      to.resize(to.size() * 2);  // the link changed meanwhile
    }
    if (to.empty()) return tarvo::unexpected(ENOENT);
    if (to.front() != '/') {
      const std::size_t slash = path.rfind('/');
      if (slash != std::string::npos) to = path.substr(0, slash + 1) + to;
    }
    path = std::move(to);
  }
}

// A created temporary file: its descriptor and the name it got.
struct Created {
  int fd = -1;
  std::string path;
};

// Why no temporary file could be made, and the last name tried.
struct NotCreated {
  std::string path;
  std::string why;
};

int create_exclusive(const std::string& path, mode_t mode) {
  return tarvo::core::retry_interrupted([&] {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
  });
}

// Our own name for a temporary file whose first choice is taken: the
// temporary path, a dot and eight hexadecimal digits.
std::string unique_name(const std::string& tmp, std::optional<std::random_device>& entropy) {
  if (!entropy) entropy.emplace();
  return fmt::format("{}.{:08x}", tmp, (*entropy)());
}

bool is_unique_name_of(std::string_view name, std::string_view tmp_name) {
  constexpr std::size_t kDigits = 8;
  if (name.size() != tmp_name.size() + 1 + kDigits || !name.starts_with(tmp_name) ||
      name[tmp_name.size()] != '.') {
    return false;
  }
  return std::all_of(name.end() - kDigits, name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The mark a save sets on its temporary file before it writes anything into
// it, so that a leftover of a save cut short can be told from a file of the
// user's under a name like it. Its value is the file's own inode number: a
// copy that keeps extended attributes (cp -a) is another file, which our
// save did not make. Where the file system keeps no extended attributes of
// users the file goes unmarked, and is never taken for a leftover.
constexpr const char* kMarkName = "user.tarvo-quelta.temporary";

std::string mark_value(const struct stat& st) { return std::to_string(st.st_ino); }

void mark_as_ours(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  const std::string value = mark_value(st);
  ::fsetxattr(fd, kMarkName, value.data(), value.size(), XATTR_CREATE);
}

// The last step before the file takes the target's place: the saved file
// carries no mark (a save killed between the two is left unmarked, as where
// no mark can be set), and it gets the target's bits where it replaces one.
// Best effort: where the bits cannot be set, the file keeps those it was
// created with, no wider than the target's but for its owner's write.
void make_ready(int fd, std::optional<mode_t> bits) {
  ::fremovexattr(fd, kMarkName);
  if (bits) ::fchmod(fd, *bits);
}

bool carries_our_mark(int fd, const struct stat& st) {
  const std::string want = mark_value(st);
  std::string value(want.size() + 1, '\0');
  const ssize_t n = ::fgetxattr(fd, kMarkName, value.data(), value.size());
  return n >= 0 && static_cast<std::size_t>(n) == want.size() && value.compare(0, n, want) == 0;
}

// Whether `path` still names the file open at `fd`.
bool still_named(int fd, const std::string& path) {
  struct stat by_fd {};
  struct stat by_name {};
  return ::fstat(fd, &by_fd) == 0 && ::lstat(path.c_str(), &by_name) == 0 &&
         by_fd.st_dev == by_name.st_dev && by_fd.st_ino == by_name.st_ino;
}

// A save cut short (the process killed, the machine stopped) may leave its
// temporary file behind, full size. The next save that finds the temporary
// path taken removes those under our own unique names that carry the mark
// of the save that made them, unless they are in use: every save holds an
// exclusive lock on its temporary file from its making to its rename. A file
// without the mark may be the user's own under a name like ours and stays,
// as does the file at the temporary path itself and anything of another
// owner.
void remove_leftovers(const std::string& tmp) {
  const std::size_t slash = tmp.rfind('/');
  const std::string prefix = slash == std::string::npos ? "" : tmp.substr(0, slash + 1);
  const std::string base = tmp.substr(prefix.size());
  DIR* dir = ::opendir(prefix.empty() ? "." : prefix.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> found;
  while (const dirent* entry = ::readdir(dir)) {
    if (is_unique_name_of(entry->d_name, base)) found.push_back(prefix + entry->d_name);
  }
  ::closedir(dir);
  for (const std::string& leftover : found) {
    const int fd =
        ::open(leftover.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        carries_our_mark(fd, st) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        still_named(fd, leftover)) {
      ::unlink(leftover.c_str());
    }
    ::close(fd);
  }
}

// Creates the temporary file new and takes its lock, never opening one that
// is there: a file of the user's at that name is left alone and a unique
// sibling is used. A path without a named component cannot hold a file, so
// it is opened as it is, to fail as the system says ("Is a directory").
tarvo::Result<Created, NotCreated> create_temporary(std::string tmp, bool named, mode_t mode) {
  if (!named) {
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, mode);
    if (fd < 0) return tarvo::unexpected(NotCreated{std::move(tmp), os_text(errno)});
    return Created{fd, std::move(tmp)};
  }
  std::optional<std::random_device> entropy;
  std::string tried = tmp;
  int err = 0;
  for (int attempt = 0; attempt <= kUniqueNameTries; ++attempt) {
    if (attempt > 0) {
      if (attempt == 1) remove_leftovers(tmp);
      tried = unique_name(tmp, entropy);
    }
    const int fd = create_exclusive(tried, mode);
    if (fd < 0) {
      err = errno;
      if (err != EEXIST) break;
      continue;
    }
    ::flock(fd, LOCK_EX);
    // No save of ours takes a file without the mark for a leftover; should
    // anything else have removed the name before the lock, another name.
    if (still_named(fd, tried)) {
      mark_as_ours(fd);
      return Created{fd, std::move(tried)};
    }
    ::close(fd);
    err = EEXIST;
  }
  return tarvo::unexpected(NotCreated{std::move(tried), os_text(err)});
}

// Writes the whole content and flushes it to disk; the error text, if any.
std::optional<std::string> fill(int fd, std::string_view content) {
  if (auto written = tarvo::core::write_all(fd, content); !written) {
    // A write that took no byte reads as a short write.
    return written.error() == 0 ? std::string(kShortWrite) : os_text(written.error());
  }
  if (::fsync(fd) != 0) return os_text(errno);
  return std::nullopt;
}

// Gives the unnamed file open at `fd` the name `name`: through /proc, which
// any user may, else by the descriptor itself (which older kernels allow
// only to a privileged user). 0, or the errno of the last way tried.
int link_unnamed(int fd, const std::string& name) {
  const std::string proc = fmt::format("/proc/self/fd/{}", fd);
  if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno != ENOENT) return errno;
  if (::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  return errno;
}

// Durability of the rename. Not every directory can be opened or flushed
// (no read permission, file systems without directory sync); the file is
// in place by then, so this is best effort.
void sync_directory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The file work's result, or `failure` when the pool task ended without one
// (it threw, as when memory runs out).
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_blocking_pool(tarvo::async::Runtime& rt, F work,
                                                           std::string failure) {
  try {
    auto r = co_await tarvo::async::run_blocking(rt, std::move(work));
    co_return r;
  } catch (const std::exception&) {
  }
  co_return tarvo::unexpected(std::move(failure));
}

}  // namespace

std::string temporary_path(std::string_view path) {
  const auto end = stem_end(path);
  if (!end) return std::string(path);
  return std::string(path.substr(0, *end)) + ".tmp";
}

namespace {

// The temporary file a write of `target` goes through. "x.tmp" would be its
// own temporary file: written in place, a failure would leave it half
// written.
std::string temporary_for(const std::string& target) {
  std::string tmp = temporary_path(target);
  if (stem_end(target) && tmp == target) tmp += ".tmp";
  return tmp;
}

tarvo::unexpected<std::string> write_failed(const std::string& used, std::string_view why) {
  return tarvo::unexpected(fmt::format("failed to write {}: {}", used, why));
}

tarvo::unexpected<std::string> rename_failed(const std::string& path, std::string_view why) {
  return tarvo::unexpected(fmt::format("failed to rename {}: {}", path, why));
}

// The save through an unnamed file open at `fd` in the target's directory,
// which gets a name (`tmp`, or a unique one made from it where that is
// taken) only once it is complete and on disk, so that a save cut short
// leaves nothing behind. None when the file cannot be linked in: the named
// way is then taken instead. Closes `fd`.
std::optional<tarvo::Result<void, std::string>> save_through_unnamed(
    int fd, const std::string& path, const std::string& target_path, const std::string& tmp,
    std::optional<mode_t> bits, std::string_view content) {
  // From the link on, the lock marks the name as in use; the mark makes the
  // file one that a later save may take for a leftover, should this one be
  // cut short between the link and the rename.
  ::flock(fd, LOCK_EX);
  mark_as_ours(fd);
  // The name it will have, which a failure names.
  std::optional<std::random_device> entropy;
  std::string name = tmp;
  struct stat there {};
  bool cleaned = false;
  if (::lstat(tmp.c_str(), &there) == 0) {
    remove_leftovers(tmp);
    cleaned = true;
    name = unique_name(tmp, entropy);
  }
  if (auto error = fill(fd, content)) {
    ::close(fd);
    return write_failed(name, *error);
  }
  int err = link_unnamed(fd, name);
  for (int attempt = 0; err == EEXIST && attempt < kUniqueNameTries; ++attempt) {
    if (!cleaned) remove_leftovers(tmp);
    cleaned = true;
    name = unique_name(tmp, entropy);
    err = link_unnamed(fd, name);
  }
  if (err != 0) {
    ::close(fd);
    if (err == EEXIST) return write_failed(name, os_text(err));
    return std::nullopt;
  }
  make_ready(fd, bits);
  if (::rename(name.c_str(), target_path.c_str()) != 0) {
    err = errno;
    ::unlink(name.c_str());
    ::close(fd);
    return rename_failed(path, os_text(err));
  }
  ::close(fd);
  sync_directory(directory_of(name));
  return tarvo::Result<void, std::string>{};
}

}  // namespace

tarvo::Result<std::string, std::string> read_text(const std::string& path) {
  auto text = tarvo::core::read_regular_text_file(path);
  if (!text) return tarvo::unexpected(fmt::format("failed to read {}: {}", path, text.error()));
  return text;
}

tarvo::Result<void, std::string> write_text(const std::string& path, std::string_view content,
                                            TemporaryFile way) {
  if (has_nul(path)) {
    const std::string tmp = temporary_for(path);
    if (has_nul(tmp)) return write_failed(tmp, kNulInFileName);
    // The rename would refuse it; refuse before a file is made.
    return rename_failed(path, kNulInFileName);
  }

  // A rename over a link would put the file in the link's place and leave
  // the file it leads to as it was.
  auto resolved = resolve_target(path);
  if (!resolved) return write_failed(path, os_text(resolved.error()));
  const std::string& target_path = *resolved;

  // Saving over a private file must not make it readable to others: the
  // temporary file is created with the target's bits (less the umask, so
  // never wider than the target) and then given exactly those bits. Until
  // then its owner may write it, as setting its mark needs even where the
  // target is read-only.
  struct stat target {};
  const bool target_exists = ::stat(target_path.c_str(), &target) == 0;
  // A rename would replace a FIFO, a device or a socket with a regular
  // file. A directory is left to the rename, which refuses it.
  if (target_exists && !S_ISREG(target.st_mode) && !S_ISDIR(target.st_mode)) {
    return write_failed(path, kNotRegularFile);
  }
  const mode_t bits = target_exists ? (target.st_mode & 0777) : 0666;

  const bool named = stem_end(target_path).has_value();
  const std::string tmp = temporary_for(target_path);

  std::optional<mode_t> final_bits;
  if (target_exists) final_bits = bits;
  const mode_t creation_bits = bits | S_IWUSR;

  // Where the file system has no unnamed files (or one cannot be linked
  // in), the named way, which also says why a save is impossible.
  if (named && way == TemporaryFile::UnnamedFirst) {
    const int fd =
        ::open(directory_of(tmp).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, creation_bits);
    if (fd >= 0) {
      if (auto saved = save_through_unnamed(fd, path, target_path, tmp, final_bits, content)) {
        return *saved;
      }
    }
  }

  auto created = create_temporary(tmp, named, creation_bits);
  if (!created) return write_failed(created.error().path, created.error().why);
  const int fd = created->fd;
  const std::string& used = created->path;

  std::optional<std::string> error = fill(fd, content);
  if (!error) make_ready(fd, final_bits);
  // The lock is held through the rename (by a second descriptor, since a
  // failed close must still fail the write), or another save could take
  // the file for a leftover, should its mark not have come off, and remove
  // it before the rename.
  const int lock = named ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  if (::close(fd) != 0 && !error && errno != EINTR) error = os_text(errno);
  const auto release = [lock] {
    if (lock >= 0) ::close(lock);
  };
  if (error) {
    ::unlink(used.c_str());
    release();
    return write_failed(used, *error);
  }
  if (::rename(used.c_str(), target_path.c_str()) != 0) {
    const int err = errno;
    ::unlink(used.c_str());
    release();
    return rename_failed(path, os_text(err));
  }
  release();
  sync_directory(directory_of(used));
  return {};
}

asio::awaitable<void> read_text_file(tarvo::async::Runtime& rt,
                                     tarvo::shell::Invocation invocation) {
  auto path = tarvo::shell::take_string_arg(invocation, "path");
  if (rejected(invocation.reply, path)) co_return;
  auto read = [p = *path] { return read_text(p); };
  auto text = co_await on_blocking_pool(rt, std::move(read),
                                        fmt::format("failed to read {}: {}", *path, kPoolFailed));
  if (rejected(invocation.reply, text)) co_return;
  invocation.reply.resolve(tarvo::json::JsonValue(std::move(*text)));
}

asio::awaitable<void> write_text_file(tarvo::async::Runtime& rt,
                                      tarvo::shell::Invocation invocation) {
  auto path = tarvo::shell::take_string_arg(invocation, "path");
  if (rejected(invocation.reply, path)) co_return;
  auto content = tarvo::shell::take_string_arg(invocation, "content");
  if (rejected(invocation.reply, content)) co_return;
  auto write = [p = *path, c = std::move(*content)] { return write_text(p, c); };
  auto written = co_await on_blocking_pool(
      rt, std::move(write),
      fmt::format("failed to write {}: {}", temporary_path(*path), kPoolFailed));
  if (rejected(invocation.reply, written)) co_return;
  invocation.reply.resolve_null();
}

}  // namespace quelta::app
