// pelto.exe end to end on Windows (under Wine on the build machines): run as
// the service by the service control manager, shipping to the test
// collector events that pelto-eventlog.exe writes into the stand-in event
// log, and files that Windows processes rename, delete and create while the
// agent holds them open.
//
// The event log: pelto.exe binds wevtapi.dll from the system directory only.
// The stand-in DLL is put there, and only the test's copy of the agent,
// pelto-standin.exe, is told to prefer it to the system's own (Wine's load
// order for that program name, in the registry, since a service does not
// inherit the test's environment); every other program keeps the system's.
#ifdef _WIN32

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/log_object.h"
#include "platform/event_log.h"
#include "platform/event_log_store.h"
#include "platform/service_wrapper.h"
#include "platform/service_wrapper_windows.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/test_collector.h"
#include "support/windows_process.h"

namespace pelto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kDeadline = 60s;
constexpr char kAgentCopy[] = "pelto-standin.exe";
constexpr char kServiceName[] = "Varnoset-Pelto-E2E";
constexpr char kStarted[] = "[+] Pelto correctly started.";

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = kDeadline) {
  return testsupport::eventually(done, timeout);
}

std::string quote(const std::string& word) { return platform::windowsQuoteArgument(word); }

// The stand-in where pelto.exe looks for wevtapi.dll, and the test copy's
// preference for it. Returns what went wrong, "" when all is in place.
std::string installStandInEventLog() {
  wchar_t system[MAX_PATH];
  UINT length = GetSystemDirectoryW(system, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return "no system directory";
  const fs::path target = fs::path(std::wstring(system, length)) / L"wevtapi.dll";
  const fs::path built = fs::path(PELTO_WEVTAPI_STANDIN);
  std::error_code error;
  if (readFile(target) != readFile(built)) {
    // Another test program may load the file meanwhile: replaced whole.
    const fs::path fresh = target.wstring() + L"." + std::to_wstring(GetCurrentProcessId());
    fs::copy_file(built, fresh, fs::copy_options::overwrite_existing, error);
    if (error) return "copy " + built.string() + ": " + error.message();
    if (!MoveFileExW(fresh.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
      // A program still running an earlier stand-in (a service a killed run
      // left, say) holds the file: a loaded library can be renamed but not
      // replaced. It is moved aside, and removed once nothing holds it.
      const fs::path aside = target.wstring() + L".old." + std::to_wstring(GetCurrentProcessId());
      if (!MoveFileExW(target.c_str(), aside.c_str(), MOVEFILE_REPLACE_EXISTING) ||
          !MoveFileExW(fresh.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        return "replace " + target.string() + ": error " + std::to_string(GetLastError());
      }
    }
  }
  for (const fs::directory_entry& entry : fs::directory_iterator(target.parent_path(), error)) {
    if (entry.path().filename().wstring().rfind(L"wevtapi.dll.old.", 0) == 0) {
      DeleteFileW(entry.path().c_str());  // fails while still loaded; a later run retries
    }
  }
  HKEY key = nullptr;
  const std::wstring path =
      L"Software\\Wine\\AppDefaults\\" + fs::path(kAgentCopy).wstring() + L"\\DllOverrides";
  if (RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    return "cannot create the registry key for the load order";
  }
  const wchar_t native[] = L"native";
  LSTATUS set = RegSetValueExW(key, L"wevtapi", 0, REG_SZ, reinterpret_cast<const BYTE*>(native),
                               sizeof native);
  RegCloseKey(key);
  return set == ERROR_SUCCESS ? "" : "cannot set the load order";
}

class NullService : public platform::ServiceObject {
 public:
  Error start() override { return Error(); }
  Error stop() override { return Error(); }
};

// The agent as the service, under a name of its own so that it never meets
// the service tests' installation.
class ServiceEndToEndTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(installStandInEventLog(), "");
    agent_ = root_ / kAgentCopy;
    fs::copy_file(PELTO_BINARY, agent_);
    fs::create_directories(base_ / "bookmark");
    ASSERT_FALSE(collector_.start());
    platform::ServiceDefinition definition;
    definition.name = kServiceName;
    definition.displayName = kServiceName;
    definition.description = "Varnoset Log Shipper under test";
    definition.arguments = {"-dir", base_.string(), "-conf", conf_.string()};
    // Started by the test alone: a service left behind by a test that
    // crashed must not start with every later Wine session.
    definition.startAutomatic = false;
    definition.restartOnFailure = false;
    service_ = platform::newScmServiceWrapper(object_, definition, agent_.string());
    removeLeftover();
    ASSERT_EQ(service_->control("install").message(), "");
  }
  void TearDown() override {
    removeLeftover();
    collector_.stop();
  }
  void removeLeftover() {
    if (service_ == nullptr) return;
    Result<platform::ServiceStatus> status = service_->status();
    if (!status) return;
    if (*status != platform::ServiceStatus::kStopped) (void)service_->control("stop");
    (void)service_->control("uninstall");
  }

  void writeConfiguration(const std::string& input) {
    std::ofstream(conf_) << R"({"settings": {"machine_id": "e2e", "event_viewer_delta": 12},
                               "input": [)"
                         << input << R"(], "output": [{"tag": "t", "type": "fluentd",
                               "host": "127.0.0.1", "port": )"
                         << collector_.port() << "}]}";
  }
  void startAgent() {
    const std::size_t before = count(log(), kStarted);
    ASSERT_EQ(service_->control("start").message(), "");
    ASSERT_TRUE(eventually([&] { return count(log(), kStarted) > before; })) << log();
  }
  void stopAgent() { ASSERT_EQ(service_->control("stop").message(), ""); }

  std::string log() const { return readFile(base_ / "logs.txt"); }

  // Every record the collector acknowledged, in order, whatever messages
  // carried them.
  std::vector<LogObject> shipped() const {
    std::vector<LogObject> records;
    for (const testsupport::CollectedRecord& r : collector_.acknowledgedRecords()) {
      Result<Value> decoded = json::decodeValue(r.json);
      if (decoded.ok() && decoded->asObject() != nullptr) records.push_back(*decoded->asObject());
    }
    return records;
  }
  static std::string text(const LogObject& record, const std::string& key) {
    const Value* found = record.find(key);
    if (found == nullptr || found->asString() == nullptr) return "<none>";
    return *found->asString();
  }

  testsupport::TempDir root_{"pelto-win-e2e"};
  fs::path base_ = root_ / "base";
  fs::path conf_ = root_ / "conf.json";
  fs::path agent_;
  testsupport::TestCollector collector_;
  NullService object_;
  std::unique_ptr<platform::ServiceWrapper> service_;
};

