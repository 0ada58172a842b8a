// The broker under Wine: real pipes and a real sender in another process (packet_sender.exe), which
// sends through the input method's LearningChannel or as a raw client and takes the foreground on
// command. The tests wait on the broker's hooks, never on fixed sleeps.
#include "app/broker.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <sddl.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ime/learning_channel.h"
#include "tests/support/packet_sender/sender_process.h"
#include "tests/support/test_pipe_server.h"

namespace wendrake::app {
namespace {

using detail::BrokerSeams;
using detail::ConnectionOutcome;
using tests::Hex;
using tests::SenderProcess;
using Clock = std::chrono::steady_clock;

constexpr char kStream[] = "00112233445566778899aabbccddeeff";
constexpr char kOtherStream[] = "ffeeddccbbaa99887766554433221100";
constexpr auto kPatience = std::chrono::seconds(20);
std::string const kHello = "\xE4\xBD\xA0\xE5\xA5\xBD";  // 你好

double MillisecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

char const* Name(ConnectionOutcome outcome) {
  switch (outcome) {
    case ConnectionOutcome::Accepted: return "Accepted";
    case ConnectionOutcome::ConnectFailed: return "ConnectFailed";
    case ConnectionOutcome::UnknownSender: return "UnknownSender";
    case ConnectionOutcome::OtherUser: return "OtherUser";
    case ConnectionOutcome::NotForeground: return "NotForeground";
    case ConnectionOutcome::Empty: return "Empty";
    case ConnectionOutcome::TooLarge: return "TooLarge";
    case ConnectionOutcome::TimedOut: return "TimedOut";
    case ConnectionOutcome::ReadFailed: return "ReadFailed";
    case ConnectionOutcome::Stopped: return "Stopped";
    case ConnectionOutcome::Malformed: return "Malformed";
    case ConnectionOutcome::LostForeground: return "LostForeground";
    case ConnectionOutcome::Stale: return "Stale";
  }
  return "?";
}

// What the broker reported, in order, with the time of each report.
class Probe {
 public:
  struct Ended {
    ConnectionOutcome outcome;
    Clock::time_point at;
  };

  BrokerSeams seams(std::wstring const& pipeName, std::wstring const& mutexName) {
    BrokerSeams result;
    result.pipeName = pipeName;
    result.mutexName = mutexName;
    result.onReading = [this] {
      std::function<void()> hook;
      {
        std::lock_guard lock(mutex);
        readings.push_back(Clock::now());
        hook = std::exchange(onNextReading, nullptr);
      }
      changed.notify_all();
      if (hook) hook();
    };
    result.onConnectionEnd = [this](ConnectionOutcome outcome) {
      {
        std::lock_guard lock(mutex);
        ended.push_back({outcome, Clock::now()});
      }
      changed.notify_all();
    };
    return result;
  }

  std::function<void(BrokerInput)> callback() {
    return [this](BrokerInput input) {
      bool fail = false;
      {
        std::lock_guard lock(mutex);
        inputs.push_back(std::move(input));
        fail = std::exchange(throwOnce, false);
      }
      changed.notify_all();
      if (fail) throw std::runtime_error("the owner failed");
    };
  }

  // The next connection's end; nullopt when none came.
  std::optional<Ended> nextEnd() {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, kPatience, [&] { return ended.size() > endsTaken; })) return std::nullopt;
    return ended[endsTaken++];
  }
  std::optional<BrokerInput> nextInput() {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, kPatience, [&] { return inputs.size() > inputsTaken; })) return std::nullopt;
    return inputs[inputsTaken++];
  }
  size_t inputCount() {
    std::lock_guard lock(mutex);
    return inputs.size();
  }
  std::optional<Clock::time_point> lastReading() {
    std::lock_guard lock(mutex);
    if (readings.empty()) return std::nullopt;
    return readings.back();
  }
  // Runs once, on the pipe thread, when the next read starts.
  void atNextReading(std::function<void()> hook) {
    std::lock_guard lock(mutex);
    onNextReading = std::move(hook);
  }
  void throwFromNextCallback() {
    std::lock_guard lock(mutex);
    throwOnce = true;
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Ended> ended;
  size_t endsTaken = 0;
  std::vector<BrokerInput> inputs;
  size_t inputsTaken = 0;
  std::vector<Clock::time_point> readings;
  std::function<void()> onNextReading;
  bool throwOnce = false;
};

