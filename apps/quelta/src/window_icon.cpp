#include "quelta/app/app_context.hpp"

// The icon's pixels, drawn by the build from icons/window-icon.svg and
// embedded as they are: no copy at start-up, no decoder in the program.
asm(".section .rodata\n"
    ".balign 16\n"
    ".globl quelta_window_icon_rgba, quelta_window_icon_rgba_end\n"
    ".hidden quelta_window_icon_rgba, quelta_window_icon_rgba_end\n"
    ".type quelta_window_icon_rgba, @object\n"
    "quelta_window_icon_rgba:\n"
    ".incbin \"" QUELTA_WINDOW_ICON_RGBA
    "\"\n"
    "quelta_window_icon_rgba_end:\n"
    ".size quelta_window_icon_rgba, . - quelta_window_icon_rgba\n"
    ".previous\n");

extern "C" const std::uint8_t quelta_window_icon_rgba[];
extern "C" const std::uint8_t quelta_window_icon_rgba_end[];

namespace quelta::app {

std::span<const std::uint8_t> window_icon_rgba() {
  // As long as the file the build drew; the tests hold it to 512 x 512 x 4.
  return {quelta_window_icon_rgba, quelta_window_icon_rgba_end};
}

}  // namespace quelta::app
