#pragma once

#include <cxxabi.h>

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "ostrel_core/error.hpp"
#include "ostrel_core/log.hpp"
#include "ostrel_core/thread_failure.hpp"

namespace ostrel_core {

// Runs a thread body so that no failure escapes it: an exception escaping a std::thread would
// terminate the whole process (and the Python interpreter hosting it). A broken invariant
// or any other failure is logged under `target` and ends only this thread; with `failure`, it
// is also recorded there, so that whoever feeds the thread learns that it has gone and why.
//
// The one thing let through is the unwinding by which the system ends a thread from inside
// (pthread_exit; the Python interpreter ends a thread that asks for its lock while it
// finalises): it must go on to the thread's start, or the process aborts.
template <typename Body>
void run_guarded(std::string_view target, std::string_view thread_name, Body&& body,
                 ThreadFailure* failure = nullptr) {
  const auto keep = [&](std::string_view ended, std::string_view what) noexcept {
    if (failure == nullptr) return;
    std::string description;
    try {
      description = fmt::format("the {} ended {}{}", thread_name, ended, what);
    } catch (...) {
      // recorded without its text
    }
    failure->record(std::move(description));
  };
  try {
    std::forward<Body>(body)();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (const BrokenInvariant& e) {
    keep("on a broken invariant: ", e.what());
    log::error(target, "{}: broken invariant, the thread ends: {}", thread_name, e.what());
  } catch (const std::exception& e) {
    keep("after an error: ", message_of(e));
    log::error(target, "{}: the thread ends after an error: {}", thread_name, e.what());
  } catch (...) {
    keep("after an unknown error", "");
    log::error(target, "{}: the thread ends after an unknown error", thread_name);
  }
}

}  // namespace ostrel_core
