/*
 * Every theme other than Dark is named "light".
 */
#include "tarvo/shell/window_description.hpp"

namespace tarvo::shell {

std::string_view theme_name(Theme theme) { return theme == Theme::Dark ? "dark" : "light"; }

}  // namespace tarvo::shell
