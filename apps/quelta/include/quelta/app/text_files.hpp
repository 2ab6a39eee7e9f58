#pragma once
// The commands "read_text_file" and "write_text_file": whole UTF-8 text
// files at paths the page names, read and written on the runtime's blocking
// pool. A write goes through a temporary sibling that replaces the target
// only once it is complete and on disk.

#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "tarvo/async/runtime.hpp"
#include "tarvo/core/result.hpp"
#include "tarvo/shell/invocation.hpp"

namespace quelta::app {

// The path with the extension of its last component replaced by "tmp", or
// ".tmp" appended when it has none: notes.txt -> notes.tmp, archive.tar.gz
// -> archive.tar.tmp, .profile -> .profile.tmp, file. -> file.tmp,
// dir/p.json/ -> dir/p.tmp. Trailing "/" and "." do not count as
// components; a path without a named last component ("", "/", "a/..") is
// its own temporary path.
std::string temporary_path(std::string_view path);

// The whole file as text. Only regular files are read (a FIFO or a device
// could block for ever or never end); the text must be UTF-8. Failure:
// "failed to read {path}: {why}". Blocking.
tarvo::Result<std::string, std::string> read_text(const std::string& path);

// Replaces the file with `content` through a temporary sibling, created new
// at temporary_path() (or, when something is already there, at a unique
// name made from it; "x.tmp" itself writes through "x.tmp.tmp"). The
// temporary file takes the target's permission bits, is flushed to disk,
// then renamed over the target, whose directory is flushed after. On any
// failure the temporary file is removed and the target is as it was.
// A target that is a symbolic link (or a chain of them) is written where
// it leads, beside the file there, and the links stay; a link that leads
// to nothing yet makes the file it names. A target that exists and is
// neither a regular file nor a directory (a FIFO, a device, a socket) is
// refused: "failed to write {path}: not a regular file".
// Failure: "failed to write {temporary path used}: {why}" or
// "failed to rename {path}: {why}". Blocking.
tarvo::Result<void, std::string> write_text(const std::string& path, std::string_view content);

// "read_text_file": argument "path"; answers the text.
asio::awaitable<void> read_text_file(tarvo::async::Runtime& rt,
                                     tarvo::shell::Invocation invocation);
// "write_text_file": arguments "path", then "content"; answers null.
asio::awaitable<void> write_text_file(tarvo::async::Runtime& rt,
                                      tarvo::shell::Invocation invocation);

}  // namespace quelta::app