using tests::TakeForeground;
using tests::TestWindow;

DWORD ForegroundProcess() {
  DWORD process = 0;
  if (HWND const window = GetForegroundWindow()) GetWindowThreadProcessId(window, &process);
  return process;
}

std::wstring UniqueMutexName() {
  static unsigned counter = 0;
  return L"Global\\WendrakeBrokerTest-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter);
}

class BrokerTest : public ::testing::Test {
 public:  // the table rows of a test act on the fixture
  static void SetUpTestSuite() { sender = new SenderProcess(tests::UniquePipeName(L"broker")); }
  static void TearDownTestSuite() {
    delete sender;
    sender = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(TestWindow(), nullptr);
    pipeName = tests::UniquePipeName(L"broker");
    mutexName = UniqueMutexName();
    ASSERT_EQ(sender->command("pipe " + std::string(pipeName.begin(), pipeName.end())), "pipe");
    ASSERT_EQ(sender->command("foreground"), "foreground 1");
  }

  void start(BrokerSeams seams) {
    std::wstring error;
    ASSERT_TRUE(broker.Start(probe.callback(), error, std::move(seams))) << std::string(error.begin(), error.end());
  }
  void start() { start(probe.seams(pipeName, mutexName)); }

  // Waits until the one instance listens again, so that the channel's single 30 ms busy wait is
  // never what decides a test.
  void waitListening() { ASSERT_TRUE(WaitNamedPipeW(pipeName.c_str(), 20000)) << GetLastError(); }

  // Sends through the sender's LearningChannel.
  void send(std::string const& packet) {
    ASSERT_FALSE(packet.empty());
    waitListening();
    ASSERT_EQ(sender->command("send " + Hex(packet)).rfind("handled ", 0), 0u);
  }
  void sendRaw(std::string const& bytes) {
    waitListening();
    std::string const answer = sender->command("raw " + Hex(bytes));
    ASSERT_EQ(answer.rfind("raw ", 0), 0u) << answer;
  }

  std::string sentence(std::string const& text) {
    return ime::Packet("sentence", kStream, ++generation, text, 100, -200);
  }

  void expectEnd(ConnectionOutcome expected) {
    auto const end = probe.nextEnd();
    ASSERT_TRUE(end.has_value()) << "no connection ended";
    EXPECT_EQ(end->outcome, expected) << Name(end->outcome) << " instead of " << Name(expected);
  }

  // A sentence through the channel must be accepted and reach the callback as sent.
  void expectServing(std::string const& text) {
    send(sentence(text));
    expectEnd(ConnectionOutcome::Accepted);
    auto const input = probe.nextInput();
    ASSERT_TRUE(input.has_value());
    EXPECT_EQ(input->text, text);
    EXPECT_EQ(input->generation, generation);
  }

  static SenderProcess* sender;
  std::wstring pipeName;
  std::wstring mutexName;
  uint64_t generation = 0;
  Probe probe;
  Broker broker;  // last: stopped before the probe goes
};

SenderProcess* BrokerTest::sender = nullptr;

TEST_F(BrokerTest, TheForegroundIsSharedBetweenTheProcesses) {
  EXPECT_EQ(ForegroundProcess(), sender->processId());
  EXPECT_TRUE(SourceIsForeground(Source{sender->processId(), sender->creationTime()}));
  EXPECT_FALSE(SourceIsForeground(Source{sender->processId(), sender->creationTime() + 1}));
  EXPECT_FALSE(SourceIsForeground(Source{}));

  ASSERT_TRUE(TakeForeground());
  EXPECT_EQ(ForegroundProcess(), GetCurrentProcessId());
  EXPECT_FALSE(SourceIsForeground(Source{sender->processId(), sender->creationTime()}));
  EXPECT_EQ(sender->command("foreground"), "foreground 1");
  EXPECT_EQ(ForegroundProcess(), sender->processId());
}

