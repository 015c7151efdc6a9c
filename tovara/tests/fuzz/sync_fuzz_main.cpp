// Runs the synchroniser's oracle fuzz: `sync_fuzz [--seed S] [--cases N] [--jobs J] [--list 1] [--notes 1] [--stop 1] [--known FILE]` runs the cases
// S, S+1, …, S+N−1 on J threads and prints every failing case with its seed and description, then
// a summary: how many cases failed, how many the model could not predict in some schedule (and
// why), and how many the rules themselves give different frames for different arrival orders
// (and why); `--notes 1` names those cases; `--stop 1` ends at the first failing case (a
// mutation check needs one); `--known FILE` names seeds (one a line) whose
// failure is already known: told as KNOWN, not counted (a mutation check compares with its
// baseline so). Exits 1 when any other case fails.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ostrel_core/log.hpp"
#include "sync_fuzz.hpp"

namespace {

// Counts each reason of a case's "; "-separated list once, and the case under "" once.
void count(std::map<std::string, std::uint64_t>& reasons, const std::string& list) {
  if (list.empty()) return;
  ++reasons[""];
  std::set<std::string> seen;
  std::size_t from = 0;
  while (from <= list.size()) {
    const std::size_t to = std::min(list.find("; ", from), list.size());
    seen.insert(list.substr(from, to - from));
    from = to + 2;
  }
  for (const std::string& r : seen) ++reasons[r];
}

void print_reasons(const char* title, const std::map<std::string, std::uint64_t>& reasons, std::uint64_t cases) {
  const auto it = reasons.find("");
  const std::uint64_t total = it == reasons.end() ? 0 : it->second;
  std::printf("%s: %llu of %llu cases (%.2f %%)\n", title, static_cast<unsigned long long>(total),
              static_cast<unsigned long long>(cases), cases == 0 ? 0.0 : 100.0 * static_cast<double>(total) / static_cast<double>(cases));
  for (const auto& [reason, n] : reasons) {
    if (!reason.empty()) std::printf("  %8llu  %s\n", static_cast<unsigned long long>(n), reason.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t seed = 1;
  std::uint64_t cases = 1000;
  unsigned jobs = std::thread::hardware_concurrency();
  bool list = false;  // --list 1: print every case's description, passed or not
  bool notes = false;  // --notes 1: print the cases not modelled or whose orders differ by the rules
  bool stop = false;   // --stop 1: no new case once one has failed
  std::set<std::uint64_t> known;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--known") {
      std::ifstream in(argv[i + 1]);
      if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[i + 1]);
        return 2;
      }
      for (std::uint64_t s = 0; in >> s;) known.insert(s);
      continue;
    }
    const std::uint64_t value = std::strtoull(argv[i + 1], nullptr, 10);
    if (flag == "--seed") {
      seed = value;
    } else if (flag == "--cases") {
      cases = value;
    } else if (flag == "--list") {
      list = value != 0;
    } else if (flag == "--stop") {
      stop = value != 0;
    } else if (flag == "--notes") {
      notes = value != 0;
    } else if (flag == "--jobs") {
      jobs = static_cast<unsigned>(value);
    } else {
      std::fprintf(stderr, "usage: %s [--seed S] [--cases N] [--jobs J] [--list 1] [--notes 1] [--stop 1] [--known FILE]\n", argv[0]);
      return 2;
    }
  }
  if (jobs == 0) jobs = 1;
  // OSTREL_LOG=info shows what the synchroniser says while a case runs (best with one case).
  if (std::getenv(ostrel_core::log::kFilterVariable) != nullptr) ostrel_core::log::install_console_logger();
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> failed{0};
  std::atomic<std::uint64_t> done{0};
  std::mutex print;
  std::map<std::string, std::uint64_t> not_modelled;
  std::map<std::string, std::uint64_t> order_dependent;
  std::map<std::string, std::uint64_t> bases_apart;
  std::vector<std::thread> threads;
  for (unsigned j = 0; j < jobs; ++j) {
    threads.emplace_back([&] {
      while (true) {
        const std::uint64_t i = next.fetch_add(1);
        if (i >= cases || (stop && failed.load() > 0)) return;
        const tovara::fuzz::CaseOutcome outcome = tovara::fuzz::run_case(seed + i);
        const std::uint64_t n = done.fetch_add(1) + 1;
        const std::lock_guard lock(print);
        count(not_modelled, outcome.not_modelled);
        count(order_dependent, outcome.order_dependent);
        count(bases_apart, outcome.bases_apart);
        if (list && outcome.passed) std::printf("PASS %s%s\n", outcome.description.c_str(), outcome.moves.c_str());
        if (notes && !outcome.not_modelled.empty()) {
          std::printf("NOT MODELLED seed %llu: %s\n", static_cast<unsigned long long>(seed + i), outcome.not_modelled.c_str());
        }
        if (notes && !outcome.bases_apart.empty()) {
          std::printf("APART seed %llu: %s\n", static_cast<unsigned long long>(seed + i), outcome.bases_apart.c_str());
        }
        if (notes && !outcome.order_dependent.empty()) {
          std::printf("ORDER seed %llu: %s\n", static_cast<unsigned long long>(seed + i), outcome.order_dependent.c_str());
        }
        if (!outcome.passed && known.contains(seed + i)) {
          std::printf("KNOWN seed %llu\n", static_cast<unsigned long long>(seed + i));
        } else if (!outcome.passed) {
          failed.fetch_add(1);
          std::printf("FAIL %s\n  %s\n", outcome.description.c_str(), outcome.failure.c_str());
          std::fflush(stdout);
        }
        if (n % 10000 == 0) {
          std::printf("%llu cases run, %llu failed\n", static_cast<unsigned long long>(n),
                      static_cast<unsigned long long>(failed.load()));
          std::fflush(stdout);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::printf("%llu cases from seed %llu: %llu failed\n", static_cast<unsigned long long>(done.load()),
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(failed.load()));
  print_reasons("not modelled in some schedule (frames compared between schedules only)", not_modelled, done.load());
  print_reasons("different frames for different orders, as the rules decide", order_dependent, done.load());
  print_reasons("streams left on different time bases for good, as the rules decide", bases_apart, done.load());
  return failed.load() == 0 ? 0 : 1;
}
