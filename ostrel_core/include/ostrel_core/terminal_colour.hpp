#pragma once

namespace ostrel_core {

// Whether text written to standard error may carry colour codes: not when NO_COLOR is set,
// and only when standard error is a terminal (a file or a pipe would keep the raw escapes).
bool standard_error_wants_colour();

}  // namespace ostrel_core
