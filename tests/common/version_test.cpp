#include "common/version.h"

#include <gtest/gtest.h>

#include "build_config.h"

namespace {

using Parts = std::array<uint32_t, 4>;

struct Case {
  std::wstring text;
  bool valid;
  Parts parts;
};

TEST(ParseVersion, AcceptsTheGrammarAndRefusesEverythingElse) {
  Case const cases[] = {
      {L"0.1.3", true, {0, 1, 3, 1000000}},
      {L"0.1.3-preview.2", true, {0, 1, 3, 2}},
      {L"999999.999999.999999-preview.999999", true, {999999, 999999, 999999, 999999}},
      {L"000000.0.00", true, {0, 0, 0, 1000000}},
      {L"01.002.0003-preview.000004", true, {1, 2, 3, 4}},
      {L"1000000.0.0", false, {}},
      {L"0.1000000.0", false, {}},
      {L"0.0.1000000", false, {}},
      {L"0.0.0-preview.1000000", false, {}},
      {L"", false, {}},
      {L"0..3", false, {}},
      {L".1.3", false, {}},
      {L"0.1.3.", false, {}},
      {L"0.1.", false, {}},
      {L"0.1", false, {}},
      {L"0.1.3.4", false, {}},
      {L"0.1.3-Preview.2", false, {}},
      {L"0.1.3-PREVIEW.2", false, {}},
      {L"0.1.3-preview.", false, {}},
      {L"0.1.3-preview", false, {}},
      {L"0.1.3-preview.2x", false, {}},
      {L"0.1.3-preview.2.1", false, {}},
      {L"0.1.3-beta.2", false, {}},
      {L" 0.1.3", false, {}},
      {L"0.1.3 ", false, {}},
      {L"+0.1.3", false, {}},
      {L"-0.1.3", false, {}},
      {L"0.\xFF11.3", false, {}},          // full-width digit one
      {L"0.\x0661.3", false, {}},          // Arabic-Indic digit one
      {std::wstring(L"0.1.3\0", 6), false, {}},
  };
  for (Case const& c : cases) {
    Parts parts{};
    bool valid = wendrake::common::parse_version(c.text, parts);
    EXPECT_EQ(valid, c.valid) << testing::PrintToString(c.text);
    if (c.valid && valid) {
      EXPECT_EQ(parts, c.parts) << testing::PrintToString(c.text);
    }
  }
}

TEST(ParseVersion, PreviewsOrderBelowTheirRelease) {
  Parts release{}, preview{}, laterPreview{};
  ASSERT_TRUE(wendrake::common::parse_version(wendrake::kVersionW, release));
  ASSERT_TRUE(wendrake::common::parse_version(std::wstring(wendrake::kVersionW) + L"-preview.2", preview));
  ASSERT_TRUE(wendrake::common::parse_version(std::wstring(wendrake::kVersionW) + L"-preview.10", laterPreview));
  EXPECT_LT(preview, release);
  EXPECT_LT(preview, laterPreview);
  EXPECT_LT(laterPreview, release);
}

}  // namespace
