// The companion's one application object and what its threads hand each other. Internal to the
// companion program and its tests.
#pragma once

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/broker.h"
#include "app/learning.h"
#include "app/lookup.h"
#include "app/speech.h"
#include "common/handles.h"
#include "services/client.h"
#include "services/release/manager.h"

namespace wendrake::app {

// The control message between two copies of the companion: a WM_COPYDATA whose dwData is the tag
// "WDGQ" and whose payload is one of the two texts with their NUL.
inline constexpr ULONG_PTR kControlTag = 0x57444751;
inline constexpr wchar_t kQuitPayload[] = L"wendrake.quit.v1";
inline constexpr wchar_t kSettingsPayload[] = L"wendrake.settings.v1";
inline constexpr DWORD kQuitBytes = sizeof kQuitPayload;          // 34
inline constexpr DWORD kSettingsBytes = sizeof kSettingsPayload;  // 42

inline constexpr wchar_t kMainClassPrefix[] = L"WendrakeBrokerWindow-";
inline constexpr wchar_t kNoticesClass[] = L"WendrakeNoticesV1";
inline constexpr wchar_t kAlreadyRunning[] = L"言屿学习伴随程序已经运行。";

// Application messages and timers of the settings window.
inline constexpr UINT kTrayMessage = WM_APP + 10;
inline constexpr UINT kDrainMessage = WM_APP + 11;
inline constexpr UINT kQuitMessage = WM_APP + 12;
inline constexpr UINT kForegroundMessage = WM_APP + 13;
inline constexpr UINT_PTR kTranslateTimer = 1;   // 900 ms after the last packet, one shot
inline constexpr UINT_PTR kForegroundTimer = 2;  // every 150 ms
inline constexpr UINT_PTR kTrayTimer = 3;
inline constexpr UINT_PTR kReleaseTimer = 5;  // every 1000 ms

inline constexpr size_t kInboxLimit = 128;  // waiting events from which inputs make room

// Texts of the round and the update status.
inline constexpr wchar_t kTranslating[] = L"正在翻译…";
inline constexpr wchar_t kRoundEnded[] = L"本轮输入已经结束。";
inline constexpr wchar_t kTranslationShown[] = L"译文仅对应当前这一轮输入。";
inline constexpr wchar_t kTranslationUnusable[] = L"返回的译文不可用，请手动重试。";
inline constexpr wchar_t kTranslationFailed[] = L"翻译失败，请手动重试。";
inline constexpr wchar_t kCloudLearningOff[] = L"云端学习已关闭；离线输入、本机词义和朗读仍可使用。";
inline constexpr wchar_t kUpdatesNotStarted[] = L"更新检查暂未启动，请重新打开言屿重试。";

// What another thread hands to the UI thread. Only the members of its kind are filled.
struct UiEvent {
  enum Kind : int32_t { Input = 0, Translation = 2, LocalMeaning = 3, AiMeaning = 4, SpeechState = 5, ReleaseEvent = 7 };

  UiEvent() = default;
  UiEvent(UiEvent&&) = default;
  UiEvent& operator=(UiEvent&&) = default;
  UiEvent(UiEvent const&) = delete;
  UiEvent& operator=(UiEvent const&) = delete;