// ---------------------------------------------------------------------------
// Events

// "YYYY-MM-DD HH:MM" local: what the agent stamps its bookmark files with.
std::string localStamp() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_s(&local, &t);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

class EventEndToEndTest : public ServiceEndToEndTest {
 protected:
  void SetUp() override {
    ServiceEndToEndTest::SetUp();
    if (HasFatalFailure()) return;
    writeConfiguration(R"({"type": "winevt", "tag": "t", "channel": ")" + channel_ + R"("})");
  }
  void TearDown() override {
    ServiceEndToEndTest::TearDown();
    std::error_code ignored;
    fs::remove(channelFile(), ignored);
  }

  // The store the agent's stand-in reads: the default one, since the
  // service does not see the test's environment.
  fs::path channelFile() const {
    return fs::path(
        platform::eventstore::channelPath(platform::eventstore::defaultStoreDirectory(), channel_));
  }

  // Writes one event with the tool and returns the record id it printed.
  std::uint64_t writeEvent(const std::string& message, const std::string& extra = "",
                           int eventId = 4624, const std::string& provider = "Pelto-Test") {
    const std::string command =
        quote(PELTO_EVENTLOG_BINARY) + " write -channel " + quote(channel_) + " -provider " +
        provider + " -id " + std::to_string(eventId) + " " + extra + " -message " + quote(message);
    testsupport::WindowsRun run = testsupport::runWindowsCommand(command);
    EXPECT_TRUE(run.ended && run.exitCode == 0) << command << "\n" << run.out;
    return std::strtoull(run.out.c_str(), nullptr, 10);
  }
  std::uint64_t writeEvents(int n) {
    std::uint64_t id = 0;
    for (int i = 0; i < n; ++i) {
      id = writeEvent("Sample event.\\r\\n\\r\\nSubject:\\r\\n\\tUser Id:\\t\\tU-" +
                      std::to_string(i) + "\\r\\n\\tUser Name:\\t\\tHOST1");
    }
    return id;
  }

