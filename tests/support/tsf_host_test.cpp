// The test host's document model: anchors follow edits by their gravity, and cookies are checked.
#include "tests/support/tsf_host.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using wendrake::test::Fake;
using wendrake::test::HostLedger;
using wendrake::test::Make;
using wendrake::test::Range;
using wendrake::test::TsfHost;

TEST(TsfHostDocument, AnchorsFollowAnInsertionByTheirGravity) {
  struct Case {
    char const* name;
    LONG start, end;
    TfGravity startGravity, endGravity;
    LONG insertAt;
    LONG expectedStart, expectedEnd;
  };
  constexpr auto B = TF_GRAVITY_BACKWARD;
  constexpr auto F = TF_GRAVITY_FORWARD;
  Case const cases[] = {
      {"collapsed, backward", 2, 2, B, B, 2, 2, 2},
      {"collapsed, forward", 2, 2, F, F, 2, 4, 4},
      {"collapsed, the default gravities", 2, 2, B, F, 2, 2, 4},
      {"text typed at a backward end stays out", 0, 2, B, B, 2, 0, 2},
      {"text typed inside", 1, 3, B, B, 2, 1, 5},
      {"text typed before", 3, 4, B, B, 2, 5, 6},
      {"text typed after", 0, 1, F, F, 2, 0, 1},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = std::make_unique<TsfHost>();
    auto ledger = host->ledger;
    host->type(L"abcd");
    {
      auto range = Make<Range>(ledger, host->context()->document, c.start, c.end, c.startGravity, c.endGravity);
      host->insertAt(c.insertAt, L"XY");
      EXPECT_EQ(host->context()->document->text, L"abXYcd");
      EXPECT_EQ(range->start.pos, c.expectedStart);
      EXPECT_EQ(range->end.pos, c.expectedEnd);
    }
    host.reset();
    EXPECT_EQ(ledger->live, 0);
  }
}

TEST(TsfHostDocument, SetTextCoversTheNewTextAndMovesWhatFollows) {
  TsfHost host;
  host.type(L"abcdef");
  auto const& document = host.context()->document;
  auto replaced = Make<Range>(host.ledger, document, 1, 3);
  auto after = Make<Range>(host.ledger, document, 3, 6, TF_GRAVITY_BACKWARD, TF_GRAVITY_BACKWARD);
  ASSERT_EQ(host.write([&](TfEditCookie ec) { ASSERT_EQ(replaced->SetText(ec, 0, L"WXYZ", 4), S_OK); }), S_OK);
  EXPECT_EQ(document->text, L"aWXYZdef");
  EXPECT_EQ(replaced->start.pos, 1);
  EXPECT_EQ(replaced->end.pos, 5);
  EXPECT_EQ(after->start.pos, 5);
  EXPECT_EQ(after->end.pos, 8);

  ASSERT_EQ(host.write([&](TfEditCookie ec) { ASSERT_EQ(replaced->SetText(ec, 0, L"", 0), S_OK); }), S_OK);
  EXPECT_EQ(document->text, L"adef");
  EXPECT_EQ(after->start.pos, 1);
}

TEST(TsfHostDocument, CookiesGrantOnlyTheirOwnSessionAndAccess) {
  TsfHost host;
  host.type(L"abc");
  auto range = Make<Range>(host.ledger, host.context()->document, 0, 3);
  wchar_t text[8] = {};
  ULONG length = 0;
  TfEditCookie old = 0;
  ASSERT_EQ(host.read([&](TfEditCookie ec) {
    old = ec;
    EXPECT_EQ(range->GetText(ec, 0, text, 8, &length), S_OK);
    EXPECT_EQ(range->GetText(ec + 1, 0, text, 8, &length), TF_E_NOLOCK);
    EXPECT_EQ(range->SetText(ec, 0, L"x", 1), TF_E_NOLOCK) << "a read-only cookie cannot write";
  }), S_OK);
  EXPECT_EQ(std::wstring(text, length), L"abc");
  EXPECT_EQ(range->GetText(old, 0, text, 8, &length), TF_E_NOLOCK) << "the session has ended";

  // GetText reads at most the buffer and never more than the range.
  ASSERT_EQ(host.read([&](TfEditCookie ec) {
    EXPECT_EQ(range->GetText(ec, 0, text, 2, &length), S_OK);
    EXPECT_EQ(length, 2u);
  }), S_OK);
}

