// The systemd wrapper against a scratch unit directory and a stand-in
// systemctl that records every argument vector it is given.
#ifndef _WIN32

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/service_wrapper.h"
#include "platform/service_wrapper_systemd.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace pelto::platform {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes. A file that does not exist reads as an empty string, so calls()
// is "" before the fake systemctl has run.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces any earlier contents. The tests rewrite the state and fail-<command> files between
// calls to steer the fake systemctl.
void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The wrapper needs a service object, but these cases only install, query and control the unit.
// Start and stop just succeed.
class NullService : public ServiceObject {
 public:
  Error start() override { return Error(); }
  Error stop() override { return Error(); }
};

// The second argument holds a blank and a trailing slash, so the written unit must quote it for
// ExecStart to read back as one word.
ServiceDefinition peltoDefinition() {
  ServiceDefinition definition;
  definition.name = "Varnoset-Pelto";
  definition.displayName = "Varnoset-Pelto";
  definition.description = "Varnoset Log Shipper";
  definition.arguments = {"-dir", "/var/lib/pelto dir/", "-conf", "/etc/pelto/conf.json"};
  return definition;
}

// Each test gets a fresh root. Unit files go under units. The presence of the run directory is
// what stands for a running systemd. The fake systemctl lives under bin.
class SystemdWrapperTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "units");
    fs::create_directories(root_ / "run");
    fs::create_directories(root_ / "bin");
    // Each call appends one line: its arguments, each in brackets. A file
    // fail-<command> makes that command fail with the file's text on stderr.
    writeFile(root_ / "bin/systemctl",
              "#!/bin/sh\n"
              "dir=$(dirname \"$0\")\n"
              "for a in \"$@\"; do printf '[%s]' \"$a\"; done >> \"$dir/calls\"\n"
              "echo >> \"$dir/calls\"\n"
              "if [ -f \"$dir/fail-$1\" ]; then cat \"$dir/fail-$1\" >&2; exit 1; fi\n"
              "if [ \"$1\" = is-active ]; then cat \"$dir/state\"; exit 3; fi\n"
              "exit 0\n");
    // Without the execute bit the wrapper could not launch the script, and every call would fail
    // like the missing-program case below.
    fs::permissions(root_ / "bin/systemctl", fs::perms::owner_all);
    host_.unitDirectory = (root_ / "units").string();
    host_.runtimeDirectory = (root_ / "run").string();
    host_.systemctl = (root_ / "bin/systemctl").string();
    // The blank here is only written into the unit, never run.
    host_.executable = "/opt/varnoset pelto/pelto";
  }
  // A new wrapper per call means what one call did must be read back from the unit directory, not
  // kept in the object.
  std::unique_ptr<ServiceWrapper> wrapper() {
    return newSystemdServiceWrapper(service_, peltoDefinition(), host_);
  }
  fs::path unitFile() const { return root_ / "units/Varnoset-Pelto.service"; }
  std::string calls() const { return readFile(root_ / "bin/calls"); }

  testsupport::TempDir root_{"pelto-systemd"};
  SystemdHost host_;
  NullService service_;
};

// The second install is refused before any systemctl call: the recorded calls stay exactly the two
// from the first install.
TEST_F(SystemdWrapperTest, InstallWritesTheUnitThenReloadsAndEnables) {
  ASSERT_TRUE(wrapper()->control("install").ok());
  EXPECT_EQ(readFile(unitFile()), systemdUnitText(peltoDefinition(), host_.executable));
  EXPECT_EQ(calls(), "[daemon-reload]\n[enable][Varnoset-Pelto.service]\n");

  Error again = wrapper()->control("install");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.message(),
            "Failed to install Varnoset-Pelto: service Varnoset-Pelto already exists");
  EXPECT_EQ(calls(), "[daemon-reload]\n[enable][Varnoset-Pelto.service]\n");
}

