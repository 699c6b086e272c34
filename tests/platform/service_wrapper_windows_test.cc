// The service wrapper against the real service control manager (Wine's on
// the build machines), with the real agent executable as the service: what
// is registered, the round trip from install to uninstall, and the shell's
// own console path.
#ifdef _WIN32

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
// The other Windows headers build on windows.h.
// clang-format off
#include <windows.h>
#include <shellapi.h>
#include <winsvc.h>
// clang-format on

#include "platform/service_wrapper_windows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/service_wrapper.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/windows_process.h"

namespace pelto::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kStarted[] = "[+] Pelto correctly started.";
constexpr char kCantSeeStatus[] = "[+] Can't see Pelto's status, you'd better install it first.";

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The service manager starts and stops services at its own pace.
bool waitFor(const std::function<bool()>& condition) {
  return testsupport::eventually(condition, 60s);
}

std::wstring wide(const std::string& text) {
  int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::string narrow(const wchar_t* text) {
  if (text == nullptr) return "";
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size > 0 ? size - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

using ChildResult = testsupport::WindowsRun;

ChildResult runChild(const std::string& commandLine) {
  return testsupport::runWindowsCommand(commandLine);
}

TEST(WindowsQuoteTest, ArgumentsSurviveTheSystemsCommandLineParser) {
  const std::vector<std::string> words = {
      "-dir",
      "C:\\ProgramData\\TusalAgent\\Varnoset-Pelto\\",
      "C:\\Program Files\\TusalAgent\\Varnoset-Pelto\\conf.json",
      "",
      "two  blanks\tand a tab",
      "say \"hi\"",
      "back\\\"quote",
      "\\\\server\\share\\dir with blank\\\\",
      "\\\"",
      "ends with one \\",
  };
  ServiceDefinition definition;
  definition.arguments = words;
  const std::string executable = "C:\\Program Files\\Pelto\\pelto.exe";
  std::wstring line = wide(windowsServiceCommandLine(executable, definition));

  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(line.c_str(), &argc);
  ASSERT_NE(argv, nullptr);
  std::vector<std::string> parsed;
  for (int i = 0; i < argc; ++i) parsed.push_back(narrow(argv[i]));
  LocalFree(argv);
  ASSERT_EQ(parsed.size(), words.size() + 1) << narrow(line.c_str());
  EXPECT_EQ(parsed[0], executable);
  for (size_t i = 0; i < words.size(); ++i) EXPECT_EQ(parsed[i + 1], words[i]) << i;
}

class NullService : public ServiceObject {
 public:
  Error start() override { return Error(); }
  Error stop() override { return Error(); }
};

// Every case works on the one service name the agent has, so each starts by
// removing what an interrupted earlier run may have left installed.
class ScmTest : public testing::Test {
 protected:
  void SetUp() override {
    // A blank in every path and the trailing backslash operators are told
    // to write: both must survive the service's command line.
    base_ = root_ / "base dir";
    baseArgument_ = base_.string() + "\\";
    conf_ = root_ / "agent conf.json";
    std::ofstream(conf_) << R"({"settings": {"machine_id": "w"}, "input": [], "output": []})";
    binary_ = fs::absolute(PELTO_BINARY).make_preferred();
    ASSERT_TRUE(fs::is_regular_file(binary_)) << binary_.string() << ": build the pelto target";

    definition_.name = "Varnoset-Pelto";
    definition_.displayName = "Varnoset-Pelto";
    definition_.description = "Varnoset Log Shipper";
    definition_.arguments = {"-dir", baseArgument_, "-conf", conf_.string()};
    wrapper_ = newScmServiceWrapper(object_, definition_, binary_.string());
    removeLeftover();
  }

  void TearDown() override { removeLeftover(); }

  void removeLeftover() {
    Result<ServiceStatus> status = wrapper_->status();
    if (!status) return;
    // Best effort: a service left over from a failed test may already be
    // stopping or gone, and the next test installs it afresh either way.
    if (*status != ServiceStatus::kStopped) (void)wrapper_->control("stop");
    (void)wrapper_->control("uninstall");
  }

  bool statusIs(ServiceStatus want) {
    Result<ServiceStatus> status = wrapper_->status();
    return status && *status == want;
  }

  std::string peltoCommand(const std::string& words) {
    return windowsServiceCommandLine(binary_.string(), definition_) + " " + words;
  }

  std::string log() { return readFile(base_ / "logs.txt"); }

  testsupport::TempDir root_{"pelto scm"};
  fs::path base_, conf_, binary_;
  std::string baseArgument_;
  ServiceDefinition definition_;
  NullService object_;
  std::unique_ptr<ServiceWrapper> wrapper_;
};

// The registration as the manager itself reports it back.
void expectRegistration(const std::string& commandLine) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(manager, nullptr);
  SC_HANDLE service = OpenServiceW(manager, L"Varnoset-Pelto", SERVICE_QUERY_CONFIG);
  ASSERT_NE(service, nullptr);

  DWORD needed = 0;
  QueryServiceConfigW(service, nullptr, 0, &needed);
  std::vector<unsigned char> buffer(needed + 1);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  ASSERT_TRUE(QueryServiceConfigW(service, config, static_cast<DWORD>(buffer.size()), &needed));
  EXPECT_EQ(config->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(narrow(config->lpBinaryPathName), commandLine);
  EXPECT_EQ(narrow(config->lpDisplayName), "Varnoset-Pelto");
  // No account given: the manager's default, however it names it.
  std::string account = narrow(config->lpServiceStartName);
  EXPECT_TRUE(account.empty() || account == "LocalSystem") << account;

  needed = 0;
  QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &needed);
  buffer.assign(needed + 1, 0);
  ASSERT_TRUE(QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, buffer.data(),
                                   static_cast<DWORD>(buffer.size()), &needed));
  EXPECT_EQ(narrow(reinterpret_cast<SERVICE_DESCRIPTIONW*>(buffer.data())->lpDescription),
            "Varnoset Log Shipper");

  needed = 0;
  QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &needed);
  buffer.assign(needed + 1, 0);
  if (!QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, buffer.data(),
                            static_cast<DWORD>(buffer.size()), &needed)) {
    // Wine 8 stores them but has no query for them (ERROR_INVALID_LEVEL).
    DWORD error = GetLastError();
    ASSERT_EQ(error, static_cast<DWORD>(ERROR_INVALID_LEVEL)) << "reading the failure actions";
    std::printf("[ SKIPPED  ] the manager cannot report failure actions back; not checked\n");
  } else {
    auto* failure = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buffer.data());
    EXPECT_EQ(failure->dwResetPeriod, 10u);
    ASSERT_GE(failure->cActions, 1u);
    for (DWORD i = 0; i < failure->cActions; ++i) {
      EXPECT_EQ(failure->lpsaActions[i].Type, SC_ACTION_RESTART) << i;
      EXPECT_EQ(failure->lpsaActions[i].Delay, 20'000u) << i;
    }
  }
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}

