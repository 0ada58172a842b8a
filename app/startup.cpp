// The companion's entry, its start-up and teardown, the single-instance hand-over and the control
// messages between two copies of it.
#include <windows.h>
#include <bcrypt.h>
#include <sddl.h>
#include <shellapi.h>

#include <cstring>
#include <vector>

#include "app/app.h"
#include "app/toolkit.h"
#include "build_config.h"
#include "common/handles.h"
#include "common/program.h"
#include "common/token.h"

namespace wendrake::app {

namespace {

constexpr DWORD kPathBuffer = 32768;
constexpr UINT kSendTimeoutMs = 2000;
constexpr DWORD kQuitWaitMs = 40000;
constexpr wchar_t kTrayGuidPrefix[] = L"Wendrake.Windows.Tray.v1:";

std::vector<std::wstring> ProcessArguments(bool& split) {
  std::vector<std::wstring> arguments;
  int count = 0;
  common::LocalPointer<wchar_t**> argv(CommandLineToArgvW(GetCommandLineW(), &count));
  split = static_cast<bool>(argv);
  for (int i = 1; argv && i < count; ++i) arguments.emplace_back(argv.get()[i]);
  return arguments;
}

// The window procedures: the App rides in the creation parameter and then in GWLP_USERDATA.
LRESULT CALLBACK SettingsProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  App* const app = detail::AttachedApp(window, message, lParam);
  if (!app) return DefWindowProcW(window, message, wParam, lParam);
  return app->WindowProc(window, message, wParam, lParam);
}

constexpr wchar_t kContentClass[] = L"WendrakeSettingsContentV1";
constexpr wchar_t kCardClass[] = L"WendrakeLearningPanelV1";
constexpr wchar_t kWordClass[] = L"WendrakeWordPanelV1";

}  // namespace

App* App::activeApp_ = nullptr;

CommandLine ReadCommandLine(std::vector<std::wstring> const& arguments) {
  CommandLine line;
  for (auto const& argument : arguments) {
    if (lstrcmpW(argument.c_str(), L"--quit") == 0) line.quit = true;
    line.show = (line.show && lstrcmpW(argument.c_str(), L"--background") != 0) ||
                lstrcmpW(argument.c_str(), L"--settings") == 0;
  }
  return line;
}

std::wstring OwnExecutable() { return common::own_executable_path(); }

bool IsOwnUserProcess(DWORD processId, std::wstring const& sid) {
  if (processId == 0) return false;
  common::KernelHandle token;
  {
    common::KernelHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
    if (!process) return false;
    std::vector<wchar_t> image(kPathBuffer);
    DWORD length = kPathBuffer;
    if (!QueryFullProcessImageNameW(process.get(), 0, image.data(), &length) || length == 0) return false;
    std::wstring const own = OwnExecutable();
    if (own.empty()) return false;
    if (CompareStringOrdinal(image.data(), static_cast<int>(length), own.c_str(), static_cast<int>(own.size()), TRUE) !=
        CSTR_EQUAL) {
      return false;
    }
    if (!OpenProcessToken(process.get(), TOKEN_QUERY, token.put())) return false;
  }
  std::vector<unsigned char> user = common::token_user(token.get());
  token.reset();
  if (user.empty()) return false;
  common::LocalPointer<wchar_t*> text;
  if (!ConvertSidToStringSidW(common::token_user_sid(user), text.put())) return false;
  return sid == text.get();
}

bool ControlExisting(std::wstring const& className, std::wstring const& sid, bool quit) {
  {
    common::MutexHandle mutex(OpenMutexW(SYNCHRONIZE, FALSE, InstanceMutexName(sid).c_str()));
    if (!mutex) return quit;  // no companion of this user runs
  }
  HWND const target = FindWindowW(className.c_str(), nullptr);
  if (!target) return false;
  DWORD processId = 0;
  GetWindowThreadProcessId(target, &processId);
  if (!IsOwnUserProcess(processId, sid)) return false;
  common::KernelHandle process;
  if (quit) {
    process.reset(OpenProcess(SYNCHRONIZE, FALSE, processId));
    if (!process) return false;
  } else {
    // The receiver brings its settings window forward, which Windows allows a background process
    // only when the foreground process lets it.
    AllowSetForegroundWindow(processId);
  }
  common::WindowHandle sender(CreateWindowExW(0, L"STATIC", L"Wendrake control", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                              GetModuleHandleW(nullptr), nullptr));
  if (!sender) return false;
  COPYDATASTRUCT data{};
  data.dwData = kControlTag;
  data.cbData = quit ? kQuitBytes : kSettingsBytes;
  data.lpData = const_cast<wchar_t*>(quit ? kQuitPayload : kSettingsPayload);
  DWORD_PTR result = 0;
  bool const sent = SendMessageTimeoutW(target, WM_COPYDATA, reinterpret_cast<WPARAM>(sender.get()),
                                        reinterpret_cast<LPARAM>(&data), SMTO_BLOCK | SMTO_ABORTIFHUNG, kSendTimeoutMs,
                                        &result) != 0;
  sender.reset();
  bool const accepted = sent && result != 0;
  if (!quit || !accepted) return accepted;
  return WaitForSingleObject(process.get(), kQuitWaitMs) == WAIT_OBJECT_0;
}