// An application may show a text field of another process in a child of its own window (one built
// on WebView2 hosts the browser's window so). Typing there comes from the child's process, which owns
// no window in front: it is the source while its child has the focus, and nobody else is.
TEST_F(BrokerTest, TheProcessOfTheFocusedChildOfTheForegroundWindowIsInFront) {
  SenderProcess field(pipeName);     // owns the child window with the focus
  SenderProcess outsider(pipeName);  // owns nothing in the foreground window
  std::string const window = sender->command("window");
  ASSERT_EQ(window.rfind("window ", 0), 0u) << window;
  Source const fieldSource{field.processId(), field.creationTime()};
  // The two new processes' windows were just shown, and Wine may still act on a stale X focus-out of
  // that first showing after the host took the foreground: it gives the foreground to the desktop
  // window (seen on a loaded 2-core machine). So the host takes it, with the child focused, until
  // both still hold a moment later.
  bool settled = false;
  for (int attempt = 0; attempt < 20 && !settled; ++attempt) {
    ASSERT_TRUE(sender->takeForeground());
    std::string const child = field.command("child " + window.substr(7));
    ASSERT_TRUE(child.starts_with("child ") && child.ends_with(" 1")) << child;
    Sleep(100);
    settled = ForegroundProcess() == sender->processId() && SourceIsForeground(fieldSource);
  }
  ASSERT_TRUE(settled) << "the host's window with the field's child focused did not stay in front";

  EXPECT_FALSE(SourceIsForeground(Source{field.processId(), field.creationTime() + 1}));
  EXPECT_FALSE(SourceIsForeground(Source{outsider.processId(), outsider.creationTime()}));
  EXPECT_TRUE(SourceIsForeground(Source{sender->processId(), sender->creationTime()}));

  start();
  struct Row {
    char const* name;
    SenderProcess& from;
    ConnectionOutcome outcome;
  };
  Row const rows[] = {
      {"the child's process", field, ConnectionOutcome::Accepted},
      {"a third process", outsider, ConnectionOutcome::NotForeground},
  };
  for (auto const& row : rows) {
    SCOPED_TRACE(row.name);
    waitListening();
    ASSERT_EQ(row.from.command("send " + Hex(sentence(kHello))).rfind("handled ", 0), 0u);
    expectEnd(row.outcome);
  }
  auto const input = probe.nextInput();
  ASSERT_TRUE(input.has_value());
  EXPECT_EQ(input->source, fieldSource);

  // The focus back in the host's own window: the child's process is no longer where the user types.
  ASSERT_EQ(sender->command("focus"), "focus 1");
  EXPECT_FALSE(SourceIsForeground(fieldSource));
  EXPECT_TRUE(SourceIsForeground(Source{sender->processId(), sender->creationTime()}));
}

TEST_F(BrokerTest, HandsOverASentenceWithItsSender) {
  start();
  send(ime::Packet("sentence", kStream, 41, kHello, -1920, 1080));
  expectEnd(ConnectionOutcome::Accepted);
  auto const input = probe.nextInput();
  ASSERT_TRUE(input.has_value());
  EXPECT_EQ(input->type, InputType::Sentence);
  EXPECT_EQ(input->generation, 41u);
  EXPECT_EQ(input->stream, kStream);
  EXPECT_EQ(input->text, kHello);
  EXPECT_EQ(input->x, -1920);
  EXPECT_EQ(input->y, 1080);
  EXPECT_EQ(input->source, (Source{sender->processId(), sender->creationTime()}));
}

// Messages beyond one 4096-byte piece are read piece by piece up to the 32768-byte limit.
TEST_F(BrokerTest, ReadsLongMessagesInPieces) {
  start();
  std::string const escaped(4096, '\x01');  // six bytes on the wire each
  std::string const packet = sentence(escaped);
  ASSERT_GT(packet.size(), 24u * 1024);
  send(packet);
  expectEnd(ConnectionOutcome::Accepted);
  auto const input = probe.nextInput();
  ASSERT_TRUE(input.has_value());
  EXPECT_EQ(input->text, escaped);

  std::string const padded = sentence("padded");
  sendRaw(padded + std::string(32768 - padded.size(), ' '));
  expectEnd(ConnectionOutcome::Accepted);
  ASSERT_TRUE(probe.nextInput().has_value());

  std::string over = sentence("over");
  over += std::string(32769 - over.size(), ' ');
  sendRaw(over);
  expectEnd(ConnectionOutcome::TooLarge);
  expectServing("after the limit");
}