// When enable fails, the unit file is removed and a second daemon-reload is issued. The message
// carries the command's stderr without its trailing newline.
TEST_F(SystemdWrapperTest, FailedEnableLeavesNothingInstalled) {
  writeFile(root_ / "bin/fail-enable", "Failed to enable unit: Access denied\n");
  Error error = wrapper()->control("install");
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.message(),
            "Failed to install Varnoset-Pelto: Failed to enable unit: Access denied");
  EXPECT_FALSE(fs::exists(unitFile()));
  EXPECT_EQ(calls(), "[daemon-reload]\n[enable][Varnoset-Pelto.service]\n[daemon-reload]\n");
}

// With no runtime directory, install and status both fail before writing a unit or running
// systemctl, so the calls file is never created.
TEST_F(SystemdWrapperTest, WithoutSystemdNothingIsTouched) {
  fs::remove(root_ / "run");
  Error error = wrapper()->control("install");
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.message(),
            "Failed to install Varnoset-Pelto: systemd is not running on this host");
  EXPECT_FALSE(wrapper()->status().ok());
  EXPECT_FALSE(fs::exists(unitFile()));
  EXPECT_FALSE(fs::exists(root_ / "bin/calls"));
}

// The fake is-active always exits 3 after printing the state file. The status must therefore come
// from the printed word, not the exit code. Only active and inactive or failed map to a known
// state; transitions and an empty answer are unknown.
TEST_F(SystemdWrapperTest, StatusFollowsIsActive) {
  EXPECT_FALSE(wrapper()->status().ok()) << "not installed yet";
  ASSERT_TRUE(wrapper()->control("install").ok());
  const std::pair<const char*, ServiceStatus> cases[] = {
      {"active\n", ServiceStatus::kRunning},       {"inactive\n", ServiceStatus::kStopped},
      {"failed\n", ServiceStatus::kStopped},       {"activating\n", ServiceStatus::kUnknown},
      {"deactivating\n", ServiceStatus::kUnknown}, {"", ServiceStatus::kUnknown},
  };
  for (const auto& [answer, expected] : cases) {
    writeFile(root_ / "bin/state", answer);
    Result<ServiceStatus> status = wrapper()->status();
    ASSERT_TRUE(status.ok()) << answer;
    EXPECT_EQ(*status, expected) << answer;
  }
  EXPECT_NE(calls().find("[is-active][Varnoset-Pelto.service]\n"), std::string::npos);
}

// Start, stop and restart each become one systemctl call with the unit name. Any other action word
// is refused.
TEST_F(SystemdWrapperTest, ControlActionsGoToSystemctl) {
  ASSERT_TRUE(wrapper()->control("install").ok());
  for (const char* action : {"start", "stop", "restart"}) {
    ASSERT_TRUE(wrapper()->control(action).ok()) << action;
  }
  EXPECT_EQ(calls(),
            "[daemon-reload]\n[enable][Varnoset-Pelto.service]\n"
            "[start][Varnoset-Pelto.service]\n[stop][Varnoset-Pelto.service]\n"
            "[restart][Varnoset-Pelto.service]\n");

  // The stderr text replaces the generic failure, prefixed with the action and the service name.
  writeFile(root_ / "bin/fail-start", "Job for Varnoset-Pelto.service failed.\n");
  Error error = wrapper()->control("start");
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.message(),
            "Failed to start Varnoset-Pelto: Job for Varnoset-Pelto.service failed.");

  EXPECT_FALSE(wrapper()->control("reload").ok()) << "not one of the actions";
}

// Uninstall before install fails. The calls are cleared after install so that only uninstall's own
// order is checked: disable first, then reload once the file is gone. Start then fails, as nothing
// is installed.
TEST_F(SystemdWrapperTest, UninstallDisablesRemovesAndReloads) {
  Error early = wrapper()->control("uninstall");
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.message(),
            "Failed to uninstall Varnoset-Pelto: service Varnoset-Pelto is not installed");

  ASSERT_TRUE(wrapper()->control("install").ok());
  fs::remove(root_ / "bin/calls");
  ASSERT_TRUE(wrapper()->control("uninstall").ok());
  EXPECT_FALSE(fs::exists(unitFile()));
  EXPECT_EQ(calls(), "[disable][Varnoset-Pelto.service]\n[daemon-reload]\n");
  EXPECT_FALSE(wrapper()->control("start").ok());
}