// A transitory context keeps only what its compositions cover: the rest leaves for the application at
// the end of each write session, and the application's own typing never enters it.
TEST(TsfHostTransitory, TextOutsideTheCompositionsLeavesForTheApplication) {
  wendrake::test::HostOptions options;
  options.transitory = true;
  TsfHost host(options);
  auto* context = host.context();
  TF_STATUS status{};
  ASSERT_EQ(context->GetStatus(&status), S_OK);
  EXPECT_EQ(status.dwStaticFlags, static_cast<DWORD>(TF_SS_TRANSITORY));

  wendrake::ime::ComPtr<ITfComposition> composition;
  ASSERT_EQ(host.write([&](TfEditCookie ec) {
    wendrake::ime::ComPtr<ITfRange> committed;
    ASSERT_EQ(context->InsertTextAtSelection(ec, 0, L"ab", 2, committed.put()), S_OK);
    wendrake::ime::ComPtr<ITfRange> composing;
    ASSERT_EQ(context->InsertTextAtSelection(ec, TF_IAS_QUERYONLY, nullptr, 0, composing.put()), S_OK);
    ASSERT_EQ(composing->SetText(ec, 0, L"ni", 2), S_OK);
    ASSERT_EQ(context->StartComposition(ec, composing.get(), nullptr, composition.put()), S_OK);
    EXPECT_EQ(context->document->text, L"abni") << "within the session all of it is there";
  }), S_OK);
  EXPECT_EQ(context->document->text, L"ni");
  EXPECT_EQ(context->document->delivered, L"ab");
  auto* covered = context->compositions().front()->range.get();
  EXPECT_EQ(covered->start.pos, 0);
  EXPECT_EQ(covered->end.pos, 2);

  host.type(L"x");
  EXPECT_EQ(context->document->text, L"ni");
  EXPECT_EQ(host.text(), L"abxni");

  ASSERT_EQ(host.write([&](TfEditCookie ec) { ASSERT_EQ(composition->EndComposition(ec), S_OK); }), S_OK);
  EXPECT_EQ(context->document->text, L"");
  EXPECT_EQ(host.text(), L"abxni");
}

// A key sink that claims one key in the test and eats it only when told to.
class RecordingKeySink final : public Fake<ITfKeyEventSink> {
 public:
  RecordingKeySink(std::shared_ptr<HostLedger> ledger, WPARAM claimed, bool eats)
      : Fake(std::move(ledger)), claimed_(claimed), eats_(eats) {}

  STDMETHODIMP OnSetFocus(BOOL) override { return S_OK; }
  STDMETHODIMP OnTestKeyDown(ITfContext* ctx, WPARAM vk, LPARAM, BOOL* eaten) override {
    log += "test-down ";
    context = ctx;
    *eaten = vk == claimed_;
    return S_OK;
  }
  STDMETHODIMP OnKeyDown(ITfContext*, WPARAM vk, LPARAM lParam, BOOL* eaten) override {
    log += "down ";
    shiftDown = (GetKeyState(VK_SHIFT) & 0x8000) != 0;
    keyDown = (GetKeyState(static_cast<int>(vk)) & 0x8000) != 0;
    repeat = lParam & 0xFFFF;
    *eaten = eats_;
    return S_OK;
  }
  STDMETHODIMP OnTestKeyUp(ITfContext*, WPARAM, LPARAM, BOOL* eaten) override {
    log += "test-up ";
    *eaten = FALSE;
    return S_OK;
  }
  STDMETHODIMP OnKeyUp(ITfContext*, WPARAM, LPARAM, BOOL* eaten) override {
    log += "up ";
    *eaten = FALSE;
    return S_OK;
  }
  STDMETHODIMP OnPreservedKey(ITfContext*, REFGUID, BOOL* eaten) override {
    *eaten = FALSE;
    return S_OK;
  }

  std::string log;
  ITfContext* context = nullptr;
  bool shiftDown = false;
  bool keyDown = false;
  LPARAM repeat = 0;

 private:
  WPARAM claimed_;
  bool eats_;
};

TEST(TsfHostKeys, AClaimedKeyGoesToOnKeyDownAndOnlyAnUneatenKeyIsTyped) {
  struct Case {
    char const* name;
    WPARAM claimed;
    bool eats;
    char const* log;
    wchar_t const* text;
  };
  Case const cases[] = {
      {"not claimed", 0, false, "test-down test-up ", L"a"},
      {"claimed, not eaten", 'A', false, "test-down down test-up ", L"a"},
      {"claimed and eaten", 'A', true, "test-down down test-up ", L""},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = std::make_unique<TsfHost>();
    auto ledger = host->ledger;
    {
      auto sink = Make<RecordingKeySink>(ledger, c.claimed, c.eats);
      ASSERT_EQ(host->threadMgr()->AdviseKeyEventSink(TsfHost::kClientId, sink.get(), TRUE), S_OK);
      EXPECT_EQ(host->keyDown('A'), c.eats);
      host->keyUp('A');
      EXPECT_EQ(sink->log, c.log);
      EXPECT_EQ(sink->context, host->context());
      EXPECT_EQ(host->context()->document->text, c.text);
      if (c.claimed) {
        EXPECT_TRUE(sink->keyDown) << "the key state shows the key down during its callbacks";
        EXPECT_FALSE(sink->shiftDown);
        EXPECT_EQ(sink->repeat, 1);
      }
      EXPECT_FALSE(GetKeyState('A') & 0x8000) << "released again";
      ASSERT_EQ(host->threadMgr()->UnadviseKeyEventSink(TsfHost::kClientId), S_OK);
    }
    host.reset();
    EXPECT_EQ(ledger->live, 0);
  }
}

}  // namespace
