#include "quelta/app/app_state.hpp"
