#pragma once

#include <memory>

namespace tovara {

// The working memory of the cloud step (collect buffers, sort words), kept by its caller from
// one cloud to the next so that, once it has seen the largest cloud, a cloud costs no
// allocation and no fresh pages besides its result. One scratch serves one cloud step at a
// time; it holds nothing that a result depends on.
class CloudScratch {
 public:
  CloudScratch();
  ~CloudScratch();
  CloudScratch(CloudScratch&&) noexcept;
  CloudScratch& operator=(CloudScratch&&) noexcept;

  struct State;
  State& state();

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tovara