// Changing host_ after install takes effect because wrapper() passes the current host_ to each new
// wrapper.
TEST_F(SystemdWrapperTest, MissingSystemctlIsAnError) {
  ASSERT_TRUE(wrapper()->control("install").ok());
  host_.systemctl = (root_ / "bin/no-such-program").string();
  Error error = wrapper()->control("stop");
  ASSERT_FALSE(error.ok());
  EXPECT_NE(error.message().find("Failed to stop Varnoset-Pelto: cannot run"), std::string::npos)
      << error.message();
}

// Trace for "C:\a b\": each backslash doubles inside the quotes. For "50%$HOME"x<newline>y": %
// becomes %%, $ becomes $$, the quote becomes \" and the newline becomes \n, so systemd's own
// expansion gives back the original word.
TEST(SystemdUnitTest, ExecStartReadsBackAsTheSameWords) {
  ServiceDefinition definition = peltoDefinition();
  definition.arguments = {"-dir", "C:\\a b\\", "-conf", "50%$HOME\"x\ny"};
  std::string expected =
      "[Unit]\n"
      "Description=Varnoset Log Shipper\n"
      "StartLimitIntervalSec=10\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart=\"/opt/pelto\" \"-dir\" \"C:\\\\a b\\\\\" \"-conf\" \"50%%$$HOME\\\"x\\ny\"\n"
      "Restart=on-failure\n"
      "RestartSec=20\n"
      "LimitNOFILE=65536\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  EXPECT_EQ(systemdUnitText(definition, "/opt/pelto"), expected);
}

// An empty word still yields a pair of quotes, so it stays an argument. A tab becomes \t, and byte
// 1 is written as the \x01 escape.
TEST(SystemdUnitTest, QuotesControlCharacters) {
  EXPECT_EQ(systemdQuote(""), "\"\"");
  EXPECT_EQ(systemdQuote(std::string("a\tb\x01", 4)), "\"a\\tb\\x01\"");
}

// Records the signal mask of a thread it starts, as a service's routines
// would see it.
class MaskRecordingService : public ServiceObject {
 public:
  // The thread is joined before started is set, so routineBlocksTerm is final by the time the test
  // sees started.
  Error start() override {
    std::thread routine([this] {
      sigset_t mask;
      // A null new set makes this only read the mask, which the thread inherited from whichever
      // thread called start().
      pthread_sigmask(SIG_SETMASK, nullptr, &mask);
      routineBlocksTerm = sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGINT) == 1;
    });
    routine.join();
    started = true;
    return Error();
  }
  Error stop() override {
    stopped = true;
    return Error();
  }
  std::atomic<bool> started{false};
  std::atomic<bool> stopped{false};
  std::atomic<bool> routineBlocksTerm{false};
};

// run() is driven on its own thread, and the test waits for start() before checking the mask and
// signalling.
TEST(SystemdRunTest, StartsThenStopsOnSigterm) {
  MaskRecordingService service;
  std::unique_ptr<ServiceWrapper> wrapper =
      newSystemdServiceWrapper(service, peltoDefinition(), SystemdHost{});
  std::atomic<bool> returned{false};
  Error result;
  std::thread runner([&] {
    result = wrapper->run();
    returned = true;
  });
  ASSERT_TRUE(testsupport::eventually([&] { return service.started.load(); }));
  EXPECT_TRUE(service.routineBlocksTerm) << "threads started by start() must not take SIGTERM";
  EXPECT_FALSE(service.stopped);
  EXPECT_FALSE(returned);
  // Aimed at the runner only: this test's own thread does not block SIGTERM.
  pthread_kill(runner.native_handle(), SIGTERM);
  // The join returns only after run() has called stop() and returned, so both checks below see
  // final values.
  runner.join();
  EXPECT_TRUE(service.stopped);
  EXPECT_TRUE(result.ok()) << result.message();
}

}  // namespace
}  // namespace pelto::platform

#endif  // _WIN32
