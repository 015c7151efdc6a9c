#pragma once

namespace tovara {

// The log target of every record of the front end.
inline constexpr const char* kLogTarget = "tovara";

}  // namespace tovara
