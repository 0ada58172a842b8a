/*
 * Carries the helper programs' line protocol over pipe handles: ReadLines cuts a byte stream into
 * lines, WriteLine and Reply send them, and Unhex turns the commands' hex arguments into bytes.
 * ServeCommands joins these for a helper. A detached thread reads standard input and posts each
 * line as a heap string to the window's thread, whose message loop runs the line and frees it.
 */
#include "tests/support/line_protocol.h"

#include <memory>
#include <thread>

namespace wendrake::testing {
namespace {

// A command line for the window's thread; its lParam owns a std::string.
constexpr UINT kCommand = WM_APP + 1;

}  // namespace

void ReadLines(HANDLE from, std::function<void(std::string line)> const& take) {
  std::string pending;
  char buffer[65536];
  DWORD got = 0;
  // Reads up to 64 KiB at a time. A line split across two reads waits in pending, and text after
  // the last newline is never handed over when the input ends.
  while (ReadFile(from, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    pending.append(buffer, got);
    for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      std::string line = pending.substr(0, end);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      take(std::move(line));
    }
  }
}

bool WriteLine(HANDLE to, std::string_view line) {
  std::string const text = std::string(line) + "\n";
  DWORD written = 0;
  return WriteFile(to, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
}

void Reply(std::string_view line) { WriteLine(GetStdHandle(STD_OUTPUT_HANDLE), line); }

std::string Unhex(std::string_view hex) {
  auto const digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string bytes;
  // Takes the digits two at a time, high digit first: "6162" gives "ab". A lone last digit is
  // ignored.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(digit(hex[i]) << 4 | digit(hex[i + 1]));
  return bytes;
}

int ServeCommands(HWND window, std::string_view greeting, std::function<void(std::string const& line)> const& run) {
  auto const post = [window](std::string line) {
    PostMessageW(window, kCommand, 0, reinterpret_cast<LPARAM>(new std::string(std::move(line))));
  };
  std::thread reader([post] {
    ReadLines(GetStdHandle(STD_INPUT_HANDLE), post);
    post("quit");
  });
  reader.detach();  // blocked in ReadFile until stdin closes; the process ends without it
  Reply(greeting);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (message.message == kCommand) {
      // Takes over the string that post allocated, so it is freed even when run throws.
      std::unique_ptr<std::string> const line(reinterpret_cast<std::string*>(message.lParam));
      run(*line);
      continue;
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return static_cast<int>(message.wParam);
}

}  // namespace wendrake::testing