namespace detail {

bool TrayGuidForPath(std::wstring const& finalPath, GUID& guid) {
  if (finalPath.empty() || finalPath.size() > kPathBuffer - 1) return false;
  std::vector<wchar_t> lower(kPathBuffer);
  int const length = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, finalPath.c_str(),
                                   static_cast<int>(finalPath.size()), lower.data(), static_cast<int>(kPathBuffer),
                                   nullptr, nullptr, 0);
  if (length <= 0) return false;
  std::wstring const text = kTrayGuidPrefix + std::wstring(lower.data(), static_cast<size_t>(length));
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return false;
  UCHAR digest[32]{};
  NTSTATUS const status =
      BCryptHash(algorithm, nullptr, 0, reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(text.data())),
                 static_cast<ULONG>(text.size() * sizeof(wchar_t)), digest, sizeof digest);
  BCryptCloseAlgorithmProvider(algorithm, 0);
  if (!BCRYPT_SUCCESS(status)) return false;
  std::memcpy(&guid, digest, sizeof guid);
  guid.Data3 = static_cast<unsigned short>((guid.Data3 & 0x0FFF) | 0x8000);
  guid.Data4[0] = static_cast<unsigned char>((guid.Data4[0] & 0x3F) | 0x80);
  return true;
}

}  // namespace detail

App::App(HINSTANCE module, detail::AppSeams replaced) : instance(module), seams(std::move(replaced)) {}

void App::DeriveTrayGuid() {
  std::wstring const executable = OwnExecutable();
  if (executable.empty()) return;
  common::FileHandle file(CreateFileW(executable.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                      nullptr));
  if (!file) return;
  std::vector<wchar_t> path(kPathBuffer);
  DWORD const length = GetFinalPathNameByHandleW(file.get(), path.data(), kPathBuffer, 0);
  if (length < 1 || length > kPathBuffer - 1) return;
  hasTrayGuid = detail::TrayGuidForPath(std::wstring(path.data(), length), trayGuid);
}

bool App::CreateWindows() {
  std::wstring const mainClass = kMainClassPrefix + userSid;
  whiteBrush = CreateSolidBrush(RGB(255, 255, 255));
  tintBrush = CreateSolidBrush(RGB(0xF6, 0xF8, 0xFB));
  WNDCLASSEXW settingsClass{};
  settingsClass.cbSize = sizeof settingsClass;
  settingsClass.lpfnWndProc = SettingsProc;
  settingsClass.hInstance = instance;
  settingsClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  settingsClass.hIcon = largeIcon;
  settingsClass.hIconSm = smallIcon;
  settingsClass.hbrBackground = whiteBrush ? whiteBrush : reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  settingsClass.lpszClassName = mainClass.c_str();
  WNDCLASSEXW contentClass = settingsClass;
  contentClass.lpfnWndProc = ui::ContentProc;
  contentClass.lpszClassName = kContentClass;
  WNDCLASSEXW cardClass = settingsClass;
  cardClass.lpfnWndProc = ui::CardProc;
  cardClass.lpszClassName = kCardClass;
  WNDCLASSEXW wordClass = settingsClass;
  wordClass.lpfnWndProc = ui::WordProc;
  wordClass.lpszClassName = kWordClass;
  for (auto const* windowClass : {&settingsClass, &contentClass, &cardClass, &wordClass}) {
    if (!RegisterClassExW(windowClass)) return false;
  }
  classesRegistered = true;

  settingsWindow = CreateWindowExW(0, mainClass.c_str(), L"言屿设置",
                                   WS_CLIPCHILDREN | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX,
                                   CW_USEDEFAULT, CW_USEDEFAULT, 620, 360, nullptr, nullptr, instance, this);
  if (!settingsWindow) return false;
  if (UINT const dpi = GetDpiForWindow(settingsWindow)) settingsDpi = dpi;
  settingsContent =
      CreateWindowExW(WS_EX_CONTROLPARENT, kContentClass, L"",
                      WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_VSCROLL, 0, 0, 1, 1,
                      settingsWindow, nullptr, instance, this);
  if (!settingsContent) return false;
  CreateSettingsControls();
  LayoutSettings();
  SizeForClient(settingsWindow, 560, 440, settingsDpi);

  DWORD const panelExStyle = WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW | WS_EX_TOPMOST;
  DWORD const panelStyle = WS_POPUP | WS_CLIPCHILDREN | WS_THICKFRAME;
  card = CreateWindowExW(panelExStyle, kCardClass, L"言屿", panelStyle, 0, 0, 400, 92, nullptr, nullptr, instance, this);
  if (!card) return false;
  if (UINT const dpi = GetDpiForWindow(card)) cardDpi = dpi;
  CreateCardControls();
  wordPanel = CreateWindowExW(panelExStyle, kWordClass, L"言屿 · 查词", panelStyle, 0, 0, 400, 330, card, nullptr,
                              instance, this);
  if (!wordPanel) return false;
  CreateWordPanel();
  return true;
}