  fs::path bookmarkPath() const { return base_ / "bookmark" / (channel_ + "_offset.pos"); }
  void storeBookmark(std::uint64_t id) {
    const std::string xml = "<BookmarkList>\r\n  <Bookmark Channel='" + channel_ + "' RecordId='" +
                            std::to_string(id) + "' IsCurrent='true'/>\r\n</BookmarkList>";
    std::string text = "{\"xml\":";
    json::appendString(text, xml, false);
    text += ",\"timeCreated\":\"" + localStamp() + "\"}\n";
    std::ofstream(bookmarkPath(), std::ios::binary) << text;
  }

  std::vector<std::uint64_t> shippedIds() const {
    std::vector<std::uint64_t> ids;
    for (const LogObject& record : shipped()) {
      const Value* id = record.find("RecordId");
      if (id == nullptr) continue;
      if (const auto* u = std::get_if<std::uint64_t>(&id->data)) ids.push_back(*u);
      if (const auto* i = std::get_if<std::int64_t>(&id->data)) ids.push_back(*i);
      if (const auto* d = std::get_if<double>(&id->data)) ids.push_back(*d);
    }
    return ids;
  }

  // A channel of this run alone: the store outlives the test.
  const std::string channel_ = "PeltoE2E" + std::to_string(GetCurrentProcessId());
};

// The query reaches the stand-in DLL's subscription: two event ids of five
// are shipped.
TEST_F(EventEndToEndTest, AQuerySelectsTheEventsShipped) {
  writeConfiguration(R"({"type": "winevt", "tag": "t", "channel": ")" + channel_ +
                     R"(", "query": "*[System[EventID=4624 or EventID=4625]]"})");
  const std::uint64_t base = writeEvent("before.");
  ASSERT_GT(base, 0u);
  storeBookmark(base);
  startAgent();
  std::vector<std::uint64_t> want;
  for (int eventId : {4624, 4634, 4625, 4672, 1102}) {
    const std::uint64_t id = writeEvent("event.", "", eventId);
    if (eventId == 4624 || eventId == 4625) want.push_back(id);
  }
  want.push_back(writeEvent("last."));
  ASSERT_TRUE(eventually([&] { return shippedIds().size() >= want.size(); })) << log();
  stopAgent();
  EXPECT_EQ(shippedIds(), want) << log();
}