  int32_t kind = Input;
  BrokerInput input;
  services::LearningResult translation;
  services::DefinitionResult definition;
  services::release::Event release;
  learning::SpeechEvent speech;
  std::wstring localMeaning;
  uint64_t definitionGeneration = 0;
  TranslationTicket ticket;
  uint64_t inputSerial = 0;
};

// The command line of Wendrake.exe.
struct CommandLine {
  bool quit = false;
  bool show = true;
};
// `arguments` are those after the program name.
CommandLine ReadCommandLine(std::vector<std::wstring> const& arguments);

// The full path of the running executable; empty on failure.
std::wstring OwnExecutable();
// The process runs this executable file and belongs to the user with that SID string.
bool IsOwnUserProcess(DWORD processId, std::wstring const& sid);
// Sends one control message to the running companion of the user; see startup.cpp.
bool ControlExisting(std::wstring const& className, std::wstring const& sid, bool quit);
// The companion's UTF-8 to UTF-16 conversion: empty for empty or invalid input.
std::wstring Wide(std::string_view utf8);
// The current Unix time in seconds.
int64_t UnixNow();

// The whole program: the entry function's body.
int Main(HINSTANCE instance);

class App;

namespace detail {

// The tray icon's GUID for an executable's final path; false when the path cannot be lower-cased or
// hashed.
bool TrayGuidForPath(std::wstring const& finalPath, GUID& guid);

// Test seams; all empty in the program.
struct AppSeams {
  // Instead of SetTimer and KillTimer on the settings window.
  std::function<void(UINT_PTR id, UINT milliseconds)> setTimer;
  std::function<void(UINT_PTR id)> killTimer;
  std::function<int64_t()> unixNow;
  // Runs on the worker before each job, with the job's kind.
  std::function<void(int32_t kind)> beforeJob;
};

// Which controls may be used and what the status texts say, as UpdateControls computes it.
struct ControlRecord {
  bool autoTranslateBox = false;  // the automatic-translation check box
  bool translate = false;         // 200
  bool resultCommands = false;    // 201, 202, 211, 212: copy, favourite, read, look up
  bool readWord = false;          // 220
  bool readSentence = false;      // 221
  bool define = false;            // 222
  std::wstring status;            // the settings window's status field
  std::wstring note;              // the card's note field
  friend bool operator==(ControlRecord const&, ControlRecord const&) = default;
};

}  // namespace detail

class App {
 public:
  // One piece of work for the worker thread.
  struct Job {
    enum Kind : int32_t { Translate = 3, Lookup = 4, Define = 5 };
    int32_t kind = Translate;
    TranslationTicket ticket;
    uint64_t inputSerial = 0;
    uint64_t definitionGeneration = 0;  // 0 for Translate
    std::wstring sentence;              // Define
    std::wstring word;                  // Lookup
    uint64_t selectionStart = 0;        // Define, UTF-16 units of sentence
    uint64_t selectionLength = 0;
  };
  // Start-up's result when the message loop is to run.
  static constexpr int kRunning = -1;

  explicit App(HINSTANCE instance, detail::AppSeams seams = {});
  ~App();
  App(App const&) = delete;
  App& operator=(App const&) = delete;

  // Start-up (after COM): kRunning, or the exit code when the companion does not run.
  int Start(bool showSettings);
  // The message loop; returns the exit code.
  int Loop();
  // One message of the loop: the notices window's and the settings window's keyboard navigation
  // first, then the usual translation and dispatch.
  void Dispatch(MSG& message);
  int Run(bool showSettings);
  void Exit();

  // Inbox and round handling.
  void Post(UiEvent event);
  void DrainInbox();
  // The UI thread's CBT hook: refuses the focus to the card, the word panel and their controls, and
  // their activation.
  static LRESULT CALLBACK FocusHook(int code, WPARAM wParam, LPARAM lParam);
  bool IsLearningWindow(HWND window) const;
  static void CALLBACK ForegroundEvent(HWINEVENTHOOK, DWORD event, HWND, LONG object, LONG child, DWORD thread,
                                       DWORD time);
  void CheckForeground();

  // Worker jobs.
  void Queue(Job job);
  void Work();
  void StartTranslation();
  void PlaySpeech(std::wstring const& text, int kind, TranslationTicket const& ticket, uint64_t serial);
  void StopSpeech();
  std::function<bool()> TranslatePredicate(Source source, uint64_t revision, uint64_t serial) const;
  std::function<bool()> DefinePredicate(Source source, uint64_t revision, uint64_t serial, uint64_t generation) const;
  std::function<bool()> ReadingPredicate(TranslationTicket const& ticket, uint64_t serial) const;

  // Control state.
  void Invalidate(bool clearSource);
  void UpdateControls();
  detail::ControlRecord Controls() const;
  std::wstring StateMessage() const;
  void ShowSettings();