TEST_F(BrokerTest, RefusesBadInputAndGoesOnServing) {
  start();
  expectServing("first");
  std::string const valid = sentence("valid");
  struct Row {
    char const* name;
    std::function<void(BrokerTest&)> act;
    ConnectionOutcome outcome;
  } const rows[] = {
      {"empty message", [](BrokerTest& t) { t.sendRaw(""); }, ConnectionOutcome::Empty},
      {"not JSON", [](BrokerTest& t) { t.sendRaw("hello"); }, ConnectionOutcome::Malformed},
      {"NUL byte", [&](BrokerTest& t) { t.sendRaw(valid + std::string(1, '\0')); }, ConnectionOutcome::Malformed},
      {"invalid UTF-8",
       [](BrokerTest& t) {
         std::string packet = t.sentence("ab");
         packet.replace(packet.find("ab"), 2, "\xC0\x80");
         t.sendRaw(packet);
       },
       ConnectionOutcome::Malformed},
      {"version 3",
       [](BrokerTest& t) {
         std::string packet = t.sentence("v3");
         packet.replace(packet.find("\"v\":2"), 5, "\"v\":3");
         t.sendRaw(packet);
       },
       ConnectionOutcome::Malformed},
      {"duplicate key",
       [](BrokerTest& t) {
         std::string packet = t.sentence("dup");
         packet.insert(packet.size() - 1, ",\"x\":1");
         t.sendRaw(packet);
       },
       ConnectionOutcome::Malformed},
      {"equal generation",
       [](BrokerTest& t) { t.send(ime::Packet("sentence", kStream, t.generation, "again", 0, 0)); },
       ConnectionOutcome::Stale},
      {"lower generation",
       [](BrokerTest& t) { t.send(ime::Packet("preedit", kStream, t.generation - 1, "older", 0, 0)); },
       ConnectionOutcome::Stale},
      {"reset of a stream that is not current",
       [](BrokerTest& t) { t.send(ime::Packet("reset", kOtherStream, ++t.generation, "", 0, 0)); },
       ConnectionOutcome::Stale},
      {"32769 bytes",
       [](BrokerTest& t) {
         std::string const packet = t.sentence("long");
         t.sendRaw(packet + std::string(32769 - packet.size(), '\t'));
       },
       ConnectionOutcome::TooLarge},
      {"sender not in the foreground",
       [](BrokerTest& t) {
         ASSERT_TRUE(TakeForeground());
         t.send(t.sentence("in the background"));
       },
       ConnectionOutcome::NotForeground},
      {"foreground lost during the read",
       [](BrokerTest& t) {
         t.probe.atNextReading([] { TakeForeground(); });
         t.send(t.sentence("lost"));
       },
       ConnectionOutcome::LostForeground},
  };
  int number = 0;
  for (Row const& row : rows) {
    SCOPED_TRACE(row.name);
    row.act(*this);
    expectEnd(row.outcome);
    ASSERT_EQ(sender->command("foreground"), "foreground 1");
    expectServing("after row " + std::to_string(++number));
    ASSERT_FALSE(HasFailure()) << "stopped after " << row.name;
  }
  EXPECT_EQ(probe.inputCount(), static_cast<size_t>(number) + 1);
}

TEST_F(BrokerTest, RefusesAClientOfAnotherUser) {
  BrokerSeams seams = probe.seams(pipeName, mutexName);
  seams.clientSid = L"S-1-5-21-1-2-3-1001";
  start(std::move(seams));
  send(sentence("from another user"));
  expectEnd(ConnectionOutcome::OtherUser);
  EXPECT_EQ(probe.inputCount(), 0u);
}

