#include "common/version.h"

#include <gtest/gtest.h>

#include "build_config.h"
#include "tests/support/version_cases.h"

namespace {

using Parts = std::array<uint32_t, 4>;

// The same table decides the release manager's parser (tests/services/release_documents_test.cpp).
TEST(ParseVersion, AcceptsTheGrammarAndRefusesEverythingElse) {
  for (wendrake::testing::VersionCase const& c : wendrake::testing::kVersionCases) {
    Parts parts{};
    bool valid = wendrake::common::parse_version(wendrake::testing::WideVersion(c.text), parts);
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
