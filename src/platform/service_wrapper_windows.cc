// The service wrapper over the Windows service control manager (advapi32).
#include "platform/service_wrapper_windows.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
// The other Windows headers build on windows.h.
// clang-format off
#include <windows.h>
#include <tlhelp32.h>
#include <winsvc.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/paths.h"
#include "platform/service_wrapper.h"

namespace pelto::platform {

namespace {

using namespace std::chrono_literals;

// The supervisor's stop() takes about 11 seconds; the manager is told to
// expect a little more before it may consider the service hung.
constexpr DWORD kStopWaitHintMs = 15'000;
constexpr DWORD kStartWaitHintMs = 10'000;
// How long `stop` waits without progress from the service before giving up.
constexpr std::chrono::milliseconds kStopPatience = 30s;
constexpr std::chrono::milliseconds kStatusPollInterval = 200ms;
constexpr DWORD kServiceFailedExitCode = 1;

std::wstring toWide(std::string_view text) {
  if (text.empty()) return std::wstring();
  int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0) {
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  }
  return out;
}

std::string toUtf8(std::wstring_view text) {
  if (text.empty()) return std::string();
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                 nullptr, nullptr);
  std::string out(static_cast<size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
  }
  return out;
}

// The system's own text for a Win32 error code, without the line break
// FormatMessage ends it with.
std::string systemMessage(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD size = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = size > 0 && buffer != nullptr ? toUtf8(std::wstring_view(buffer, size)) : "";
  if (buffer != nullptr) LocalFree(buffer);
  const char* blanks = " \t\r\n";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "Windows error " + std::to_string(code);
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

Error lastError() { return Error(systemMessage(GetLastError())); }

// Closes a service control manager or service handle on every way out.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE handle = nullptr) : handle_(handle) {}
  ~ScHandle() {
    if (handle_ != nullptr) CloseServiceHandle(handle_);
  }
  ScHandle(ScHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  ScHandle& operator=(ScHandle&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;

  SC_HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  SC_HANDLE handle_;
};

// A service handle with the manager handle it was opened through.
struct OpenedService {
  ScHandle manager;
  ScHandle service;
};

Result<OpenedService> openService(const std::wstring& name, DWORD access) {
  OpenedService opened;
  opened.manager = ScHandle(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!opened.manager) return lastError();
  opened.service = ScHandle(OpenServiceW(opened.manager.get(), name.c_str(), access));
  if (!opened.service) return lastError();
  return opened;
}

Result<DWORD> currentState(SC_HANDLE service) {
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(service, &status)) return lastError();
  return status.dwCurrentState;
}

// Polls until the service reports STOPPED. A service that keeps moving its
// checkpoint is still making progress and gets more time.
Error waitUntilStopped(SC_HANDLE service) {
  auto lastProgress = std::chrono::steady_clock::now();
  DWORD lastCheckPoint = 0;
  for (;;) {
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service, &status)) return lastError();
    if (status.dwCurrentState == SERVICE_STOPPED) return Error();
    auto now = std::chrono::steady_clock::now();
    if (status.dwCheckPoint != lastCheckPoint) {
      lastCheckPoint = status.dwCheckPoint;
      lastProgress = now;
    }
    auto patience = std::max<std::chrono::milliseconds>(
        kStopPatience, std::chrono::milliseconds(2 * static_cast<int64_t>(status.dwWaitHint)));
    if (now - lastProgress > patience) {
      return Error(
          "the service did not stop within " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(patience).count()) +
          " seconds");
    }
    std::this_thread::sleep_for(kStatusPollInterval);
  }
}

// Asks the service to stop and waits until it has. With `alreadyStoppedIsOk`
// a service that is not running counts as stopped.
Error stopAndWait(SC_HANDLE service, bool alreadyStoppedIsOk) {
  SERVICE_STATUS status{};
  if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) {
    DWORD code = GetLastError();
    if (alreadyStoppedIsOk && code == ERROR_SERVICE_NOT_ACTIVE) return Error();
    // A stop already under way is the outcome we want; wait for it.
    if (code != ERROR_SERVICE_CANNOT_ACCEPT_CTRL) return Error(systemMessage(code));
    Result<DWORD> state = currentState(service);
    if (!state) return state.error();
    if (*state != SERVICE_STOP_PENDING && *state != SERVICE_STOPPED) {
      return Error(systemMessage(code));
    }
  }
  return waitUntilStopped(service);
}

