#pragma once

#include <string>

#include "ostrel_core/error.hpp"

namespace ostrel_metal::testing {

// The message of the ostrel_core::Error that `action` throws; "" when it throws none.
template <typename Action>
std::string error_of(Action&& action) {
  try {
    action();
  } catch (const ostrel_core::Error& e) {
    return e.what();
  }
  return "";
}

}  // namespace ostrel_metal::testing