  // The settings window's procedure and the command dispatcher.
  LRESULT WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT ReceiveControl(HWND window, WPARAM wParam, LPARAM lParam);
  // `fromTray`: chosen in the tray menu, where the settings window is not to be seen.
  void Command(int id, bool fromTray = false);
  bool SettingsIsForeground() const;
  // The settings window in the foreground on its update page, whose status line tells the outcome.
  void ShowUpdatePage();
  void CloseDefinition();

  // Window routines of the windows' own code.
  void RefreshCard();
  // The learning card (card.cpp).
  void CreateCardControls();
  void DismissCard();
  void RememberLearningSize();
  void ScrollLearningAtPoint(WPARAM wParam, LPARAM lParam);
  void ScrollLearning(HWND field, WPARAM wParam);
  LRESULT LearningProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  static LRESULT CALLBACK LearningEditProc(HWND field, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id,
                                           DWORD_PTR data);
  // Gives a read-only field of the card or the word panel the LearningEditProc subclass.
  void SubclassLearningField(HWND field);
  LRESULT CardHitTest(HWND window, LPARAM lParam);
  void PaintCard(HWND window);
  // Commands 201, 204, 205, 213 and 302.
  void CardCommand(int id);
  void CopyTranslation();
  // Command 212 of the card's 查词 button.
  void LookUpSelection();
  // The word panel (word_panel.cpp): for a selection of the card's translation or source field.
  void CreateWordPanel();
  void OpenDefinition(HWND field, learning::Selection selection);
  void SetWordFont();
  void LayoutWord();
  LRESULT WordProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void PaintWord(HWND window);
  // Commands 220 to 223.
  void WordCommand(int id);
  void AddTray();
  void RemoveTray();
  void ReleaseBalloon(std::wstring title, std::wstring text);
  void FlushReleaseBalloon();
  void OpenNoticeWindow();
  void ConstrainWindow(HWND window);
  void SizeForClient(HWND window, int width, int height, UINT dpi);

  // The window toolkit that all the companion's windows share (toolkit.cpp).
  HWND Control(HWND parent, wchar_t const* className, wchar_t const* text, DWORD style, int id);
  void SetFont(HWND window, UINT dpi, HFONT& slot);
  void SetSettingsRoleFonts();
  static BOOL CALLBACK SetChildFont(HWND child, LPARAM font);
  HBRUSH ControlColor(HWND control, HDC dc);
  bool DrawCardButton(DRAWITEMSTRUCT const& item);
  static LRESULT CALLBACK CardButtonProc(HWND button, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id,
                                         DWORD_PTR data);
  static void RoundedPanel(HDC dc, RECT rect, COLORREF fill, COLORREF border, UINT dpi);
  static void UpdateCardScrollBar(HWND edit);
  void Place(HWND child, int x, int y, int width, int height);
  void LimitSizing(HWND window, MINMAXINFO* info, bool card);
  void ChangeDpi(HWND window, UINT dpi, RECT const& suggested, bool card);
  void ApplyCardChrome();
  bool IsSettingsChild(HWND parent) const;
  // Lays out the settings window and the card; the windows' own code provides them.
  void LayoutSettings();
  void LayoutLearning();

  // The settings window (settings_window.cpp).
  void CreateSettingsControls();
  // Sets a status field's text and shows its scroll bar exactly when the text needs one.
  void SetStatusText(HWND field, std::wstring const& text);
  void PaintSettings(HWND window);
  void ScrollSettingsBar(UINT code);
  void ScrollSettingsWheel(WPARAM wParam);
  void SetSettingsScroll(int position);
  LRESULT SettingsContentProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT EraseWhite(HWND window, HDC dc);
  static LRESULT CALLBACK SettingsControlProc(HWND control, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id,
                                              DWORD_PTR data);
  void ConfirmInstall();

  // The notices window (notices_window.cpp).
  static LRESULT CALLBACK NoticeProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void LayoutNoticeWindow();
  bool CreateNoticeWindow();

  // The notification-area icon (tray.cpp).
  void TrayCallback(WPARAM wParam, LPARAM lParam);
  void TrayMenu();

  void StartTimer(UINT_PTR id, UINT milliseconds);
  void StopTimer(UINT_PTR id);
  int64_t Now() const;