TEST_F(ScmTest, RoundTripRunsTheRealAgentAsTheService) {
  ASSERT_EQ(wrapper_->control("install").message(), "");
  expectRegistration(windowsServiceCommandLine(binary_.string(), definition_));
  EXPECT_TRUE(statusIs(ServiceStatus::kStopped));
  EXPECT_EQ(wrapper_->control("install").message(),
            "Failed to install Varnoset-Pelto: service Varnoset-Pelto already exists");

  ASSERT_EQ(wrapper_->control("start").message(), "");
  EXPECT_TRUE(waitFor([&] { return statusIs(ServiceStatus::kRunning); }));
  // The service process read its arguments back whole: it logs in the base
  // directory and backs up the configuration it was given.
  EXPECT_TRUE(waitFor([&] { return log().find(kStarted) != std::string::npos; })) << log();
  EXPECT_TRUE(waitFor([&] { return fs::exists(conf_.string() + ".backup"); }));

  // Restart is a full stop, waited for, and a new start.
  ASSERT_EQ(wrapper_->control("restart").message(), "");
  EXPECT_EQ(count(log(), "[+] Pelto correctly stopped."), 1u) << log();
  EXPECT_TRUE(waitFor([&] { return count(log(), kStarted) == 2; })) << log();
  EXPECT_TRUE(waitFor([&] { return statusIs(ServiceStatus::kRunning); }));

  // Stop returns only once the agent's own stop has run to its end.
  ASSERT_EQ(wrapper_->control("stop").message(), "");
  EXPECT_TRUE(statusIs(ServiceStatus::kStopped));
  EXPECT_EQ(count(log(), "[+] Pelto correctly stopped."), 2u) << log();
  Error again = wrapper_->control("stop");
  EXPECT_EQ(again.message().rfind("Failed to stop Varnoset-Pelto: ", 0), 0u) << again.message();

  ASSERT_EQ(wrapper_->control("uninstall").message(), "");
  Result<ServiceStatus> gone = wrapper_->status();
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message().rfind("Failed to status Varnoset-Pelto: ", 0), 0u)
      << gone.error().message();
  for (const char* action : {"start", "stop", "uninstall"}) {
    Error error = wrapper_->control(action);
    EXPECT_EQ(error.message().rfind(std::string("Failed to ") + action + " Varnoset-Pelto: ", 0),
              0u)
        << error.message();
  }
}