// A "channels" entry through the stand-in DLL's channel enumeration:
// channels that appear after the start are read from their first event
// when they can be subscribed to, and skipped with a line when they are of
// the Analytic type or disabled.
TEST_F(EventEndToEndTest, AChannelsEntryReadsTheChannelsThatAppearAndCanBeRead) {
  const std::string readable = channel_ + "-A/Operational";
  const std::string analytic = channel_ + "-B/Analytic";
  const std::string disabled = channel_ + "-C/Admin";
  struct Removed {
    std::vector<std::string> channels;
    ~Removed() {
      const std::string store = platform::eventstore::defaultStoreDirectory();
      std::error_code ignored;
      for (const std::string& channel : channels) {
        const fs::path events = platform::eventstore::channelPath(store, channel);
        fs::remove(events, ignored);
        fs::remove(fs::path(events).replace_extension(".channel"), ignored);
      }
    }
  } removed{{readable, analytic, disabled}};
  writeConfiguration(R"({"type": "winevt", "tag": "t", "channel_check_seconds": 1,
                         "channels": [")" +
                     channel_ + R"(-*"]})");
  startAgent();
  ASSERT_TRUE(eventually([&] { return log().find("match no channel (yet)") != std::string::npos; }))
      << log();
  for (const std::string& command :
       {" create-channel -channel " + quote(readable) + " -type Operational",
        " create-channel -channel " + quote(analytic) + " -type Analytic",
        " create-channel -channel " + quote(disabled) + " -enabled false"}) {
    testsupport::WindowsRun run =
        testsupport::runWindowsCommand(quote(PELTO_EVENTLOG_BINARY) + command);
    ASSERT_TRUE(run.ended && run.exitCode == 0) << command << "\n" << run.out;
  }
  std::vector<std::uint64_t> want;
  for (const std::string& channel : {readable, analytic, disabled, readable}) {
    const std::string command = quote(PELTO_EVENTLOG_BINARY) + " write -channel " + quote(channel) +
                                " -provider Pelto-Test -id 4624 -message e.";
    testsupport::WindowsRun run = testsupport::runWindowsCommand(command);
    ASSERT_TRUE(run.ended && run.exitCode == 0) << command << "\n" << run.out;
    if (channel == readable) want.push_back(std::strtoull(run.out.c_str(), nullptr, 10));
  }
  ASSERT_TRUE(eventually([&] { return shippedIds().size() >= want.size(); })) << log();
  stopAgent();
  EXPECT_EQ(shippedIds(), want) << log();
  for (const LogObject& record : shipped()) EXPECT_EQ(text(record, "Channel"), readable);
  const std::string text = log();
  EXPECT_NE(text.find("Channel '" + analytic +
                      "' of input 't' skipped: channels of the Analytic type cannot be "
                      "subscribed to"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Channel '" + disabled + "' of input 't' skipped: it is disabled"),
            std::string::npos)
      << text;
}

TEST_F(EventEndToEndTest, ShipsResumesAfterTheBookmarkAndReportsCallbackErrors) {
  const std::uint64_t base = writeEvents(1);
  ASSERT_GT(base, 0u);
  storeBookmark(base);
  startAgent();
  writeEvents(10);
  // A provider of its own: metadata belongs to a provider, not to an event,
  // and the agent keeps what it opened for Pelto-Test.
  const std::uint64_t bare = writeEvent("never formatted", "-no-metadata", 4624, "Pelto-Bare");
  ASSERT_TRUE(eventually([&] { return shippedIds().size() >= 11; }))
      << collector_.received().size() << " received\n"
      << log();
  ASSERT_TRUE(eventually([&] {
    return readFile(bookmarkPath()).find("RecordId='" + std::to_string(base + 10) + "'") !=
           std::string::npos;
  })) << readFile(bookmarkPath());
  stopAgent();

  std::vector<std::uint64_t> want;
  for (std::uint64_t id = base + 1; id <= bare; ++id) want.push_back(id);
  ASSERT_EQ(shippedIds(), want) << log();
  const std::vector<LogObject> records = shipped();
  const LogObject& tenth = records[9];
  for (const char* key :
       {"Xml",         "ProviderName", "EventID",   "Qualifiers", "Level",    "Task",     "Opcode",
        "TimeCreated", "RecordId",     "ProcessID", "ThreadID",   "Channel",  "Computer", "Version",
        "Msg",         "LevelText",    "TaskText",  "OpcodeText", "Keywords", "Bookmark"}) {
    EXPECT_NE(tenth.find(key), nullptr) << key;
  }
  for (const auto& [key, value] :
       std::vector<std::pair<std::string, std::string>>{{"DescriptionTitle", "Sample event."},
                                                        {"subject_user_id", "U-9"},
                                                        {"subject_user_name", "HOST1"},
                                                        {"EventID", "4624"},
                                                        {"Channel", channel_},
                                                        {"LevelText", "Information"},
                                                        {"machine_id", "e2e"}}) {
    EXPECT_EQ(text(tenth, key), value) << key;
  }
  // A provider without message texts: the event still comes, without them.
  const LogObject& last = records.back();
  EXPECT_EQ(text(last, "Msg"), "");
  EXPECT_EQ(text(last, "LevelText"), "");
  EXPECT_EQ(text(last, "ProviderName"), "Pelto-Bare");

  // Resumed after the bookmarked tenth: the eleventh comes again, then a
  // new one; nothing before. Then a line of the store that is no event:
  // the stand-in hands the subscription's callback an error, which the
  // agent logs with the system's text for its code, and goes on.
  const std::uint64_t later = writeEvents(1);
  startAgent();
  ASSERT_TRUE(eventually([&] { return shippedIds().size() >= want.size() + 2; })) << log();
  std::ofstream(channelFile(), std::ios::app | std::ios::binary) << "not an event\n";
  const std::uint64_t afterBadLine = writeEvents(1);
  ASSERT_TRUE(eventually([&] { return shippedIds().size() >= want.size() + 3; })) << log();
  stopAgent();
  const std::vector<std::uint64_t> ids = shippedIds();
  EXPECT_EQ(std::vector<std::uint64_t>(ids.begin() + want.size(), ids.end()),
            (std::vector<std::uint64_t>{bare, later, afterBadLine}));
  // ERROR_INVALID_DATA, as the system words it.
  EXPECT_NE(log().find("Watcher: Event log callback got error: " + platform::eventLogErrorText(13)),
            std::string::npos)
      << log();
}

