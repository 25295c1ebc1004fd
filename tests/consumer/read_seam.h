// The step seam of the readers, for tests: a writer acting at one step of a read.
#pragma once

#include <functional>
#include <utility>

#include "consumer/read_steps.h"

namespace qz::consumer::test {

// Runs `action` the first time a read reaches `step`, once.
class ReadSeam {
 public:
  ReadSeam(ReadStep step, std::function<void()> action) : step_(step), action_(std::move(action)) {
    HookedReadSteps::context = this;
    HookedReadSteps::hook = [](ReadStep reached, void* context) { static_cast<ReadSeam*>(context)->at(reached); };
  }
  ~ReadSeam() {
    HookedReadSteps::hook = nullptr;
    HookedReadSteps::context = nullptr;
  }
  ReadSeam(const ReadSeam&) = delete;
  ReadSeam& operator=(const ReadSeam&) = delete;
  bool fired() const { return fired_; }

 private:
  void at(ReadStep step) {
    if (step != step_ || fired_) return;
    fired_ = true;
    action_();
  }
  ReadStep step_;
  std::function<void()> action_;
  bool fired_ = false;
};

}  // namespace qz::consumer::test
