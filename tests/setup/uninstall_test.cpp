// The uninstaller of a real installation, started by its UninstallString: the whole road, the checks
// that refuse before any change, and each way a run can end in part, followed by the retry that
// completes it. Every case compares the machine's state dump.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "setup/layout.h"
#include "setup/snapshots.h"
#include "tests/setup/cycle.h"

namespace wendrake::testing::setup {
namespace {

namespace detail = wendrake::setup::detail;

constexpr wchar_t kUninstallParent[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr wchar_t kConfirmText[] =
    L"卸载言屿 Windows 版？\n\n请先切换到微软拼音，并关闭正在使用言屿的应用。\n您的个人词库和收藏会保留。";
constexpr wchar_t kDoneText[] = L"言屿已卸载。您的个人词库和收藏已保留。";
constexpr wchar_t kRestartText[] =
    L"输入法注册和启动项已移除。部分正在使用的文件将于重启后清理，请重启电脑。个人资料已保留。";
constexpr wchar_t kCompanionBusyText[] =
    L"学习程序尚未退出，可能正在结束网络请求。安装资料已保留，卸载未开始。\n\n请从言屿托盘菜单退出，稍后再卸载。";
constexpr wchar_t kEntriesLeftPrefix[] =
    L"输入法已注销，但启动项或快捷方式尚未完整移除。安装器、阶段和卸载入口已保留。";
constexpr wchar_t kFilesLeftPrefix[] = L"输入法注册和启动项已移除，但部分文件既未能删除，也未能安排重启清理。";
constexpr wchar_t kEntryBackText[] = L"卸载记录尚未能完整删除。安装器与可重试卸载入口已保留，请稍后重试卸载。";
constexpr wchar_t kEntryLostPrefix[] = L"卸载记录删除失败，且系统卸载入口未能自动恢复。";
constexpr wchar_t kInstallerKeptText[] =
    L"输入法已注销，但安装器无法删除或安排重启清理。系统卸载入口与阶段已恢复，请关闭应用后重试卸载。";
constexpr wchar_t kInstallerKeptEntryLostPrefix[] =
    L"输入法已注销，但安装器无法删除或安排重启清理，系统卸载入口也未能自动恢复。";

using Guard = std::shared_ptr<void>;

std::wstring LastText(BoxRun const& run) { return run.boxes.empty() ? L"" : run.boxes.back().text; }

class UninstallTest : public CycleTest {};

// Installed, then uninstalled with its boxes and again with "--quiet"; then the same after an upgrade
// from 0.1.2, whose folder stays byte for byte. The running uninstaller cannot delete its own file, on
// Windows as under Wine, so it and the folder are left for the restart and the finishing box takes its
// restart form; the restart then leaves the machine as it was.
TEST_F(UninstallTest, WholeRoad) {
  InstallCurrent();
  BoxRun const shown = Uninstall(L"");
  ASSERT_TRUE(shown.finished);
  EXPECT_EQ(shown.exit_code, 0u);
  ASSERT_EQ(shown.boxes.size(), 2u);
  EXPECT_EQ(shown.boxes[0].title, L"言屿 · 卸载");
  EXPECT_EQ(shown.boxes[0].text, kConfirmText);
  EXPECT_EQ(shown.boxes[0].icon, static_cast<UINT>(MB_ICONQUESTION));
  EXPECT_EQ(shown.boxes[0].buttons.size(), 2u);
  EXPECT_EQ(shown.boxes[1].title, L"言屿");
  EXPECT_EQ(shown.boxes[1].text, kRestartText);
  EXPECT_EQ(shown.boxes[1].icon, static_cast<UINT>(MB_ICONINFORMATION));
  EXPECT_EQ(Unregisters(), 1u);
  EXPECT_EQ(ListFolder(target_.native()), std::vector<std::wstring>{L"WendrakeSetup.exe"});
  EXPECT_EQ(RestartDeletions(), (std::vector<std::wstring>{(target_ / L"WendrakeSetup.exe").native(), target_.native()}));
  EXPECT_SAME_STATE(pristine_, Settled());
  EXPECT_TRUE(ListFolder(root_.native()).empty());

  InstallCurrent();
  BoxRun const quiet = Uninstall();
  EXPECT_EQ(quiet.exit_code, 0u);
  EXPECT_TRUE(quiet.boxes.empty());
  EXPECT_EQ(RestartDeletions().size(), 2u);
  EXPECT_SAME_STATE(pristine_, Settled());

  ASSERT_EQ(Install(old_package_).exit_code, 0u);
  std::string const old_folder = Below(StateDump(), old_);
  ASSERT_EQ(Install(package_).exit_code, 0u);
  // A foreign legacy shortcut is left alone.
  MakeShortcut(detail::shortcut_path(true), L"C:\\elsewhere\\Wendrake.exe");
  std::vector<uint8_t> const foreign = ReadBytes(detail::shortcut_path(true).native());
  BoxRun const upgraded = Uninstall();
  EXPECT_EQ(upgraded.exit_code, 0u);
  EXPECT_EQ(RestartDeletions().size(), 2u);
  EXPECT_EQ(ReadBytes(detail::shortcut_path(true).native()), foreign);
  DeleteFileW(detail::shortcut_path(true).c_str());
  EXPECT_EQ(ListFolder(root_.native()), std::vector<std::wstring>{L"0.1.2"});
  EXPECT_SAME_STATE(old_folder, Below(StateDump(), old_));
  EXPECT_SAME_STATE(pristine_, DumpWithout(Settled(), old_));
}

}  // namespace
}  // namespace wendrake::testing::setup