// ---------------------------------------------------------------------------
// Running as the service.
//
// The dispatcher calls a service main that takes no context, and the
// manager's control handler may still run while run() returns, so the state
// they share lives in a process-wide object that is never destroyed.
struct Dispatch {
  std::mutex mu;
  std::condition_variable changed;
  // State below is protected by mu.
  bool active = false;  // a run() is in progress
  ServiceObject* object = nullptr;
  std::wstring name;
  std::string displayName;
  SERVICE_STATUS_HANDLE handle = nullptr;
  SERVICE_STATUS status{};
  bool stopRequested = false;
  bool consoleDone = false;
  Error result;
};

Dispatch& dispatch() {
  static Dispatch* state = new Dispatch;
  return *state;
}

// How run() found this process started. Once the manager has called our
// service main, or the dispatcher has refused to connect, there is no doubt
// left; before that only the parent process can tell.
enum class Origin { kUndetermined, kServiceManager, kConsole };
std::atomic<Origin> origin{Origin::kUndetermined};

// REQUIRES: d.mu held.
void reportLocked(Dispatch& d, DWORD state, DWORD exitCode = NO_ERROR, DWORD waitHintMs = 0) {
  d.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  d.status.dwCurrentState = state;
  d.status.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  d.status.dwWin32ExitCode = exitCode;
  d.status.dwServiceSpecificExitCode =
      exitCode == ERROR_SERVICE_SPECIFIC_ERROR ? kServiceFailedExitCode : 0;
  bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  d.status.dwCheckPoint = pending ? d.status.dwCheckPoint + 1 : 0;
  d.status.dwWaitHint = waitHintMs;
  if (d.handle != nullptr) SetServiceStatus(d.handle, &d.status);
}

void report(DWORD state, DWORD exitCode = NO_ERROR, DWORD waitHintMs = 0) {
  Dispatch& d = dispatch();
  std::lock_guard lock(d.mu);
  reportLocked(d, state, exitCode, waitHintMs);
}

// Runs on the dispatcher's thread; it must answer at once, so the stop
// itself happens on the service main's thread.
DWORD WINAPI controlHandler(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: {
      Dispatch& d = dispatch();
      {
        std::lock_guard lock(d.mu);
        if (d.stopRequested || d.status.dwCurrentState != SERVICE_RUNNING) return NO_ERROR;
        d.stopRequested = true;
        reportLocked(d, SERVICE_STOP_PENDING, NO_ERROR, kStopWaitHintMs);
      }
      d.changed.notify_all();
      return NO_ERROR;
    }
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI serviceMain(DWORD, wchar_t**) {
  origin = Origin::kServiceManager;
  Dispatch& d = dispatch();
  ServiceObject* object = nullptr;
  std::wstring name;
  std::string displayName;
  {
    std::lock_guard lock(d.mu);
    object = d.object;
    name = d.name;
    displayName = d.displayName;
  }
  SERVICE_STATUS_HANDLE handle =
      RegisterServiceCtrlHandlerExW(name.c_str(), &controlHandler, nullptr);
  if (handle == nullptr) {
    Error cause = lastError();
    std::lock_guard lock(d.mu);
    d.result = actionFailure("run", displayName, cause.message());
    return;
  }
  {
    std::lock_guard lock(d.mu);
    d.handle = handle;
    reportLocked(d, SERVICE_START_PENDING, NO_ERROR, kStartWaitHintMs);
  }

  if (Error error = object->start()) {
    std::lock_guard lock(d.mu);
    d.result = error;
    reportLocked(d, SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR);
    return;
  }
  report(SERVICE_RUNNING);
  {
    std::unique_lock lock(d.mu);
    d.changed.wait(lock, [&] { return d.stopRequested; });
  }
  Error stopped = object->stop();
  // Reporting STOPPED lets the dispatcher return and run() with it, so the
  // result is in place first and nothing but the shared state is touched
  // after.
  std::lock_guard lock(d.mu);
  d.result = stopped;
  reportLocked(d, SERVICE_STOPPED, stopped ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR);
}

// Started from a console rather than by the manager: the service object
// runs in the foreground until Ctrl+C, Ctrl+Break or the console closes.
BOOL WINAPI consoleHandler(DWORD event) {
  Dispatch& d = dispatch();
  std::unique_lock lock(d.mu);
  d.stopRequested = true;
  d.changed.notify_all();
  // Returning from these events ends the process, so hold on until stop()
  // has run (or the system loses patience).
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    d.changed.wait(lock, [&] { return d.consoleDone; });
  }
  return TRUE;
}

class ScmServiceWrapper : public ServiceWrapper {
 public:
  ScmServiceWrapper(ServiceObject& object, ServiceDefinition definition, std::string executable)
      : object_(object),
        definition_(std::move(definition)),
        executable_(std::move(executable)),
        name_(toWide(definition_.name)) {}