  static App* activeApp_;

  HINSTANCE instance = nullptr;
  detail::AppSeams seams;

  // The settings window, its content pane, the learning card and the settings controls.
  HWND settingsWindow = nullptr;  // written before other threads start, never cleared
  HWND settingsContent = nullptr;
  HWND card = nullptr;
  HWND pageHeading = nullptr;
  HWND cloudLearningBox = nullptr;
  HWND autoTranslateBox = nullptr;
  HWND statusField = nullptr;
  HWND versionLabel = nullptr;
  HWND checkUpdatesButton = nullptr;
  HWND noticesButton = nullptr;
  HWND installButton = nullptr;
  HWND updateStatusField = nullptr;
  HWND updateNote = nullptr;
  HWND titleLabel = nullptr;
  HWND subtitleLabel = nullptr;
  HWND learningTab = nullptr;  // 120
  HWND updateTab = nullptr;    // 122
  HWND cloudLearningNote = nullptr;
  HWND autoTranslateNote = nullptr;
  bool updatePage = false;  // the update page is shown, else the learning page
  int settingsScroll = 0;         // the pane's vertical offset in pixels
  int settingsContentHeight = 0;  // the page's content height in pixels, at least pageHeight
  int pageHeight = 0;             // the pane's visible height in pixels
  int wheelRemainder = 0;         // within -119..119
  bool layingOut = false;

  // Release state.
  std::unique_ptr<services::release::Manager> releaseManager;
  std::optional<services::release::Release> heldRelease;
  std::vector<services::release::Notice> notices;
  bool installing = false;
  bool updateCheckFromTray = false;  // the check came from the tray menu: its answer shows the update page
  bool noticesRequested = false;
  bool noticesFromTray = false;  // the request came from the tray menu: its answer opens a window
  int64_t noticesValidUntil = 0;
  HWND noticesWindow = nullptr;       // made at the first opening, then only hidden and shown
  HWND noticesField = nullptr;        // the read-only text
  HWND noticesCloseButton = nullptr;  // 110
  UINT noticesDpi = 96;
  struct Balloon {
    std::wstring title;
    std::wstring text;
  };
  std::deque<Balloon> balloons;
  std::string balloonedVersion;
  std::string balloonedNotices;

  // The card's and the word panel's controls.
  HWND cardTitle = nullptr;
  HWND sourceLabel = nullptr;
  HWND sourceField = nullptr;
  HWND translationField = nullptr;
  HWND noteField = nullptr;
  HWND translateButton = nullptr;  // 200
  HWND copyButton = nullptr;       // 201
  HWND favouriteButton = nullptr;  // 202
  HWND readButton = nullptr;       // 211
  HWND lookupButton = nullptr;     // 212
  HWND expandButton = nullptr;     // 204
  HWND settingsButton = nullptr;   // 203
  HWND collapseButton = nullptr;   // 205
  HWND pillButton = nullptr;       // 213
  HWND wordPanel = nullptr;
  HWND wordTitle = nullptr;
  HWND wordHeading = nullptr;
  HWND meaningField = nullptr;
  HWND sentenceLabel = nullptr;
  HWND sentenceField = nullptr;
  HWND aiNoteField = nullptr;
  HWND readWordButton = nullptr;      // 220
  HWND readSentenceButton = nullptr;  // 221
  HWND aiButton = nullptr;            // 222
  HWND closeButton = nullptr;         // 223

  // Definition and speech state.
  bool definitionOpen = false;
  bool definitionPending = false;
  bool speechPlaying = false;
  int32_t speechKind = 0;  // 0 none, 1 translation, 2 word, 3 sentence
  std::wstring definitionWord;
  std::wstring definitionSentence;
  learning::Selection definitionSelection;
  TranslationTicket definitionTicket;
  uint64_t definitionSerial = 0;
  uint64_t speechRequest = 0;
  std::unique_ptr<learning::Speech> speech;
  std::atomic<uint64_t> definitionGeneration{0};

