#pragma once

#include <cxxabi.h>

#include <exception>
#include <string_view>
#include <utility>

#include "ostrel_core/error.hpp"
#include "ostrel_core/log.hpp"

namespace ostrel_core {

// Runs a thread body so that no failure escapes it: an exception escaping a std::thread would
// terminate the whole process (and the Python interpreter hosting it). A broken invariant
// or any other failure is logged under `target` and ends only this thread.
//
// The one thing let through is the unwinding by which the system ends a thread from inside
// (pthread_exit; the Python interpreter ends a thread that asks for its lock while it
// finalises): it must go on to the thread's start, or the process aborts.
template <typename Body>
void run_guarded(std::string_view target, std::string_view thread_name, Body&& body) {
  try {
    std::forward<Body>(body)();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (const BrokenInvariant& e) {
    log::error(target, "{}: broken invariant, the thread ends: {}", thread_name, e.what());
  } catch (const std::exception& e) {
    log::error(target, "{}: the thread ends after an error: {}", thread_name, e.what());
  } catch (...) {
    log::error(target, "{}: the thread ends after an unknown error", thread_name);
  }
}

}  // namespace ostrel_core
