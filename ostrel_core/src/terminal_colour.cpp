/*
 * Colour is wanted only when NO_COLOR is unset and stderr is a terminal.
 */
#include "ostrel_core/terminal_colour.hpp"

#include <unistd.h>

#include <cstdlib>

namespace ostrel_core {

bool standard_error_wants_colour() { return std::getenv("NO_COLOR") == nullptr && isatty(STDERR_FILENO) == 1; }

}  // namespace ostrel_core
