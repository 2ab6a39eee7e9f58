// The end of the process when the X server goes away. The toolkit's own
// handler of a broken display connection ends the process at once, with
// status 1 and without a word, and runs nothing of the application; this
// one lets the application give back what outlives the process first, and
// says what happened.
//
// Xlib calls the I/O error handler, then the display's exit handler; only
// the latter has room for data, so the handler does nothing and the exit
// handler does the work. Both are looked up in the libX11 that the toolkit
// has loaded: the program does not link it itself.

#include <dlfcn.h>
#include <unistd.h>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

#include "shell_impl.hpp"
// Last: Xlib's macros (Bool, Status, None) would break the headers above.
#include <gdk/gdkx.h>

namespace tarvo::shell {

namespace {

struct DisplayLoss {
  std::function<void()> release;
  std::string message;
};

int on_io_error(Display*) { return 0; }

void on_io_error_exit(Display*, void* data) {
  const auto* loss = static_cast<const DisplayLoss*>(data);
  if (loss->release) loss->release();
  (void)!::write(STDERR_FILENO, loss->message.data(), loss->message.size());
  ::_exit(1);
}

}  // namespace

void watch_display_loss(std::function<void()> release, std::string_view product) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  using SetHandler = XIOErrorHandler (*)(XIOErrorHandler);
  using SetExitHandler = void (*)(Display*, XIOErrorExitHandler, void*);
  auto* set_handler = reinterpret_cast<SetHandler>(::dlsym(RTLD_DEFAULT, "XSetIOErrorHandler"));
  // libX11 1.7 and later.
  auto* set_exit_handler =
      reinterpret_cast<SetExitHandler>(::dlsym(RTLD_DEFAULT, "XSetIOErrorExitHandler"));
  if (set_handler == nullptr || set_exit_handler == nullptr) return;
  Display* x = gdk_x11_display_get_xdisplay(GDK_X11_DISPLAY(display));
  // Lives as long as the process: the handler may run at any time until its end.
  auto* loss =
      new DisplayLoss{std::move(release), fmt::format("{}: lost the connection to the display {}\n",
                                                      product, gdk_display_get_name(display))};
  set_exit_handler(x, &on_io_error_exit, loss);
  set_handler(&on_io_error);
}

}  // namespace tarvo::shell