  // Fonts, brushes and the program icons.
  // A failed font keeps the slot's previous font.
  HFONT settingsFont = nullptr;
  HFONT headingFont = nullptr;
  HFONT smallFont = nullptr;
  HFONT cardFont = nullptr;
  HFONT translationFont = nullptr;
  HFONT cardSmallFont = nullptr;
  HFONT noticesFont = nullptr;
  HFONT wordFont = nullptr;
  HFONT wordTitleFont = nullptr;
  HFONT wordSmallFont = nullptr;
  HBRUSH whiteBrush = nullptr;
  HBRUSH tintBrush = nullptr;
  HWND hotButton = nullptr;  // the owner-drawn button under the mouse
  HICON largeIcon = nullptr;
  HICON smallIcon = nullptr;
  bool ownsLargeIcon = false;
  bool ownsSmallIcon = false;

  // Tray state.
  GUID trayGuid{};
  bool hasTrayGuid = false;
  bool trayVersion4 = false;
  UINT taskbarCreatedMessage = 0;
  int trayAttempts = 0;

  UINT settingsDpi = 96;
  UINT cardDpi = 96;
  SIZE expandedSize{520, 360};  // DIPs, remembered in memory only

  // Card placement.
  POINT inputPoint{};
  bool cardDismissed = false;
  bool cardExpanded = false;
  bool cardPlaced = false;
  bool cardWaiting = false;
  uint64_t dismissSerial = 0;
  // Wheel deltas carried over per field, within -119..119; the word panel shares the translation's.
  int sourceWheelRemainder = 0;
  int translationWheelRemainder = 0;
  int noteWheelRemainder = 0;

  std::wstring userSid;
  std::wstring roundMessage;
  Broker broker;
  LearningState round;

  bool cloudLearning = false;
  bool autoTranslate = false;
  bool translationPending = false;
  bool retryTranslation = false;
  bool trayPresent = false;

  // Published by the UI thread (inputSerial by the pipe thread) for the other threads' predicates.
  std::atomic<bool> exiting{false};
  std::atomic<bool> cloudAllowed{false};
  std::atomic<uint64_t> sharedRevision{0};
  std::atomic<uint64_t> inputSerial{0};
  uint64_t drainedSerial = 0;  // UI thread only

  std::mutex inboxMutex;
  std::deque<UiEvent> inbox;
  // The number of the newest input removed from the inbox for room; guarded by inboxMutex. The UI
  // counts it as drained, since no event will ever bring it.
  uint64_t discardedSerial = 0;

  std::mutex jobMutex;
  std::condition_variable jobReady;
  std::deque<Job> jobs;
  bool workerStop = false;
  std::thread worker;

  HWINEVENTHOOK foregroundHook = nullptr;
  common::HookHandle focusHook;  // keeps the focus out of the card and the word panel

 private:
  bool CreateWindows();
  void DeriveTrayGuid();
  void ApplyInput(UiEvent& event);
  void ApplyTranslation(UiEvent& event);
  void ApplyMeaning(UiEvent& event);
  void ApplySpeech(UiEvent& event);
  void ApplyRelease(UiEvent& event);
  void ResetReading();
  bool RoundReady() const;  // a source, not composing, some text
  UiEvent RunJob(Job& job, services::Client* client);
  static UiEvent FailedResult(Job const& job);

  bool classesRegistered = false;
  bool noticesClassRegistered = false;
};

namespace detail {
// Queues a balloon: the same title replaces the text, a third title drops the oldest.
void QueueBalloon(std::deque<App::Balloon>& queue, std::wstring title, std::wstring text);
// Whether a balloon may show now: the user idle for a minute and the shell accepting notifications.
bool BalloonMoment(bool inputKnown, DWORD now, DWORD lastInput, bool stateKnown, int notificationState);
}  // namespace detail

namespace ui {
// Prepares a local glossary result for the word panel.
std::wstring PresentLocalMeaning(std::wstring text);
// The program icon, large or small; `owned` says whether the caller must destroy it.
HICON BrandIcon(HINSTANCE instance, bool large, bool& owned);
// The window procedures of the content pane, the card and the word panel.
LRESULT CALLBACK ContentProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK CardProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK WordProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
}  // namespace ui

}  // namespace wendrake::app
