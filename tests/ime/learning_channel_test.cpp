#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>  // DllCanUnloadNow, defined by the library's exports.cpp built into this test

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/handles.h"
#include "common/token.h"
#include "ime/learning_channel.h"
#include "tests/support/test_pipe_server.h"

namespace wendrake::ime {
namespace {

using tests::TestPipeServer;
using Clock = std::chrono::steady_clock;
using Strings = std::vector<std::string>;

constexpr char kStream[] = "00112233445566778899aabbccddeeff";
constexpr DWORD kPatience = 5000;

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string Sentence(std::string const& text, uint64_t generation = 1) {
  return Packet("sentence", kStream, generation, text, 10, 20);
}

// Counts the packets the worker has taken and can hold it before its first wait.
class WorkerProbe {
 public:
  detail::ChannelSeams seams(std::wstring pipeName, bool gated = false) {
    detail::ChannelSeams result;
    result.pipeName = std::move(pipeName);
    if (gated) result.onStart = [this] { waitOpen(); };
    result.onHandled = [this] {
      {
        std::lock_guard lock(mutex);
        ++handled;
      }
      changed.notify_all();
    };
    return result;
  }
  void open() {
    {
      std::lock_guard lock(mutex);
      gateOpen = true;
    }
    changed.notify_all();
  }
  bool waitHandled(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(kPatience), [&] { return handled >= count; });
  }
  int handledCount() {
    std::lock_guard lock(mutex);
    return handled;
  }

 private:
  void waitOpen() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return gateOpen; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool gateOpen = false;
  int handled = 0;
};

TEST(LearningChannel, DeliversEachPacketAsOneMessageWithItsExactBytes) {
  std::string const packets[] = {
      Sentence("\xE4\xBD\xA0\xE5\xA5\xBD \"quoted\"\t"),
      Sentence(std::string(4096, '\x01')),  // about 24 KiB on the wire: several 4096-byte reads
  };
  for (auto const& packet : packets) {
    ASSERT_FALSE(packet.empty());
    auto const name = tests::UniquePipeName(L"exact");
    TestPipeServer server(name);
    ASSERT_TRUE(server.serving());
    WorkerProbe probe;
    LearningChannel channel(probe.seams(name));
    channel.send(packet);
    ASSERT_TRUE(server.waitEnded(1, kPatience));
    EXPECT_EQ(server.messages(), Strings{packet});
  }
}

TEST(LearningChannel, SendsOnlyTheNewestOfPacketsQueuedBeforeTheWorkerWakes) {
  auto const name = tests::UniquePipeName(L"newest");
  TestPipeServer server(name);
  WorkerProbe probe;
  {
    LearningChannel channel(probe.seams(name, true));
    channel.send(Sentence("first", 1));
    channel.send(Sentence("second", 2));
    probe.open();
    ASSERT_TRUE(server.waitEnded(1, kPatience));
  }  // joined: nothing more can arrive
  EXPECT_EQ(server.messages(), Strings{Sentence("second", 2)});
  EXPECT_EQ(probe.handledCount(), 1);
}

TEST(LearningChannel, DropsRefusedAndOversizedPacketsWithoutWakingTheWorker) {
  auto const name = tests::UniquePipeName(L"refused");
  TestPipeServer server(name);
  WorkerProbe probe;
  {
    LearningChannel channel(probe.seams(name));
    channel.send(Packet("reset", kStream, 1, "not empty", 0, 0));  // refused: empty
    channel.send(std::string(32769, 'x'));
    channel.send(Sentence("kept", 3));
    ASSERT_TRUE(server.waitEnded(1, kPatience));
  }
  EXPECT_EQ(server.messages(), Strings{Sentence("kept", 3)});
  EXPECT_EQ(probe.handledCount(), 1);
}

TEST(LearningChannel, WithoutServerDropsThePacketAndTriesAgainForTheNext) {
  auto const name = tests::UniquePipeName(L"absent");
  WorkerProbe probe;
  LearningChannel channel(probe.seams(name));
  channel.send(Sentence("lost", 1));
  ASSERT_TRUE(probe.waitHandled(1));

  TestPipeServer server(name);
  ASSERT_TRUE(server.serving());
  channel.send(Sentence("later", 2));
  ASSERT_TRUE(server.waitEnded(1, kPatience));
  EXPECT_EQ(server.messages(), Strings{Sentence("later", 2)});
}

TEST(LearningChannel, DropsThePacketWhenTheOnlyInstanceStaysBusy) {
  auto const name = tests::UniquePipeName(L"busy");
  TestPipeServer server(name);
  WorkerProbe probe;
  LearningChannel channel(probe.seams(name));

  HANDLE other = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(server.waitConnected(1, kPatience));
  auto const start = Clock::now();
  channel.send(Sentence("busy", 1));
  ASSERT_TRUE(probe.waitHandled(1));
  double const waited = MillisecondsSince(start);
  CloseHandle(other);
  ASSERT_TRUE(server.waitEnded(1, kPatience));
  EXPECT_GE(waited, 20.0);  // it did wait for the instance once
  EXPECT_LT(waited, 1000.0);

  channel.send(Sentence("free", 2));  // the busy one is not retried
  ASSERT_TRUE(server.waitEnded(2, kPatience));
  EXPECT_EQ(server.messages(), Strings{Sentence("free", 2)});
}

TEST(LearningChannel, ServerOfAnotherUserReceivesNothing) {
  auto const name = tests::UniquePipeName(L"stranger");
  TestPipeServer server(name);
  WorkerProbe probe;
  auto seams = probe.seams(name);
  // Every Wine process runs as the same user, so our own SID is the one replaced.
  seams.ownSid = tests::SidBytes(L"S-1-5-21-1111-2222-3333-1001");
  ASSERT_FALSE(seams.ownSid.empty());
  LearningChannel channel(std::move(seams));
  channel.send(Sentence("private", 1));
  ASSERT_TRUE(probe.waitHandled(1));
  ASSERT_TRUE(server.waitEnded(1, kPatience));  // it connected, checked and left
  EXPECT_EQ(server.messages(), Strings{});
}

// A sandboxed process of the same user may create the pipe first: only a server whose token is at
// least at our own integrity level and is no AppContainer receives anything. Under Wine every
// process has the same token, so the server's side is replaced through the seams; real low and
// AppContainer tokens are not available here.
TEST(LearningChannel, ServerBelowOurIntegrityOrInAnAppContainerReceivesNothing) {
  common::KernelHandle token;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put()));
  std::optional<DWORD> const own = common::token_integrity_level(token.get());
  ASSERT_TRUE(own.has_value());
  ASSERT_GT(*own, DWORD{SECURITY_MANDATORY_LOW_RID});
  struct Case {
    char const* name;
    std::optional<uint32_t> integrity;
    std::optional<bool> appContainer;
    bool delivered;
  } const cases[] = {
      {"as the token says", std::nullopt, std::nullopt, true},
      {"same level", *own, false, true},
      {"system level", SECURITY_MANDATORY_SYSTEM_RID, false, true},
      {"one step below", *own - 1, false, false},
      {"low", SECURITY_MANDATORY_LOW_RID, false, false},
      {"untrusted", SECURITY_MANDATORY_UNTRUSTED_RID, false, false},
      {"AppContainer", *own, true, false},
      {"AppContainer at system level", SECURITY_MANDATORY_SYSTEM_RID, true, false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    auto const name = tests::UniquePipeName(L"integrity");
    TestPipeServer server(name);
    WorkerProbe probe;
    auto seams = probe.seams(name);
    seams.serverIntegrity = c.integrity;
    seams.serverAppContainer = c.appContainer;
    LearningChannel channel(std::move(seams));
    channel.send(Sentence("private", 1));
    ASSERT_TRUE(probe.waitHandled(1));
    ASSERT_TRUE(server.waitEnded(1, kPatience));
    EXPECT_EQ(server.messages(), c.delivered ? Strings{Sentence("private", 1)} : Strings{});
  }
}