int App::Start(bool showSettings) {
  userSid = CurrentUserSid();
  if (userSid.empty()) return 2;
  largeIcon = ui::BrandIcon(instance, true, ownsLargeIcon);
  smallIcon = ui::BrandIcon(instance, false, ownsSmallIcon);
  DeriveTrayGuid();
  taskbarCreatedMessage = RegisterWindowMessageW(L"TaskbarCreated");
  if (!CreateWindows()) return 2;

  try {
    speech = std::make_unique<learning::Speech>(
        [this](learning::SpeechEvent report) {
          UiEvent event;
          event.kind = UiEvent::SpeechState;
          event.speech = std::move(report);
          Post(std::move(event));
        });
  } catch (...) {
    return 2;
  }

  std::wstring error;
  bool const started = broker.Start(
      [this](BrokerInput input) {
        UiEvent event;
        event.kind = UiEvent::Input;
        event.input = std::move(input);
        Post(std::move(event));  // which numbers it once it is queued
      },
      error);
  if (!started) {
    if (card) DestroyWindow(card);
    card = nullptr;
    wordPanel = nullptr;
    if (settingsWindow) DestroyWindow(settingsWindow);
    // The settings window's WM_DESTROY ended a loop that never ran.
    MSG quit;
    PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
    if (error != kAlreadyRunning) return 2;
    if (showSettings) ControlExisting(kMainClassPrefix + userSid, userSid, false);
    return 0;
  }

  AddTray();
  activeApp_ = this;
  focusHook.reset(SetWindowsHookExW(WH_CBT, FocusHook, nullptr, GetCurrentThreadId()));
  foregroundHook = SetWinEventHook(EVENT_SYSTEM_FOREGROUND, EVENT_SYSTEM_FOREGROUND, nullptr, ForegroundEvent, 0, 0,
                                   WINEVENT_OUTOFCONTEXT);
  StartTimer(kForegroundTimer, 150);

  try {
    worker = std::thread([this] { Work(); });
  } catch (...) {
    DestroyWindow(settingsWindow);
    MSG quit;
    PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
    return 2;
  }

  try {
    releaseManager = std::make_unique<services::release::Manager>(
        kBuildNumber, kVersion, [this](services::release::Event report) {
          UiEvent event;
          event.kind = UiEvent::ReleaseEvent;
          event.release = std::move(report);
          Post(std::move(event));
        });
    StartTimer(kReleaseTimer, 1000);
  } catch (...) {
    releaseManager.reset();
    SetStatusText(updateStatusField, kUpdatesNotStarted);
  }

  UpdateControls();
  if (showSettings) ShowSettings();
  return kRunning;
}

int App::Loop() {
  MSG message;
  for (;;) {
    BOOL const got = GetMessageW(&message, nullptr, 0, 0);
    if (got == 0) return 0;
    if (got == -1) return 2;  // the loop failed: not a normal end
    Dispatch(message);
  }
}

void App::Dispatch(MSG& message) {
  if (noticesWindow && IsWindowVisible(noticesWindow) && IsDialogMessageW(noticesWindow, &message)) return;
  if (settingsWindow && IsDialogMessageW(settingsWindow, &message)) return;
  TranslateMessage(&message);
  DispatchMessageW(&message);
}

int App::Run(bool showSettings) {
  int const code = Start(showSettings);
  return code == kRunning ? Loop() : code;
}

