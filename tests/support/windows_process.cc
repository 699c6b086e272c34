/*
 * Runs a command line as a child process whose standard input is NUL and whose standard output and
 * error share the write end of one pipe. A reader thread drains that pipe while the calling thread
 * waits for the child under a deadline. wide turns the UTF-8 command line into the UTF-16 text
 * CreateProcessW takes. Start-up is tried up to five times. The parent's write end is closed right
 * after, so the reader sees end of file once the child is gone, and the reader is joined before
 * the read end is closed.
 */
#ifdef _WIN32

#include "support/windows_process.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <thread>

namespace pelto::testsupport {

namespace {

// Two passes: asked with no buffer, the call returns the length needed, then it fills a string of
// that length; an empty input gives size 0 and so an empty result.
std::wstring wide(const std::string& text) {
  int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

}  // namespace

WindowsRun runWindowsCommand(const std::string& commandLine, std::chrono::milliseconds timeout) {
  WindowsRun result;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return result;
  // The read end is made non-inheritable, so the child gets no copy of it.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nul;
  startup.hStdOutput = writeEnd;
  startup.hStdError = writeEnd;
  PROCESS_INFORMATION process{};
  std::wstring line = wide(commandLine);
  // Wine now and then fails to start a process with an internal error
  // (seen beside other tests starting services); another try starts it.
  BOOL created = FALSE;
  DWORD error = 0;
  // Up to five tries, 200 ms apart; a success or any error other than ERROR_INTERNAL_ERROR ends
  // the loop at once.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) Sleep(200);
    created = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                             &startup, &process);
    error = created ? 0 : GetLastError();
    if (error != ERROR_INTERNAL_ERROR) break;
  }
  // If the parent kept its copy, the pipe would still have a writer after the child exits, and the
  // reader's ReadFile would never end.
  CloseHandle(writeEnd);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!created) {
    CloseHandle(readEnd);
    result.out = "CreateProcessW failed with error " + std::to_string(error);
    return result;
  }
  // Reading while the child runs keeps a child with more output than the pipe holds from blocking
  // on its writes; only this thread touches result.out until the join.
  std::thread reader([&] {
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(readEnd, buffer, sizeof buffer, &n, nullptr) && n > 0) {
      result.out.append(buffer, n);
    }
  });
  DWORD waited = WaitForSingleObject(process.hProcess, static_cast<DWORD>(timeout.count()));
  result.ended = waited == WAIT_OBJECT_0;
  // Killed with exit code 1 and then waited on without limit, so the exit code read next is final.
  if (!result.ended) {
    TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, INFINITE);
  }
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  result.exitCode = code;
  reader.join();
  CloseHandle(readEnd);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return result;
}

}  // namespace pelto::testsupport

#endif  // _WIN32