// ---------------------------------------------------------------------------
// Files

class FileEndToEndTest : public ServiceEndToEndTest {
 protected:
  void SetUp() override {
    ServiceEndToEndTest::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(logs_);
    std::string input = R"({"type": "tail", "tag": "t", "filename": "\\.log$", "new_file": true,
                            "read_from_head": true, "encoding": "auto", "dir": )";
    json::appendString(input, logs_.string(), false);
    writeConfiguration(input + "}");
  }

  // Appends lines "<stream> <n>" for n in [from, to) to `file` as an
  // application does: opened, written and closed again, so that nothing of
  // the test's holds the file between appends.
  void append(const std::string& file, const std::string& stream, int from, int to) {
    std::ofstream out(logs_ / file, std::ios::app | std::ios::binary);
    for (int n = from; n < to; ++n) out << stream << " " << n << "\n";
  }

  // Runs a command of the system's shell in the log directory; with
  // `unicode`, what the shell's own commands write goes out in UTF-16.
  testsupport::WindowsRun shell(const std::string& command, bool unicode = false) {
    return testsupport::runWindowsCommand(std::string("cmd ") + (unicode ? "/u " : "") +
                                          "/c \"cd /d " + quote(logs_.string()) + " && " + command +
                                          "\"");
  }

  // The lines of each file that arrived, by number.
  std::map<std::string, std::set<int>> arrived() const {
    std::map<std::string, std::set<int>> lines;
    for (const std::string& message : messages()) {
      std::istringstream words(message);
      std::string file;
      int n = -1;
      if (words >> file >> n) lines[file].insert(n);
    }
    return lines;
  }
  bool allArrived(const std::string& name, int lines) const {
    std::set<int> numbers = arrived()[name];
    return numbers.size() == static_cast<std::size_t>(lines) && *numbers.rbegin() == lines - 1;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> texts;
    for (const LogObject& record : shipped()) texts.push_back(text(record, "message"));
    return texts;
  }

  const fs::path logs_ = root_ / "logs";
};

