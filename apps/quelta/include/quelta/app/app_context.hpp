#pragma once
// The application context: the configuration fixed when the program is
// built (identity, the one window, the page source), the grant set of the
// shell operations the page may call, package information, the window icon
// and the (empty) asset table. Building it reads no file, setting or
// environment variable.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "tarvo/shell/context.hpp"

namespace quelta::app {

inline constexpr std::string_view kProductName = "Tarvo Quelta";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kIdentifier = "com.tarvo.quelta";
inline constexpr std::string_view kDevUrl = "http://localhost:1421/";
inline constexpr std::string_view kFrontendDist = "../dist";

// The shell operations granted to window "main" on the application's own
// page, one grant each. The application's own commands (command_table()) are
// not here: the gate lets them through.
extern const std::span<const std::string_view> kGrantedOperations;

// The window icon's pixels: 512 x 512 RGBA, in the program's read-only data.
inline constexpr std::uint32_t kIconSize = 512;
std::span<const std::uint8_t> window_icon_rgba();

// Stops the process (the two parses are of fixed texts: a failure is a
// defect of the build).
tarvo::shell::AppContext build_app_context(tarvo::shell::AssetTable assets);

}  // namespace quelta::app
