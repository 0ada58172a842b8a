#pragma once

// The line protocol of the tests' helper programs (packet_sender.exe, typing_app.exe): one command a
// line on standard input, each answered with one line on standard output, after a first line that
// starts with "ready". Both sides read and write their lines here.

#include <windows.h>

#include <functional>
#include <string>
#include <string_view>

namespace wendrake::testing {

// Reads `from` until it ends or fails, handing over each line without its "\n" or "\r\n".
void ReadLines(HANDLE from, std::function<void(std::string line)> const& take);
// Writes `line` and "\n"; false when the write failed.
bool WriteLine(HANDLE to, std::string_view line);
// A line of the helper program on its standard output.
void Reply(std::string_view line);
// The bytes that lower-case hexadecimal digits stand for, as the commands carry them.
std::string Unhex(std::string_view hex);

// The helper's side: says `greeting`, then runs each command line read from standard input on this
// thread, which owns `window`, while it dispatches the thread's other messages. The end of standard
// input runs "quit". Returns the exit code of the WM_QUIT that ends the loop (see PostQuitMessage).
int ServeCommands(HWND window, std::string_view greeting, std::function<void(std::string const& line)> const& run);

}  // namespace wendrake::testing
