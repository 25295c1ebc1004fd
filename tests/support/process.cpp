/*
 * Runs helper programs and collects their standard output, with one implementation for Windows and
 * one for POSIX. The constructor makes a pipe, starts the child with its standard output on the
 * write end, closes the parent's copy of that end and starts a thread that drains the read end
 * into the shared Impl. The thread alone touches the output until wait() joins it, so the text is
 * read only after the join. Draining during the run keeps a child that writes more than the pipe
 * holds from blocking while the parent waits for its exit.
 */
#include "tests/support/process.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>

extern char** environ;
#endif

#include <cstdlib>
#include <thread>

namespace qz::test {

#if defined(_WIN32)

namespace {
std::wstring widen(const std::string& s) {
  // The conversion call fails on a length of zero, so an empty string is answered here. With an
  // explicit length, neither call counts or writes a terminator.
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}
std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}
// Quotes one argument by the rules the C runtime uses to split a command line.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  line.push_back(L'"');
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    // Backslashes are held back because their meaning depends on what follows: they are literal
    // unless a quote comes after them.
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // One backslash before a quote becomes three: two for the literal backslash and one to escape
    // the quote.
    if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
    else line.append(backslashes, L'\\');
    backslashes = 0;
    line.push_back(c);
  }
  // The closing quote follows, so a trailing run is doubled: an argument ending in one backslash
  // ends in two, and the quote still closes it.
  line.append(backslashes * 2, L'\\');
  line.push_back(L'"');
}
}  // namespace

std::string executable_dir() {
  wchar_t buffer[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  std::wstring path(buffer, n);
  return narrow(path.substr(0, path.find_last_of(L"\\/") + 1));
}

std::string sibling_program(const std::string& name) { return executable_dir() + name + ".exe"; }

struct ChildProcess::Impl {
  PROCESS_INFORMATION info{};
  HANDLE read_end = nullptr;
  std::string output;
  std::thread reader;
  bool started = false;
};

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args) : impl_(new Impl) {
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  HANDLE write_end = nullptr;
  if (!CreatePipe(&impl_->read_end, &write_end, &inherit, 0)) return;
  // The child must inherit only the write end; the read end stays with this process.
  SetHandleInformation(impl_->read_end, HANDLE_FLAG_INHERIT, 0);
  std::wstring line;
  append_quoted(line, widen(program));
  for (const auto& arg : args) {
    line.push_back(L' ');
    append_quoted(line, widen(arg));
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = write_end;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  // CreateProcessW may modify the command line, hence the writable buffer. Handle inheritance has
  // to be on for the child to receive the pipe.
  impl_->started = CreateProcessW(widen(program).c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                  &startup, &impl_->info) != 0;
  // The reader sees the end of the output only when every write handle is closed, so keeping this
  // one would make the join in wait() hang.
  CloseHandle(write_end);
  if (!impl_->started) return;
  impl_->reader = std::thread([impl = impl_] {
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(impl->read_end, buffer, sizeof(buffer), &got, nullptr) && got > 0) impl->output.append(buffer, got);
  });
}

ProcessResult ChildProcess::wait() {
  ProcessResult result;
  if (!impl_->started) return result;
  WaitForSingleObject(impl_->info.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(impl_->info.hProcess, &code);
  if (impl_->reader.joinable()) impl_->reader.join();
  result.exit_code = static_cast<int>(code);
  result.output = impl_->output;
  return result;
}

ChildProcess::~ChildProcess() {
  if (impl_->started) {
    // Harmless after an earlier wait(): the handle of an ended process stays signalled and the
    // thread is joined only once.
    wait();
    CloseHandle(impl_->info.hProcess);
    CloseHandle(impl_->info.hThread);
  }
  if (impl_->read_end) CloseHandle(impl_->read_end);
  delete impl_;
}

#else

std::string executable_dir() {
  char buffer[PATH_MAX];
  // readlink writes no terminator, so the path is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return "./";
  std::string path(buffer, static_cast<std::size_t>(n));
  return path.substr(0, path.find_last_of('/') + 1);
}

std::string sibling_program(const std::string& name) { return executable_dir() + name; }

struct ChildProcess::Impl {
  pid_t pid = -1;
  int read_end = -1;
  std::string output;
  std::thread reader;
};

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args) : impl_(new Impl) {
  int fds[2];
  if (pipe(fds) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in this order in the child: the write end must be duplicated before its
  // original descriptor is closed.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // A failed spawn leaves the pid unspecified; -1 is what started(), wait() and the destructor
  // take as no child.
  if (posix_spawn(&impl_->pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) impl_->pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  impl_->read_end = fds[0];
  if (impl_->pid < 0) return;
  impl_->reader = std::thread([impl = impl_] {
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(impl->read_end, buffer, sizeof(buffer))) > 0) impl->output.append(buffer, static_cast<std::size_t>(got));
  });
}

ProcessResult ChildProcess::wait() {
  ProcessResult result;
  if (impl_->pid < 0) return result;
  int status = 0;
  waitpid(impl_->pid, &status, 0);
  // Once reaped, the pid may be reused by the system, so it is forgotten; a further wait() returns
  // the default result.
  impl_->pid = -1;
  if (impl_->reader.joinable()) impl_->reader.join();
  // A child ended by a signal has no exit status and reports -1.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.output = impl_->output;
  return result;
}

ChildProcess::~ChildProcess() {
  if (impl_->pid >= 0) wait();
  if (impl_->reader.joinable()) impl_->reader.join();
  if (impl_->read_end >= 0) close(impl_->read_end);
  delete impl_;
}

#endif

// On POSIX this turns false once wait() has reaped the child; on Windows it stays true.
bool ChildProcess::started() const {
#if defined(_WIN32)
  return impl_->started;
#else
  return impl_->pid >= 0;
#endif
}

std::string sibling_file(const std::string& file_name) { return executable_dir() + file_name; }

std::string plugin_file(const std::string& file_name) {
  const char* dir = std::getenv("QZ_PLUGIN_DIR");
  // A variable set to an empty string counts as unset.
  if (dir == nullptr || *dir == '\0') return sibling_file(file_name);
  return std::string(dir) + "/" + file_name;
}

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args) {
  ChildProcess child(program, args);
  return child.wait();
}

}  // namespace qz::test