TEST(LearningChannel, UsesThePerUserPipeOfTheCompanion) {
  auto const name = L"\\\\.\\pipe\\WendrakeLearning-" + tests::CurrentUserSidString();
  TestPipeServer server(name);
  ASSERT_TRUE(server.serving());
  LearningChannel channel;
  channel.send(Sentence("for the companion", 1));
  ASSERT_TRUE(server.waitEnded(1, kPatience));
  EXPECT_EQ(server.messages(), Strings{Sentence("for the companion", 1)});
}

// A server that never reads from a pipe without input buffer holds the write pending:
// the worker gives up after its limit, so neither `send` nor the destructor is held.
TEST(LearningChannel, NeverReadingServerHoldsNeitherSendNorTheDestructor) {
  auto const name = tests::UniquePipeName(L"silent");
  TestPipeServer server(name, {0, false});
  ASSERT_TRUE(server.serving());
  WorkerProbe probe;
  auto channel = std::make_unique<LearningChannel>(probe.seams(name));
  channel->send(Sentence(std::string(4096, 'a'), 1));
  ASSERT_TRUE(server.waitConnected(1, kPatience));

  std::string const later = Sentence("while stuck", 2);
  double slowestSend = 0;
  for (int i = 0; i < 200; ++i) {
    std::string copy = later;
    auto const start = Clock::now();
    channel->send(std::move(copy));
    slowestSend = std::max(slowestSend, MillisecondsSince(start));
  }
  EXPECT_LT(slowestSend, 50.0);
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);

  auto const start = Clock::now();
  channel.reset();
  double const destroy = MillisecondsSince(start);
  EXPECT_GE(destroy, 50.0);  // the write was pending and waited for
  // 120 ms of write plus the cancellation; the margin is for a loaded machine running tests in parallel
  // (625 ms seen there). Without the bounded write the destructor would never return.
  EXPECT_LT(destroy, 2000.0);
  EXPECT_EQ(probe.handledCount(), 1);  // what was queued meanwhile is dropped at stop
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST(LearningChannel, KeepsTheLibraryLoadedWhileItsWorkerLives) {
  ASSERT_EQ(DllCanUnloadNow(), S_OK);
  {
    LearningChannel first;
    WorkerProbe probe;
    LearningChannel second(probe.seams(tests::UniquePipeName(L"workers"), true));
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    probe.open();
  }
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST(LearningChannel, DestroyingDropsTheWaitingPacket) {
  auto const name = tests::UniquePipeName(L"stopping");
  TestPipeServer server(name);
  WorkerProbe probe;
  auto channel = std::make_unique<LearningChannel>(probe.seams(name, true));
  channel->send(Sentence("never", 1));
  std::thread destroyer([&] { channel.reset(); });
  // The worker is held before its first wait until the destructor has set the stop flag.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  probe.open();
  destroyer.join();
  EXPECT_EQ(probe.handledCount(), 0);
  EXPECT_FALSE(server.waitConnected(1, 200));
  EXPECT_EQ(server.messages(), Strings{});
}

}  // namespace
}  // namespace wendrake::ime