void App::Exit() {
  exiting.exchange(true);
  cloudAllowed.exchange(false);
  ++round.revision;
  round.source = {};
  round.stream.clear();
  round.generation = 0;
  round.composing = false;
  round.text.clear();
  round.translation.clear();
  sharedRevision.exchange(round.revision);
  StopTimer(kTranslateTimer);
  StopTimer(kReleaseTimer);
  releaseManager.reset();
  StopTimer(kForegroundTimer);
  if (foregroundHook) UnhookWinEvent(foregroundHook);
  foregroundHook = nullptr;
  focusHook.reset();
  if (activeApp_ == this) activeApp_ = nullptr;
  if (sourceField) SetWindowTextW(sourceField, L"");
  if (translationField) SetWindowTextW(translationField, L"");
  StopTimer(kTrayTimer);
  RemoveTray();
  if (noticesWindow) DestroyWindow(noticesWindow);
  noticesWindow = nullptr;
  if (card) DestroyWindow(card);  // the word panel goes with its owner
  card = nullptr;
  wordPanel = nullptr;
  if (settingsWindow) DestroyWindow(settingsWindow);  // its WM_DESTROY ends the loop
}

App::~App() {
  exiting.exchange(true);
  cloudAllowed.exchange(false);
  ++sharedRevision;
  releaseManager.reset();
  if (speech) {
    speech->Stop();
    speech.reset();
  }
  broker.Stop();
  if (foregroundHook) UnhookWinEvent(foregroundHook);
  foregroundHook = nullptr;
  focusHook.reset();
  if (activeApp_ == this) activeApp_ = nullptr;
  {
    std::lock_guard lock(jobMutex);
    workerStop = true;
    jobs.clear();
  }
  jobReady.notify_all();
  if (worker.joinable()) worker.join();
  // Windows left by a start-up that failed or a test that never quit.
  if (card && IsWindow(card)) DestroyWindow(card);
  if (settingsWindow && IsWindow(settingsWindow)) DestroyWindow(settingsWindow);  // and the notices window it owns
  if (noticesClassRegistered) UnregisterClassW(kNoticesClass, instance);
  if (classesRegistered) {
    for (std::wstring const& name : {kMainClassPrefix + userSid, std::wstring(kContentClass), std::wstring(kCardClass),
                                     std::wstring(kWordClass)}) {
      UnregisterClassW(name.c_str(), instance);
    }
  }
  for (HFONT owned : {settingsFont, headingFont, smallFont, cardFont, translationFont, cardSmallFont, noticesFont,
                        wordFont, wordTitleFont, wordSmallFont}) {
    if (owned) DeleteObject(owned);
  }
  if (whiteBrush) DeleteObject(whiteBrush);
  if (tintBrush) DeleteObject(tintBrush);
  if (ownsLargeIcon && largeIcon) DestroyIcon(largeIcon);
  if (ownsSmallIcon && smallIcon) DestroyIcon(smallIcon);
}

LRESULT App::ReceiveControl(HWND window, WPARAM wParam, LPARAM lParam) {
  // The sender's window identifies the sending process. A sender may name any window, so one of the
  // companion's own windows (which would pass the same-executable check) and anything that is not a
  // window are refused: a real sender is always another process.
  HWND const sender = reinterpret_cast<HWND>(wParam);
  DWORD senderProcess = 0;
  if (sender && IsWindow(sender)) GetWindowThreadProcessId(sender, &senderProcess);
  auto const* data = reinterpret_cast<COPYDATASTRUCT const*>(lParam);
  if (senderProcess != 0 && senderProcess != GetCurrentProcessId() && data && data->dwData == kControlTag &&
      data->lpData && IsOwnUserProcess(senderProcess, userSid)) {
    if (data->cbData == kSettingsBytes && std::memcmp(data->lpData, kSettingsPayload, kSettingsBytes) == 0) {
      Command(300);
      return 1;
    }
    if (data->cbData == kQuitBytes && std::memcmp(data->lpData, kQuitPayload, kQuitBytes) == 0) {
      PostMessageW(settingsWindow, kQuitMessage, 0, 0);
      return 1;
    }
  }
  DefWindowProcW(window, WM_COPYDATA, wParam, lParam);
  return 0;
}

int Main(HINSTANCE instance) {
  bool split = false;
  std::vector<std::wstring> const arguments = ProcessArguments(split);
  CommandLine const line = split ? ReadCommandLine(arguments) : CommandLine{};
  if (line.quit) {
    std::wstring const sid = CurrentUserSid();
    if (sid.empty()) return 2;
    return ControlExisting(kMainClassPrefix + sid, sid, true) ? 0 : 2;
  }
  HRESULT const com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  int code = 2;
  {
    App app(instance);
    code = app.Run(line.show);
  }
  if (SUCCEEDED(com)) CoUninitialize();
  return code;
}

}  // namespace wendrake::app
