/*
 * Starts a helper program with its stdin and stdout on anonymous pipes and talks to it line by
 * line. command writes one line, a reader thread queues every line the helper prints, and nextLine
 * waits for the oldest of them. The constructor takes the first line as the greeting. The
 * destructor asks the helper to quit and joins the reader once the helper's stdout has ended.
 * SenderProcess adds foreground checks for packet_sender.exe, and TestWindow gives the test a
 * window of its own to take the foreground back.
 */
#include "tests/support/packet_sender/sender_process.h"

#include <chrono>
#include <stdexcept>

#include "common/text.h"

#include "tests/support/line_protocol.h"
#include "tests/support/test_support.h"

namespace wendrake::tests {

namespace {

LRESULT CALLBACK PlainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

HWND TestWindow() {
  // Created once, on the first call, and owned by the thread that made that call.
  static HWND window = [] {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = PlainWindowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"WendrakeAppTestWindow";
    RegisterClassW(&windowClass);
    return CreateWindowExW(0, windowClass.lpszClassName, L"app test", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 300, 40, 200,
                           120, nullptr, nullptr, windowClass.hInstance, nullptr);
  }();
  return window;
}

bool TakeForeground() {
  // 40 tries 50 ms apart, about 2 s in all.
  for (int attempt = 0; attempt < 40; ++attempt) {
    SetForegroundWindow(TestWindow());
    if (GetForegroundWindow() == TestWindow()) return true;
    Sleep(50);
  }
  return false;
}

SenderProcess::SenderProcess(std::wstring const& pipeName)
    : CommandProcess(testing::ProgramDirectory() + L"\\packet_sender.exe", pipeName) {}

bool SenderProcess::takeForeground() {
  for (int attempt = 0; attempt < 40; ++attempt) {
    if (command("foreground") == "foreground 1") return true;
    Sleep(50);
  }
  return false;
}

bool SenderProcess::ownsForeground() const {
  DWORD owner = 0;
  GetWindowThreadProcessId(GetForegroundWindow(), &owner);
  // Compares process ids, so any window of the helper's process counts.
  return owner == processId();
}

CommandProcess::CommandProcess(std::wstring const& program, std::wstring const& arguments) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  common::FileHandle childInput;
  common::FileHandle childOutput;
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!CreatePipe(&read, &write, &inherit, 0)) throw std::runtime_error("no pipe for the helper's stdin");
  childInput.reset(read);
  input_.reset(write);
  if (!CreatePipe(&read, &write, &inherit, 0)) throw std::runtime_error("no pipe for the helper's stdout");
  output_.reset(read);
  childOutput.reset(write);
  // The parent's ends must not be inherited: a helper holding its own stdin's write end would
  // never see its input end, and the reader would never see stdout end.
  SetHandleInformation(input_.get(), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(output_.get(), HANDLE_FLAG_INHERIT, 0);

  testing::StartOptions options;
  options.input = childInput.get();
  options.output = childOutput.get();
  process_ = testing::StartProgram(program, arguments, options);
  processId_ = GetProcessId(process_.get());
  FILETIME created{}, exited{}, kernel{}, user{};
  GetProcessTimes(process_.get(), &created, &exited, &kernel, &user);
  // Joins the two 32-bit halves into the single count of 100 ns intervals that a FILETIME holds.
  creationTime_ = static_cast<int64_t>(uint64_t{created.dwHighDateTime} << 32 | created.dwLowDateTime);
  childInput.reset();
  childOutput.reset();  // the reader sees the end of stdout when the helper ends

  reader_ = std::thread([this] { readLines(); });
  greeting_ = nextLine(30000);
  // On failure the reader must be joined before the throw, since destroying a joinable std::thread
  // ends the program. Ending the helper and closing stdin let the reader's ReadLines return.
  if (greeting_.rfind("ready", 0) != 0) {
    if (WaitForSingleObject(process_.get(), 10000) != WAIT_OBJECT_0) TerminateProcess(process_.get(), 99);
    input_.reset();
    reader_.join();
    throw std::runtime_error(common::wide_to_utf8(program).value_or("?") + " did not get ready: \"" + greeting_ + "\"");
  }
}

CommandProcess::~CommandProcess() {
  testing::WriteLine(input_.get(), "quit");
  input_.reset();
  if (WaitForSingleObject(process_.get(), 10000) != WAIT_OBJECT_0) TerminateProcess(process_.get(), 99);
  if (reader_.joinable()) reader_.join();
}

std::string CommandProcess::command(std::string const& line, DWORD timeoutMs) {
  // An answer that arrives after the timeout stays queued and becomes the result of the next call.
  if (!testing::WriteLine(input_.get(), line)) return "";
  return nextLine(timeoutMs);
}

std::string CommandProcess::nextLine(DWORD timeoutMs) {
  std::unique_lock lock(mutex_);
  if (!arrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !lines_.empty() || closed_; }) ||
      lines_.empty()) {
    return "";
  }
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

void CommandProcess::readLines() {
  testing::ReadLines(output_.get(), [this](std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    arrived_.notify_all();
  });
  std::lock_guard lock(mutex_);
  // Set under the lock so that a waiter in nextLine wakes and stops waiting for a helper that is
  // gone.
  closed_ = true;
  arrived_.notify_all();
}

}  // namespace wendrake::tests