// The shell's own words, with the running executable as the service.
TEST_F(ScmTest, ShellInstallsRunsAndUninstallsItself) {
  ChildResult missing = runChild(peltoCommand("uninstall"));
  ASSERT_TRUE(missing.ended);
  EXPECT_NE(missing.out.find("[+] Stopping Pelto...\n" + std::string(kCantSeeStatus) + "\n"),
            std::string::npos)
      << missing.out;
  EXPECT_EQ(missing.out.find("[+] Uninstalling Pelto..."), std::string::npos) << missing.out;

  ChildResult install = runChild(peltoCommand("install"));
  ASSERT_TRUE(install.ended);
  EXPECT_NE(
      install.out.find("[+] Installing Pelto...\n[+] Pelto correctly installed.\n"
                       "[+] Starting Pelto\n[+] Pelto started.\nCheck logs on " +
                       baseArgument_ + " to see if it's all ok with the configuration file.\n"),
      std::string::npos)
      << install.out;
  EXPECT_TRUE(waitFor([&] { return log().find(kStarted) != std::string::npos; })) << log();
  EXPECT_TRUE(waitFor([&] { return statusIs(ServiceStatus::kRunning); }));
  ChildResult status = runChild(peltoCommand("-status"));
  EXPECT_NE(status.out.find("[+] Pelto is currently running.\n"), std::string::npos) << status.out;

  ChildResult uninstall = runChild(peltoCommand("uninstall"));
  ASSERT_TRUE(uninstall.ended);
  EXPECT_NE(uninstall.out.find("[+] Stopping Pelto...\n[+] Pelto correctly stopped.\n"
                               "[+] Uninstalling Pelto...\n[+] Pelto correctly uninstalled.\n"),
            std::string::npos)
      << uninstall.out;
  EXPECT_FALSE(wrapper_->status().ok());
}

// Started by hand, the executable is not the service: the dispatcher refuses
// to connect and the supervisor refuses to run.
TEST_F(ScmTest, ConsoleStartEndsWithTheSupervisorsRefusal) {
  EXPECT_TRUE(runsInteractively());
  ChildResult console = runChild(peltoCommand(""));
  ASSERT_TRUE(console.ended) << console.out;
  EXPECT_EQ(console.exitCode, 1u) << console.out;
  EXPECT_NE(console.out.find("[+] This program should run as a windows service!\n"
                             "Supported actions are: [start stop restart install uninstall]"),
            std::string::npos)
      << console.out;
  EXPECT_NE(log().find("Someone try to run Pelto in terminal. Error!"), std::string::npos) << log();
}

}  // namespace
}  // namespace pelto::platform

#endif  // _WIN32
