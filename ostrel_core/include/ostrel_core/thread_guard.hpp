#pragma once

#include <exception>
#include <string_view>
#include <utility>

#include "ostrel_core/error.hpp"
#include "ostrel_core/log.hpp"

namespace ostrel_core {

// Runs a thread body so that nothing escapes it: an exception escaping a std::thread would
// terminate the whole process (and the Python interpreter hosting it). A broken invariant
// or any other failure is logged under `target` and ends only this thread.
template <typename Body>
void run_guarded(std::string_view target, std::string_view thread_name, Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (const BrokenInvariant& e) {
    log::error(target, "{}: broken invariant, the thread ends: {}", thread_name, e.what());
  } catch (const std::exception& e) {
    log::error(target, "{}: the thread ends after an error: {}", thread_name, e.what());
  } catch (...) {
    log::error(target, "{}: the thread ends after an unknown error", thread_name);
  }
}

}  // namespace ostrel_core
