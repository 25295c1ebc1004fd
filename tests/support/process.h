// Starting helper processes from tests: cross-process behaviour is tested
// with real separate processes, natively and under Wine.
#pragma once

#include <string>
#include <vector>

namespace qz::test {

// The folder of the running test program (where every built binary lands),
// with a trailing separator.
std::string executable_dir();

// The path of a program built beside the test: `name` without extension.
std::string sibling_program(const std::string& name);

// The path of a file built beside the test, taken as it is.
std::string sibling_file(const std::string& file_name);

// The path of a plug-in file (e.g. host::plugin_file_name("qzmain~")): in the
// folder that QZ_PLUGIN_DIR names when it is set, so that the same tests
// check the released (stripped) files, else beside the test.
std::string plugin_file(const std::string& file_name);

struct ProcessResult {
  int exit_code = -1;  // -1 if it could not be started or did not exit normally
  std::string output;  // everything it wrote to standard output, bytes as written
};

// Runs a program with arguments and waits for it.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args);

// A started process whose standard output is collected when it is waited for.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  bool started() const;
  ProcessResult wait();

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace qz::test
