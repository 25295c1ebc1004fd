// full_exit_code PROGRAM [ARGUMENT...]: runs PROGRAM with the arguments, its
// standard handles those of this process, waits for it and writes its whole
// 32-bit exit code to standard error as the last line, "exit code 0xXXXXXXXX".
//
// Why: Wine hands a Windows process's exit code to its Unix parent cut to the
// low byte, so a crash (an access violation ends the process with 0xC0000005)
// reads as status 5, which is also one of qzcam's own outcomes. Run through
// this, the two are told apart.
//
// This process exits 0 when it reported the code, 1 when it could not run the
// program (and says why on standard error). Test code: never installed.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

// Quotes one argument so that the runtime's command-line parser of the
// program gives it back unchanged: blanks and quotes inside it, an empty
// argument, and backslashes before a quote or before the closing quote.
std::wstring quoted(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
  std::wstring text = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t character : argument) {
    if (character == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows: then each is doubled,
    // and the quote itself escaped.
    text.append(character == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    text += character;
  }
  text.append(2 * backslashes, L'\\');
  text += L'"';
  return text;
}

// Makes a standard handle inheritable, so that the program writes where this
// process writes.
HANDLE inherited(DWORD which) {
  const HANDLE handle = GetStdHandle(which);
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
    SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  return handle;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::fputs("usage: full_exit_code PROGRAM [ARGUMENT...]\n", stderr);
    return 1;
  }
  std::wstring command_line = quoted(argv[1]);
  for (int index = 2; index < argc; ++index) command_line += L" " + quoted(argv[index]);

  // A crash is to end the program at once with its exception code, not to
  // start a debugger or wait on a dialog; the program inherits this mode.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inherited(STD_INPUT_HANDLE);
  startup.hStdOutput = inherited(STD_OUTPUT_HANDLE);
  startup.hStdError = inherited(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(argv[1], command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process)) {
    std::fprintf(stderr, "full_exit_code: cannot run %ls (error %lu)\n", argv[1], GetLastError());
    return 1;
  }
  CloseHandle(process.hThread);
  DWORD exit_code = 0;
  const bool waited = WaitForSingleObject(process.hProcess, INFINITE) == WAIT_OBJECT_0 &&
                      GetExitCodeProcess(process.hProcess, &exit_code);
  const DWORD error = GetLastError();
  CloseHandle(process.hProcess);
  if (!waited) {
    std::fprintf(stderr, "full_exit_code: cannot get the exit code of %ls (error %lu)\n", argv[1], error);
    return 1;
  }
  std::fprintf(stderr, "exit code 0x%08lX\n", exit_code);
  return 0;
}
