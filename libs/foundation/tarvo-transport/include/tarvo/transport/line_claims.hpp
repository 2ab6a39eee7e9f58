#pragma once
// The serial lines a program holds in exclusive terminal mode.
//
// The mode belongs to the terminal, not to a descriptor: a real adapter drops
// it with its last close, but a pseudo-terminal whose other end stays open
// (socat) keeps it, and every later open by anyone but root fails with
// "Device or resource busy". So a port that turned the mode on turns it off
// again just before its descriptor closes (let_go), and a way out of the
// process that closes no port one by one (a window closed, a signal, the
// display gone) turns all of them off at once (release_all).
//
// A program makes one and hands it to whatever opens its serial ports.
// Thread-safe: the workers claim and let go, and release_all() comes from
// whichever thread sees the process end. A descriptor leaves the record
// before it closes, so release_all() never touches a closed or reused one.

#include <memory>
#include <mutex>
#include <vector>

#include "tarvo/core/result.hpp"

namespace tarvo::transport {

class LineClaims {
 public:
  LineClaims() = default;
  LineClaims(const LineClaims&) = delete;
  LineClaims& operator=(const LineClaims&) = delete;

  // Puts the terminal of `fd` in exclusive mode (TIOCEXCL). True when this
  // call turned the mode on, which is then recorded; false when the terminal
  // was in the mode already: that claim is someone else's, and is left to
  // its holder. An errno value when the mode cannot be set, and ECANCELED
  // once release_all() has run (the process is ending: a port opened now
  // would keep the mode past it).
  Result<bool, int> claim(int fd);
  // `fd` is about to close: the mode that claim() turned on for it goes off
  // (TIOCNXCL). Nothing for a descriptor that is not recorded here.
  void let_go(int fd);
  // Every recorded terminal leaves exclusive mode, and claim() refuses from
  // now on. Idempotent. Takes a lock: never from a signal handler.
  void release_all();

  // How many terminals are recorded now.
  std::size_t held() const;

 private:
  mutable std::mutex mutex_;
  std::vector<int> fds_;   // under mutex_
  bool released_ = false;  // under mutex_
};

using LineClaimsPtr = std::shared_ptr<LineClaims>;

}  // namespace tarvo::transport