TEST_F(BrokerTest, DropsAClientThatWritesNothingAfterThreeSeconds) {
  start();
  waitListening();
  ASSERT_EQ(sender->command("hold "), "hold 0");
  auto const end = probe.nextEnd();
  ASSERT_TRUE(end.has_value());
  ASSERT_EQ(end->outcome, ConnectionOutcome::TimedOut) << Name(end->outcome);
  auto const reading = probe.lastReading();
  ASSERT_TRUE(reading.has_value());
  double const waited = MillisecondsBetween(*reading, end->at);
  EXPECT_GE(waited, 2900);
  EXPECT_LE(waited, 4500);
  EXPECT_EQ(sender->command("release").rfind("release ", 0), 0u);
  // Under load Wine sometimes gives the foreground to the desktop during the long wait; the next
  // sentence needs its sender in front to be accepted.
  ASSERT_EQ(sender->command("foreground"), "foreground 1");
  expectServing("after the silent client");
}

// At logon the input method may write before the companion's first connect: that packet counts.
TEST_F(BrokerTest, AcceptsAPacketWrittenBeforeTheFirstConnect) {
  common::EventHandle written(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  BrokerSeams seams = probe.seams(pipeName, mutexName);
  // Owned by the hook: the pipe thread calls it again after the test's last look.
  seams.beforeConnect = [first = true, event = written.get()]() mutable -> DWORD {
    if (std::exchange(first, false)) WaitForSingleObject(event, 20000);
    return ERROR_SUCCESS;
  };
  start(std::move(seams));
  send(sentence("typed while starting"));  // the channel wrote and closed
  SetEvent(written.get());
  expectEnd(ConnectionOutcome::Accepted);
  auto const input = probe.nextInput();
  ASSERT_TRUE(input.has_value());
  EXPECT_EQ(input->text, "typed while starting");
  EXPECT_EQ(input->source.processId, sender->processId());
}


// One failed connect pauses the service for a second instead of ending it.
TEST_F(BrokerTest, TriesAgainAfterAFailedConnect) {
  BrokerSeams seams = probe.seams(pipeName, mutexName);
  seams.beforeConnect = [attempts = 0]() mutable -> DWORD {
    return ++attempts == 1 ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
  };
  start(std::move(seams));
  auto const failed = probe.nextEnd();
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->outcome, ConnectionOutcome::ConnectFailed) << Name(failed->outcome);
  send(sentence("after the pause"));
  auto const accepted = probe.nextEnd();
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->outcome, ConnectionOutcome::Accepted) << Name(accepted->outcome);
  double const paused = MillisecondsBetween(failed->at, accepted->at);
  EXPECT_GE(paused, 950);
  EXPECT_LE(paused, 4500);
  ASSERT_TRUE(probe.nextInput().has_value());
}

TEST_F(BrokerTest, StopEndsThePauseAtOnce) {
  BrokerSeams seams = probe.seams(pipeName, mutexName);
  seams.beforeConnect = []() -> DWORD { return ERROR_ACCESS_DENIED; };
  start(std::move(seams));
  expectEnd(ConnectionOutcome::ConnectFailed);
  Clock::time_point const before = Clock::now();
  broker.Stop();
  EXPECT_LT(MillisecondsBetween(before, Clock::now()), 100);
}

