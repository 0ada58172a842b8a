// The word panel's pure parts.
#include <gtest/gtest.h>

#include <string>

#include "app/app.h"

namespace wendrake::app {
namespace {

TEST(WordPanelTest, PresentLocalMeaning) {
  std::wstring const heading = L"本机词典 · 常见词义（未按语境筛选）";
  struct Case {
    std::wstring text;
    std::wstring want;
  };
  Case const cases[] = {
      {heading + L"\r\n\r\n你好\r\nhello\r\n", L"你好\r\nhello\r\n"},
      {heading + L"\r\n\r\n", L""},
      {heading + L"\n\r\n\r\r x", L" x"},         // only line breaks go with the heading
      {heading.substr(0, 18), heading.substr(0, 18)},  // begins like the heading, but is shorter
      {L"本机词典未就绪，请检查安装文件。", L"本机词典未就绪，请检查安装文件。"},
      {L"\r\n" + heading + L"\r\nx", L"\r\n" + heading + L"\r\nx"},
  };
  for (auto const& c : cases) EXPECT_EQ(ui::PresentLocalMeaning(c.text), c.want) << testing::PrintToString(c.text);
}

}  // namespace
}  // namespace wendrake::app