// The user's rotation with the system's own commands: the agent holds
// app.log open while it is renamed and, later, deleted; both succeed, every
// line arrives, the new app.log is followed, and the agent runs on as the
// one service process it was. New files are picked up by the directory's
// notifier, UTF-16 ones (with a mark, or without as the shell writes them)
// arriving in UTF-8.
TEST_F(FileEndToEndTest, FollowsFilesThatWindowsProgramsRenameDeleteAndCreate) {
  append("app.log", "app", 0, 5);
  const std::u16string marked = u"\uFEFFcaf\u00e9 \u2713\n";
  std::ofstream(logs_ / "marked.log", std::ios::binary)
      .write(reinterpret_cast<const char*>(marked.data()),
             static_cast<std::streamsize>(2 * marked.size()));
  startAgent();
  ASSERT_TRUE(eventually([&] { return allArrived("app", 5); })) << log();

  testsupport::WindowsRun moved = shell("move app.log app.log.1");
  ASSERT_TRUE(moved.ended && moved.exitCode == 0) << moved.out;
  // The application writes on to the file it has, then starts a new one.
  append("app.log.1", "app", 5, 10);
  ASSERT_TRUE(eventually([&] { return allArrived("app", 10); })) << log();
  append("app.log", "app", 10, 15);
  ASSERT_TRUE(eventually([&] { return allArrived("app", 15); })) << log();

  testsupport::WindowsRun deleted = shell("del app.log.1");
  ASSERT_TRUE(deleted.ended && deleted.exitCode == 0) << deleted.out;
  // The agent may still hold it for late lines ("rotate_wait"): the name
  // goes once it lets go, which a deletion makes it do.
  EXPECT_TRUE(eventually([&] { return !fs::exists(logs_ / "app.log.1"); })) << log();
  append("app.log", "app", 15, 20);
  append("other.log", "other", 0, 3);
  testsupport::WindowsRun wide = shell("echo na\xc3\xafve \xe2\x9c\x93> wide.log", true);
  ASSERT_TRUE(wide.ended && wide.exitCode == 0) << wide.out;
  const auto arrivedText = [&](const std::string& text) {
    const std::vector<std::string> all = messages();
    return std::find(all.begin(), all.end(), text) != all.end();
  };
  ASSERT_TRUE(eventually([&] {
    return allArrived("app", 20) && allArrived("other", 3) &&
           arrivedText("na\xc3\xafve \xe2\x9c\x93");
  })) << log()
      << testing::PrintToString(messages());
  stopAgent();

  EXPECT_TRUE(arrivedText("caf\xc3\xa9 \xe2\x9c\x93"));
  EXPECT_EQ(count(log(), "Running under service manager."), 1u) << log();
}

// While the agent is down, a Windows program rotates app.log: it writes
// the file's last lines, renames it with MoveFileEx and starts a new one.
// At the next start the stored position is found again under the new name:
// the rest of the renamed file comes first, then the new file from its
// head, and nothing twice.
TEST_F(FileEndToEndTest, ARotationWhileStoppedIsFoundAgainUnderItsNewName) {
  append("app.log", "app", 0, 5);
  startAgent();
  ASSERT_TRUE(eventually([&] { return allArrived("app", 5); })) << log();
  stopAgent();
  const std::size_t before = messages().size();

  append("app.log", "app", 5, 10);
  ASSERT_TRUE(MoveFileExW((logs_ / "app.log").c_str(), (logs_ / "app.log.1").c_str(), 0))
      << GetLastError();
  append("app.log", "app", 10, 15);
  startAgent();
  ASSERT_TRUE(eventually([&] { return allArrived("app", 15); })) << log();
  stopAgent();

  const std::vector<std::string> all = messages();
  const std::vector<std::string> afterRestart(all.begin() + static_cast<std::ptrdiff_t>(before),
                                              all.end());
  std::vector<std::string> want;
  for (int n = 5; n < 15; ++n) want.push_back("app " + std::to_string(n));
  EXPECT_EQ(afterRestart, want) << log();
}

}  // namespace
}  // namespace pelto

#endif  // _WIN32