  Result<ServiceStatus> status() override {
    Result<OpenedService> opened = openService(name_, SERVICE_QUERY_STATUS);
    if (!opened) return failure("status", opened.error());
    Result<DWORD> state = currentState(opened->service.get());
    if (!state) return failure("status", state.error());
    if (*state == SERVICE_RUNNING) return ServiceStatus::kRunning;
    if (*state == SERVICE_STOPPED) return ServiceStatus::kStopped;
    return ServiceStatus::kUnknown;
  }

  Error control(std::string_view action) override {
    const std::vector<std::string>& known = controlActions();
    if (std::find(known.begin(), known.end(), action) == known.end()) {
      return Error("Unknown action " + std::string(action));
    }
    Error cause;
    if (action == "install") {
      cause = install();
    } else if (action == "uninstall") {
      cause = uninstall();
    } else if (action == "start") {
      cause = start();
    } else if (action == "stop") {
      cause = stop(false);
    } else {
      cause = stop(true);
      if (!cause) cause = start();
    }
    if (!cause) return Error();
    return failure(action, cause);
  }

  Error run() override {
    Dispatch& d = dispatch();
    {
      std::lock_guard lock(d.mu);
      if (d.active) return failure("run", Error("the service already runs in this process"));
      d.active = true;
      d.object = &object_;
      d.name = name_;
      d.displayName = definition_.displayName;
      d.handle = nullptr;
      d.status = SERVICE_STATUS{};
      d.stopRequested = false;
      d.consoleDone = false;
      d.result = Error();
    }
    std::wstring tableName = name_;
    SERVICE_TABLE_ENTRYW table[] = {{tableName.data(), &serviceMain}, {nullptr, nullptr}};
    // Returns once the service has reported STOPPED, or fails when the
    // process was not started by the manager: at once on Windows, after about
    // 10 seconds under Wine. Tried whatever the parent process is, so that a
    // service started under a debugger still runs as the service.
    BOOL dispatched = StartServiceCtrlDispatcherW(table);
    DWORD code = dispatched ? ERROR_SUCCESS : GetLastError();
    Error result;
    if (dispatched) {
      std::lock_guard lock(d.mu);
      result = d.result;
    } else if (code == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
      origin = Origin::kConsole;
      result = runInConsole();
    } else {
      result = failure("run", Error(systemMessage(code)));
    }
    std::lock_guard lock(d.mu);
    d.active = false;
    d.object = nullptr;
    d.handle = nullptr;
    return result;
  }

 private:
  Error failure(std::string_view action, const Error& cause) const {
    return actionFailure(action, definition_.displayName, cause.message());
  }

  Error runInConsole() {
    Dispatch& d = dispatch();
    if (!SetConsoleCtrlHandler(&consoleHandler, TRUE)) return failure("run", lastError());
    Error result = object_.start();
    if (!result) {
      {
        std::unique_lock lock(d.mu);
        d.changed.wait(lock, [&] { return d.stopRequested; });
      }
      result = object_.stop();
    }
    {
      std::lock_guard lock(d.mu);
      d.consoleDone = true;
    }
    d.changed.notify_all();
    SetConsoleCtrlHandler(&consoleHandler, FALSE);
    return result;
  }

