#pragma once
// The commands "read_text_file" and "write_text_file": whole UTF-8 text
// files at paths the page names, read and written on the runtime's blocking
// pool. A write goes through a temporary file that replaces the target only
// once it is complete and on disk.

#include <cstdint>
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

// How a write makes its temporary file: an unnamed file first (O_TMPFILE),
// which a save cut short cannot leave behind, and the named sibling where
// the file system has no unnamed files; or the named sibling alone, as on
// such a file system.
enum class TemporaryFile : std::uint8_t { UnnamedFirst, NamedOnly };

// Replaces the file with `content` through a temporary file in its
// directory that is renamed over the target once it is complete and on
// disk. The temporary file is made unnamed where the file system allows it
// and linked in at temporary_path() only when complete; otherwise it is
// created new at temporary_path(). Either way, when something is already
// there it gets a unique name made from it ("x.tmp" itself writes through
// "x.tmp.tmp"), and leftovers of earlier saves cut short under such unique
// names are removed unless a save is using them: only those that carry the
// mark their save set on them (an extended attribute, which the saved file
// no longer has), so a file of the user's named like one stays, as does
// every leftover where the file system keeps no extended attributes. The
// temporary file takes the target's permission bits; the target's
// directory is flushed after the rename. On any failure no temporary file
// stays and the target is as it was.
// A target that is a symbolic link (or a chain of them) is written where
// it leads, beside the file there, and the links stay; a link that leads
// to nothing yet makes the file it names. A target that exists and is
// neither a regular file nor a directory (a FIFO, a device, a socket) is
// refused: "failed to write {path}: not a regular file".
// Failure: "failed to write {temporary path}: {why}" (naming the unique
// name where one is used) or "failed to rename {path}: {why}". Blocking.
tarvo::Result<void, std::string> write_text(const std::string& path, std::string_view content,
                                            TemporaryFile way = TemporaryFile::UnnamedFirst);

// "read_text_file": argument "path"; answers the text.
asio::awaitable<void> read_text_file(tarvo::async::Runtime& rt,
                                     tarvo::shell::Invocation invocation);
// "write_text_file": arguments "path", then "content"; answers null.
asio::awaitable<void> write_text_file(tarvo::async::Runtime& rt,
                                      tarvo::shell::Invocation invocation);

}  // namespace quelta::app
