#pragma once

// The installed system's tests (PREFIX system): the test package installed by its own installer, the
// companion started as a logon starts it, and typing applications in processes of their own that
// create the installed text service. Nothing of this harness goes into the installed folders.

#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "tests/support/companion_run.h"
#include "tests/support/installer/installer_tools.h"
#include "tests/support/packet_sender/sender_process.h"
#include "tests/support/system/typing_app.h"

namespace wendrake::testing::system {

// tests\bin\package: the package as the dist target lays it out (WendrakeSetup.exe beside Payload\).
std::wstring PackageFolder();
// Program Files\Wendrake and this version's folder in it.
std::filesystem::path InstallRoot();
std::filesystem::path VersionFolder();
// %LOCALAPPDATA%\Wendrake, the companion's per-user data.
std::wstring UserDataFolder();
// The autostart value "WendrakeLearning" as written, "" when there is none.
std::wstring AutostartCommand();

// Removes every trace of an installation and the user's data: the machine as a fresh prefix has it.
void ResetMachine();

// The package's WendrakeSetup.exe with `arguments`, started from the package folder; every box is
// recorded and answered with OK. At most two minutes.
BoxRun RunPackageSetup(std::wstring const& arguments = L"--quiet");
// The installed WendrakeSetup.exe of this version's folder with `arguments`.
BoxRun RunInstalledSetup(std::wstring const& arguments);

// The companion started with the autostart value's own command line; throws when there is no value.
std::unique_ptr<CompanionRun> StartCompanionAsLogon();
// Cloud learning and automatic translation start off: a second start of the installed Wendrake.exe
// shows the running companion's settings window, which comes to the front at (40, 40), and a click
// on each box switches it on, as a user does (automatic translation only when asked). The window
// stays shown. "" when they are on, else what went wrong.
std::string SwitchOnLearning(CompanionRun& companion, bool automaticTranslation = true);

// One typing application (tests\bin\typing_app.exe): its own process, the in-memory TSF host with an
// Edit control, the text service created through the class factory that the registry names.
class TypingApp : public tests::CommandProcess {
 public:
  TypingApp();

  // The WendrakeIme.dll that the process loaded.
  std::wstring const& library() const { return library_; }
  HWND window() const { return window_; }
  HWND edit() const { return edit_; }

  struct Typed {
    int eaten = 0;
    std::vector<long long> microseconds;  // of each key down, in order
  };
  // Types `keys` (letters, digits, spaces, BackSpace as \b) as key presses.
  Typed type(std::string const& keys);
  // WaitForCard for typing of this application that ended in the tracked run `sentence`: the
  // application sends it again; each time is written to the test's output.
  template <class Card, class Reached>
  CardWait waitForCard(std::wstring const& sentence, Card const& card, Reached const& reached) {
    return WaitForCard(
        sentence,
        [&](std::string const& keys) {
          std::printf("[typing] the card still shows \"%s\" of \"%s\"; the sentence is sent again\n",
                      common::wide_to_utf8(card()).value_or("?").c_str(), common::wide_to_utf8(sentence).value_or("?").c_str());
          std::fflush(stdout);
          type(keys);
        },
        card, reached);
  }
  // Moves and sizes the application's window to `rect` (screen pixels); from then on its text is laid
  // out where its Edit control shows, and the caret with it.
  void place(RECT const& rect);
  // The document's text and what the Edit control shows.
  std::wstring text();
  std::wstring editText() const;
  bool foreground();

 private:
  std::wstring library_;
  HWND window_ = nullptr;
  HWND edit_ = nullptr;
};

// The first visible top-level window of the process `processId` with that class (compared ignoring
// case), or null; CandidateWindow looks for the text service's candidate window.
HWND VisibleWindow(DWORD processId, wchar_t const* className);
HWND CandidateWindow(DWORD processId);


}  // namespace wendrake::testing::system
