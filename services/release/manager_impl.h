#pragma once

// Internal to the release manager: its private state, the job queue and the seams through which the
// tests set the clocks, the local data folder and COM, and hold the worker before a job.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/handles.h"
#include "services/release/manager.h"

namespace wendrake::services::release {

namespace detail {
class Sodium;
}

enum class JobKind : int32_t { Tick = 0, Update = 1, Notices = 2, Install = 3, Read = 4 };

// What the manager takes from the platform; the public constructor uses defaults().
struct Seams {
  std::function<int64_t()> unixNow;                                  // whole Unix seconds
  std::function<std::chrono::steady_clock::time_point()> steadyNow;  // the start-up grace
  std::function<std::wstring()> localAppData;                        // may throw; empty fails
  std::function<bool()> initializeCom;  // true when the worker's apartment is up and must be left again
  std::function<void(JobKind)> beforeJob;  // called on the worker with each job taken off the queue
  // Called on the worker with the path of the checked installer, while it is held, just before it is opened.
  std::function<void(std::wstring const&)> beforeHandOver;
  // Opens the installer `installer` with the working folder `folder`; 0, or the Win32 error of the
  // failed hand-over (1223, ERROR_CANCELLED, when the user declined the elevation prompt).
  std::function<uint32_t(std::wstring const& installer, std::wstring const& folder)> openInstaller;
  uint64_t documentDeadlineMs = 30000;      // a manifest or feed download
  uint64_t packageDeadlineMs = 900000;      // the package download
  uint64_t extractionLimitMs = 120000;      // PowerShell's unpacking and checks
  uint32_t extractionStepMs = 200;          // the wait step at which the extraction sees a cancel and
                                            // the hand-over a stop

  static Seams defaults();
};

// The user-facing texts of the table of events.
namespace message {
inline constexpr wchar_t kUpdateAvailable[] = L"言屿有新版本，可以查看更新内容后安装。";
inline constexpr wchar_t kUpdateRestored[] = L"言屿有已校验的新版本，可以查看更新内容后安装。";
inline constexpr wchar_t kNewerThanPublished[] = L"你安装的版本比公开渠道更新。";
inline constexpr wchar_t kUpToDate[] = L"当前已是最新版本。";
inline constexpr wchar_t kUpdateUnpublished[] = L"Windows 更新渠道尚未发布新版本。";
inline constexpr wchar_t kUpdateUnavailable[] = L"暂时无法安全检查更新，请检查网络或系统时间后重试。";
inline constexpr wchar_t kUpdateRefused[] = L"更新信息未通过校验，未下载或执行任何安装程序。";
inline constexpr wchar_t kNotices[] = L"言屿服务公告";
inline constexpr wchar_t kNoNotices[] = L"暂无适用于当前版本的公告。";
inline constexpr wchar_t kNoticesUnpublished[] = L"暂无已发布的 Windows 公告。";
inline constexpr wchar_t kNoticesUnavailable[] = L"暂时无法获取公告，请稍后重试。";
inline constexpr wchar_t kNoticesRefused[] = L"公告未通过签名或版本校验，未显示该内容。";
inline constexpr wchar_t kInstallerOpened[] =
    L"已打开经过校验的言屿安装器。请按安装器提示完成升级；保存工作后重开输入应用，必要时注销再登录。";
inline constexpr wchar_t kInstallCancelled[] = L"已取消更新下载，现有言屿保持不变。";
inline constexpr wchar_t kInstallDeclined[] =
    L"更新未安装：管理员权限提示已被拒绝，现有言屿保持不变。可通过“检查更新”再次获取并安装。";
inline constexpr wchar_t kInstallFailed[] = L"更新未能通过下载、解压或安装校验。未执行未校验的程序，请稍后重试。";
inline constexpr wchar_t kStateUnusable[] = L"本机更新资料无法安全读取或保存，原文件已保留。请联系支持。";
}  // namespace message

// The release state file and its limits.
inline constexpr wchar_t const* kReleaseLevels[] = {L"Wendrake", L"Windows", L"Releases", L"v1"};
inline constexpr wchar_t kStateFileName[] = L"state.dpapi";
inline constexpr wchar_t kStateDescription[] = L"Wendrake release state v1";
inline constexpr char kStateEntropy[] = "brisolet.tamarix.harbor-quills.q4";
inline constexpr size_t kMaxStateText = 196608;
inline constexpr size_t kMaxStateFile = 262144;
inline constexpr size_t kMaxSeen = 200;
inline constexpr size_t kMaxSeenId = 80;
inline constexpr size_t kMaxStoredDocument = 65536;
inline constexpr size_t kMaxQueue = 16;

class Manager::Impl {
 public:
  using JobKind = release::JobKind;

  struct Job {
    JobKind kind = JobKind::Tick;
    Release release;               // Install only
    std::vector<std::string> ids;  // Read only
  };

  Impl(int64_t build, std::string version, std::function<void(Event)> callback, Seams seams);
  Impl(Impl const&) = delete;
  Impl& operator=(Impl const&) = delete;
  // Stops and joins the worker; waiting jobs are discarded unrun.
  ~Impl();

  void start();
  void enqueue(JobKind kind, Release const* release, std::vector<std::string> const* ids);
  // Calls the callback with `event`; whatever it throws is dropped.
  void emit(Event event) noexcept;

  // The worker's body.
  void run();
  // The state folder and record (worker only).
  void init();
  void save();
  // Saves `next` as the state and adopts it only when the save worked.
  void commit(nlohmann::json next);
  // The job routines.
  void restoreCached();
  void tickJob();
  void update(bool userInitiated);
  void notices(bool userInitiated);
  void read(std::vector<std::string> const& ids);
  void install(Release const& release);
  // The install job's download (the package, held as checked, and the manifest verified once more)
  // and its extraction (PowerShell with the extraction script, limited in time and cancellable).
  common::FileHandle downloadPackage(Release const& current, std::wstring const& work, detail::Sodium const& sodium,
                               std::string const& envelope);
  void extractPackage(std::wstring const& work, std::string const& releaseVersion);
  Release fetchRelease(detail::Sodium& sodium, std::string& envelope);
  int64_t unread(std::vector<Notice> const& notices) const;

  int64_t build;
  std::string version;
  std::function<void(Event)> callback;
  std::mutex mutex;
  std::condition_variable wakeup;
  std::deque<Job> queue;
  std::atomic<bool> stopping{false};
  std::atomic<bool> cancelling{false};
  std::thread worker;
  std::chrono::steady_clock::time_point started;
  std::wstring directory;
  nlohmann::json state;
  Seams seams;

 private:
  void runJob(Job const& job);
};

namespace detail {

// The access rights that init gives the state folder: protected, full access for SYSTEM and the user.
std::wstring stateFolderSddl();
// The access rights of an install job's work folder: the state folder's, and read and execute for the
// local Administrators group, under which the installer may run.
std::wstring workFolderSddl();

// The state record of a first run.
nlohmann::json defaultState();

}  // namespace detail

}  // namespace wendrake::services::release
