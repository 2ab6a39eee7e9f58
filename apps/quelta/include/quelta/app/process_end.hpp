#pragma once
// How the program ends, and what each way leaves as it found it.
//
// The program does nothing of its own at its end: no device is stopped one
// by one, no event goes to the page, nothing is saved; listeners,
// connections and ports close with the process. One thing outlives it: a
// serial line's exclusive terminal mode, which a pseudo-terminal whose far
// end stays open keeps past the last close (tarvo/transport/line_claims.hpp).
// Every way out that runs code of ours turns it off first:
//
// | way out                         | what happens                                        |
// |---------------------------------|-----------------------------------------------------|
// | the window closed (loop ended)  | lines released, exit with the loop's code           |
// | SIGTERM, SIGINT, SIGHUP         | lines released, then the signal's default action    |
// |                                 | ends the process (a signal ignored from the start   |
// |                                 | stays ignored)                                      |
// | the X display's connection lost | lines released, a line on standard error, status 1  |
// | a Wayland display lost          | the toolkit ends the process: nothing of ours runs  |
// | a fatal stop during start-up    | abort at once; no device has started yet            |
// | SIGKILL, a crash                | nothing of ours runs                                |
//
// The window and the display are the shell's to see (ShellBuilder::on_exit);
// the signals are watched here.

#include "tarvo/transport/line_claims.hpp"

namespace quelta::app {

// From now on SIGTERM, SIGINT and SIGHUP release `lines` and then end the
// process as they would have. Call once, early in main: a thread of its own
// waits for them, so the release never runs inside a signal handler (it
// takes the record's lock, which a worker may hold).
void release_lines_on_signals(tarvo::transport::LineClaimsPtr lines);

}  // namespace quelta::app