  Error install() {
    std::string executable = executable_.empty() ? executablePath() : executable_;
    if (executable.empty()) return Error("cannot find the path of this executable");
    ScHandle manager(
        OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
    if (!manager) return lastError();
    if (ScHandle existing(OpenServiceW(manager.get(), name_.c_str(), SERVICE_QUERY_STATUS));
        existing) {
      return alreadyExists();
    }

    std::wstring displayName = toWide(definition_.displayName);
    std::wstring commandLine = toWide(windowsServiceCommandLine(executable, definition_));
    // No account and no password: the manager's default, LocalSystem.
    ScHandle service(CreateServiceW(
        manager.get(), name_.c_str(), displayName.c_str(), SERVICE_ALL_ACCESS,
        SERVICE_WIN32_OWN_PROCESS,
        definition_.startAutomatic ? SERVICE_AUTO_START : SERVICE_DEMAND_START,
        SERVICE_ERROR_NORMAL, commandLine.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!service) {
      DWORD code = GetLastError();
      if (code == ERROR_SERVICE_EXISTS) return alreadyExists();
      return Error(systemMessage(code));
    }
    Error error = configure(service.get());
    // Half an installation would only make the next attempt say it exists.
    if (error) DeleteService(service.get());
    return error;
  }

  Error alreadyExists() const { return Error("service " + definition_.name + " already exists"); }

  Error configure(SC_HANDLE service) {
    std::wstring description = toWide(definition_.description);
    SERVICE_DESCRIPTIONW describe{description.data()};
    if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &describe)) return lastError();
    if (!definition_.restartOnFailure) return Error();
    // The manager repeats the last action for every further failure; three
    // entries keep that true on systems that would stop after the last one.
    SC_ACTION restart{SC_ACTION_RESTART,
                      static_cast<DWORD>(definition_.onFailureDelaySeconds) * 1000};
    SC_ACTION actions[] = {restart, restart, restart};
    SERVICE_FAILURE_ACTIONSW failure{};
    failure.dwResetPeriod = static_cast<DWORD>(definition_.onFailureResetPeriodSeconds);
    failure.cActions = static_cast<DWORD>(std::size(actions));
    failure.lpsaActions = actions;
    if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
      return lastError();
    }
    return Error();
  }

  Error uninstall() {
    Result<OpenedService> opened = openService(name_, DELETE);
    if (!opened) return opened.error();
    if (!DeleteService(opened->service.get())) return lastError();
    return Error();
  }

  Error start() {
    Result<OpenedService> opened = openService(name_, SERVICE_START);
    if (!opened) return opened.error();
    if (!StartServiceW(opened->service.get(), 0, nullptr)) return lastError();
    return Error();
  }

  Error stop(bool alreadyStoppedIsOk) {
    Result<OpenedService> opened = openService(name_, SERVICE_STOP | SERVICE_QUERY_STATUS);
    if (!opened) return opened.error();
    return stopAndWait(opened->service.get(), alreadyStoppedIsOk);
  }

  ServiceObject& object_;
  ServiceDefinition definition_;
  std::string executable_;
  std::wstring name_;
};

// The image path of the process that created this one, "" when it cannot be
// told (the parent has ended, or may not be queried).
std::wstring parentImagePath() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return std::wstring();
  const DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      break;
    }
  }
  CloseHandle(snapshot);
  if (parent == 0) return std::wstring();
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent);
  if (process == nullptr) return std::wstring();
  std::wstring image(MAX_PATH, L'\0');
  DWORD size = static_cast<DWORD>(image.size());
  BOOL ok = QueryFullProcessImageNameW(process, 0, image.data(), &size);
  CloseHandle(process);
  if (!ok) return std::wstring();
  image.resize(size);
  return image;
}

bool parentIsServiceManager() {
  std::wstring parent = parentImagePath();
  if (parent.empty()) return false;
  wchar_t system[MAX_PATH];
  UINT length = GetSystemDirectoryW(system, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return false;
  std::wstring expected = std::wstring(system, length) + L"\\services.exe";
  return CompareStringOrdinal(parent.c_str(), static_cast<int>(parent.size()), expected.c_str(),
                              static_cast<int>(expected.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

std::string windowsQuoteArgument(std::string_view word) {
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : word) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count as escapes only in front of a quote.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    out += c;
    backslashes = 0;
  }
  out.append(2 * backslashes, '\\');
  out += '"';
  return out;
}

std::string windowsServiceCommandLine(std::string_view executable,
                                      const ServiceDefinition& definition) {
  // The program name is read up to the closing quote with no escapes, and a
  // path cannot hold a quote.
  std::string line = "\"" + std::string(executable) + "\"";
  for (const std::string& argument : definition.arguments) {
    line += " " + windowsQuoteArgument(argument);
  }
  return line;
}

std::unique_ptr<ServiceWrapper> newScmServiceWrapper(ServiceObject& object,
                                                     ServiceDefinition definition,
                                                     std::string executable) {
  return std::make_unique<ScmServiceWrapper>(object, std::move(definition), std::move(executable));
}

Result<std::unique_ptr<ServiceWrapper>> newServiceWrapper(ServiceObject& object,
                                                          ServiceDefinition definition) {
  if (definition.name.empty()) return Error("the service has no name");
  return newScmServiceWrapper(object, std::move(definition), std::string());
}

// Decided by run() where it can: the dispatcher connects only in a process
// that the manager started. Before that, the manager is known to start every
// service process itself, so services.exe is the parent; the session number
// (0 for services since Vista) would not tell under Wine. Anything
// undetermined counts as interactive.
bool runsInteractively() {
  switch (origin.load()) {
    case Origin::kServiceManager:
      return false;
    case Origin::kConsole:
      return true;
    default:
      return !parentIsServiceManager();
  }
}

}  // namespace pelto::platform
