// Running the program's logic over the scripted fake, as the wide main
// routine would be run.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_camera_system.h"
#include "qzcam/camera_command.h"

namespace qz::cam::test {

struct Outcome {
  int status = -1;
  std::vector<std::string> lines;
  std::vector<std::string> calls;
  std::vector<std::string> sets;  // the Set calls alone
};

// `args` are the arguments after the program name. Checks on the way that
// every reference was released before the apartment was left.
inline Outcome run(FakeScript script, const std::vector<std::wstring>& args = {}) {
  std::vector<const wchar_t*> argv{L"qzcam"};
  for (const std::wstring& arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  FakeCameraSystem system(std::move(script));
  CollectingSink sink;
  Outcome outcome;
  outcome.status = run_program(static_cast<int>(argv.size() - 1), argv.data(), system, sink);
  EXPECT_EQ(system.live_references, 0) << "references left unreleased";
  if (system.live_at_uninitialize) {
    EXPECT_EQ(*system.live_at_uninitialize, 0) << "references released after CoUninitialize";
  }
  outcome.lines = sink.lines;
  outcome.calls = system.calls();
  outcome.sets = system.calls_starting("Set ");
  return outcome;
}

// The report line of an axis left at FakeAxis's defaults.
inline std::string default_line(const char* name) { return std::string(name) + " -100 100 1 0 0 2\n"; }

}  // namespace qz::cam::test
