#include "ostrel_core/exit_reports.hpp"

#include <map>
#include <mutex>
#include <utility>

#include "ostrel_core/never_destroyed.hpp"

namespace ostrel_core::exit_reports {

namespace {

struct Registry {
  std::mutex mutex;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::function<void()>> reports;
};

// Detached threads may still register or deregister while the process exits.
Registry& registry() {
  static NeverDestroyed<Registry> instance;
  return instance.get();
}

}  // namespace

Registration::Registration(std::function<void()> report) {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  id_ = r.next_id++;
  r.reports.emplace(id_, std::move(report));
}

// Held while a report runs, so that an owner outlives its report.
Registration::~Registration() {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  r.reports.erase(id_);
}

void run_all() noexcept {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  for (auto& [id, report] : r.reports) {
    try {
      report();
    } catch (...) {
      // One report that cannot be told leaves the others to be told.
    }
  }
}

}  // namespace ostrel_core::exit_reports
