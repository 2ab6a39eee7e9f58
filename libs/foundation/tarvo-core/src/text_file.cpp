#include "tarvo/core/text_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <optional>

#include "tarvo/core/fd_io.hpp"
#include "tarvo/core/os_error.hpp"
#include "tarvo/core/utf8.hpp"

namespace tarvo::core {

namespace {

// The text of a descriptor known to be a regular file, or the errno of the
// failure. A file larger than memory fails as the system would have it.
Result<std::string, int> read_regular(int fd, const struct stat& st) {
  std::string text;
  try {
    text.reserve(static_cast<std::size_t>(st.st_size));
    if (auto read = read_all(fd, text); !read) return unexpected(read.error());
  } catch (const std::bad_alloc&) {
    return unexpected(ENOMEM);
  }
  return text;
}

}  // namespace

Result<std::string, std::string> read_regular_text_file(const std::string& path) {
  auto fail = [](std::string_view why) { return unexpected(std::string(why)); };
  if (path.find('\0') != std::string::npos) return fail(kNulInFileName);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(kNotRegularFile);

  // Non-blocking, so that a FIFO swapped in after the check cannot hold the
  // open; the descriptor is checked again below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fail(os_error_text(errno));
  std::optional<std::string> error;
  std::string text;
  if (::fstat(fd, &st) != 0) {
    error = os_error_text(errno);
  } else if (!S_ISREG(st.st_mode)) {
    error = S_ISDIR(st.st_mode) ? os_error_text(EISDIR) : std::string(kNotRegularFile);
  } else if (auto read = read_regular(fd, st); !read) {
    error = os_error_text(read.error());
  } else {
    text = std::move(*read);
  }
  ::close(fd);
  if (error) return fail(*error);
  if (!is_valid_utf8(text)) return fail(kNotUtf8);
  return text;
}

}  // namespace tarvo::core