TEST_F(BrokerTest, StopWhileWaitingForAClientClosesThePipe) {
  start();
  waitListening();
  Clock::time_point const before = Clock::now();
  broker.Stop();
  EXPECT_LT(MillisecondsBetween(before, Clock::now()), 100);
  common::FileHandle client(
      CreateFileW(pipeName.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_FALSE(client);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  broker.Stop();  // a second time does nothing
}

TEST_F(BrokerTest, ServesTheNextClientAfterTheCallbackThrew) {
  start();
  probe.throwFromNextCallback();
  expectServing("the owner fails on this one");
  expectServing("and takes this one");
}

TEST_F(BrokerTest, ASecondBrokerOnTheSameMutexDoesNotStart) {
  start();
  Probe other;
  Broker second;
  std::wstring error;
  EXPECT_FALSE(second.Start(other.callback(), error, other.seams(tests::UniquePipeName(L"second"), mutexName)));
  EXPECT_EQ(error, L"言屿学习伴随程序已经运行。");
  expectServing("the first one still serves");
}

TEST_F(BrokerTest, APipeServedByAnotherProgramStopsTheStart) {
  tests::TestPipeServer taken(pipeName);
  ASSERT_TRUE(taken.serving());
  std::wstring error;
  EXPECT_FALSE(broker.Start(probe.callback(), error, probe.seams(pipeName, mutexName)));
  EXPECT_EQ(error, L"无法创建当前用户学习管道，或程序已运行。");
  // The failed start gave its mutex back.
  std::wstring again;
  EXPECT_TRUE(broker.Start(probe.callback(), again, probe.seams(tests::UniquePipeName(L"free"), mutexName)));
}

TEST_F(BrokerTest, ServesThePerUserPipeWithoutReplacements) {
  std::wstring const sid = CurrentUserSid();
  EXPECT_EQ(sid, tests::CurrentUserSidString());
  ASSERT_FALSE(sid.empty());
  std::wstring error;
  ASSERT_TRUE(broker.Start(probe.callback(), error)) << std::string(error.begin(), error.end());

  Probe other;
  Broker second;
  EXPECT_FALSE(second.Start(other.callback(), error));
  EXPECT_EQ(error, L"言屿学习伴随程序已经运行。");

  ASSERT_EQ(sender->command("pipe -"), "pipe");
  std::wstring const perUser = L"\\\\.\\pipe\\WendrakeLearning-" + sid;
  ASSERT_TRUE(WaitNamedPipeW(perUser.c_str(), 20000)) << GetLastError();
  ASSERT_EQ(sender->command("send " + Hex(sentence(kHello))).rfind("handled ", 0), 0u);
  auto const input = probe.nextInput();
  ASSERT_TRUE(input.has_value());
  EXPECT_EQ(input->text, kHello);

  broker.Stop();
  std::wstring const perUserMutex = L"Global\\WendrakeLearning-" + sid + L"-Broker";
  common::MutexHandle left(OpenMutexW(SYNCHRONIZE, FALSE, perUserMutex.c_str()));
  EXPECT_FALSE(left) << "the mutex outlived Stop";
}

TEST(SecurityAttributes, GrantTheUserAndSystemOnly) {
  std::wstring const sid = tests::CurrentUserSidString();
  SECURITY_ATTRIBUTES attributes{};
  void* raw = nullptr;
  ASSERT_TRUE(CurrentUserSecurityAttributes(attributes, raw, sid));
  common::LocalPointer<PSECURITY_DESCRIPTOR> descriptor(raw);
  EXPECT_EQ(attributes.nLength, sizeof attributes);
  EXPECT_EQ(attributes.lpSecurityDescriptor, raw);
  EXPECT_FALSE(attributes.bInheritHandle);

  common::LocalPointer<wchar_t*> sddl;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(raw, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                   sddl.put(), nullptr));
  EXPECT_EQ(std::wstring(sddl.get()), L"D:P(A;;GA;;;" + sid + L")(A;;GA;;;SY)");

  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(raw, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(raw, &present, &dacl, &defaulted));
  ASSERT_TRUE(present);
  ASSERT_NE(dacl, nullptr);
  ASSERT_EQ(dacl->AceCount, 2);
  std::vector<unsigned char> const user = tests::SidBytes(sid.c_str());
  BYTE system[SECURITY_MAX_SID_SIZE];
  DWORD systemSize = sizeof system;
  ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &systemSize));
  PSID const expected[] = {const_cast<unsigned char*>(user.data()), system};
  for (DWORD i = 0; i < 2; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    auto const* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(allowed->Header.AceFlags, 0);
    EXPECT_EQ(allowed->Mask, static_cast<DWORD>(GENERIC_ALL));
    EXPECT_TRUE(EqualSid(reinterpret_cast<PSID>(const_cast<DWORD*>(&allowed->SidStart)), expected[i])) << i;
  }

  void* none = nullptr;
  EXPECT_FALSE(CurrentUserSecurityAttributes(attributes, none, L""));
  EXPECT_EQ(none, nullptr);
}

}  // namespace
}  // namespace wendrake::app
