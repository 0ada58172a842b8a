// The text service driven through the in-memory TSF host: activation, focus following, the reaction
// to edits, the password test, the caret and the candidate window's owner.
#include "ime/text_service.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "ime/module.h"
#include "ime/text_service_detail.h"
#include "tests/support/failing_new.h"
#include "tests/support/test_pipe_server.h"
#include "tests/support/tsf_host.h"

namespace {

using wendrake::ime::ComPtr;
using wendrake::ime::TextService;
using wendrake::test::Context;
using wendrake::test::TsfHost;

class TextServiceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    auto ledger = host->ledger;
    host.reset();
    EXPECT_EQ(ledger->live, 0) << "fake TSF objects still referenced after teardown";
    EXPECT_EQ(wendrake::ime::g_objects.load(), 0) << "text service or edit session leaked";
    EXPECT_EQ(wendrake::ime::CanUnloadNow(), S_OK) << "a learning-channel thread outlived its service";
  }

  TextService& service() { return *host->service(); }
  int calls(char const* method) const { return host->ledger->count(method); }

  // What the composition and sentence code does after a commit: `text` written at the selection in
  // the service's own write session, tracked as the sentence, the caret after it; optionally still
  // open as the service's composition.
  void Track(std::wstring const& text, bool composing = false) {
    TextService& s = service();
    HRESULT result = s.Request(s.context.get(), wendrake::ime::kSyncReadWrite, [&](TfEditCookie ec) -> HRESULT {
      ComPtr<ITfInsertAtSelection> insert;
      ComPtr<ITfRange> range;
      if (FAILED(s.context.query(insert)) ||
          FAILED(insert->InsertTextAtSelection(ec, TF_IAS_QUERYONLY, nullptr, 0, range.put())) ||
          FAILED(range->SetText(ec, 0, text.data(), static_cast<LONG>(text.size()))))
        return E_FAIL;
      if (composing) {
        ComPtr<ITfContextComposition> compositions;
        if (FAILED(s.context.query(compositions)) ||
            FAILED(compositions->StartComposition(ec, range.get(), static_cast<ITfCompositionSink*>(&s),
                                                  s.composition.put())))
          return E_FAIL;
        s.compositionText = text;
      } else {
        if (FAILED(range->Clone(s.sentenceRange.put())) ||
            FAILED(s.sentenceRange->SetGravity(ec, TF_GRAVITY_BACKWARD, TF_GRAVITY_BACKWARD)))
          return E_FAIL;
        s.sentence.text = wendrake::ime::Utf8(text);
        s.sentenceActive = true;
      }
      return s.Position(ec, range.get());
    }, true);
    ASSERT_EQ(result, S_OK);
  }

  bool Tracking() {
    TextService& s = service();
    return s.sentenceActive || s.sentenceRange || s.caretRange || s.composition || !s.sentence.text.empty();
  }

  std::unique_ptr<TsfHost> host = std::make_unique<TsfHost>();
};

// Activation

TEST_F(TextServiceTest, SecureModeIsRefusedBeforeAnythingIsMadeOrAdvised) {
  ASSERT_EQ(host->create(), S_OK);
  EXPECT_EQ(host->activate(TF_TMAE_SECUREMODE), E_ACCESSDENIED);
  EXPECT_EQ(calls("ITfKeystrokeMgr::AdviseKeyEventSink"), 0);
  EXPECT_EQ(host->threadMgr()->sinkCount(), 0u);
  EXPECT_FALSE(service().threadMgr);
  EXPECT_FALSE(service().engine);
  EXPECT_FALSE(service().channel);
}

TEST_F(TextServiceTest, ActivationAdvisesEverySinkAndASecondOneChangesNothing) {
  ASSERT_EQ(host->activate(), S_OK);
  TextService& s = service();
  EXPECT_EQ(s.threadMgr.get(), host->threadMgr());
  EXPECT_EQ(s.clientId, TsfHost::kClientId);
  EXPECT_TRUE(s.keySinkAdvised);
  EXPECT_TRUE(s.threadFocused);
  EXPECT_EQ(host->threadMgr()->keySink.get(), static_cast<ITfKeyEventSink*>(&s));
  EXPECT_TRUE(host->threadMgr()->keyForeground);
  EXPECT_EQ(host->threadMgr()->sinks<ITfThreadMgrEventSink>().size(), 1u);
  EXPECT_EQ(host->threadMgr()->sinks<ITfThreadFocusSink>().size(), 1u);
  EXPECT_EQ(s.context.get(), host->context());
  EXPECT_EQ(s.documentMgr.get(), host->document());
  EXPECT_EQ(host->context()->textEditSinks(), 1u);
  EXPECT_EQ(host->context()->textLayoutSinks(), 1u);
  EXPECT_EQ(host->threadMgr()->compartmentSinks->advised.size(), 1u) << "the keyboard's open state is watched";
  EXPECT_TRUE(s.engine && s.channel && s.dictionary);
  EXPECT_EQ(s.streamId.size(), 32u);

  EXPECT_EQ(host->processor()->Activate(host->threadMgr(), TsfHost::kClientId + 7), E_UNEXPECTED);
  EXPECT_EQ(s.clientId, TsfHost::kClientId);
  EXPECT_EQ(calls("ITfKeystrokeMgr::AdviseKeyEventSink"), 1);
  EXPECT_EQ(host->threadMgr()->sinkCount(), 2u);
  EXPECT_EQ(s.context.get(), host->context());
  EXPECT_EQ(host->context()->textEditSinks(), 1u);

  EXPECT_EQ(host->processor()->Activate(nullptr, TsfHost::kClientId), E_INVALIDARG);
}

TEST_F(TextServiceTest, DeactivationUndoesActivationAndKeepsTheOwnedObjects) {
  ASSERT_EQ(host->activate(), S_OK);
  TextService& s = service();
  auto* engine = s.engine.get();
  auto* channel = s.channel.get();
  s.englishMode = true;

  ASSERT_EQ(host->deactivate(), S_OK);
  EXPECT_FALSE(s.threadMgr);
  EXPECT_EQ(s.clientId, 0u);
  EXPECT_FALSE(s.keySinkAdvised);
  EXPECT_FALSE(s.threadFocused);
  EXPECT_FALSE(s.context);
  EXPECT_FALSE(s.documentMgr);
  EXPECT_EQ(s.threadMgrCookie, TF_INVALID_COOKIE);
  EXPECT_EQ(s.threadFocusCookie, TF_INVALID_COOKIE);
  EXPECT_EQ(s.textEditCookie, TF_INVALID_COOKIE);
  EXPECT_FALSE(host->threadMgr()->keySink);
  EXPECT_EQ(host->threadMgr()->sinkCount(), 0u);
  EXPECT_EQ(host->context()->textEditSinks(), 0u);
  EXPECT_EQ(host->context()->textLayoutSinks(), 0u);
  EXPECT_TRUE(host->threadMgr()->compartmentSinks->advised.empty());
  EXPECT_EQ(s.engine.get(), engine);
  EXPECT_EQ(s.channel.get(), channel);

  // A second Deactivate unadvises nothing twice.
  EXPECT_EQ(host->deactivate(), S_OK);
  EXPECT_EQ(calls("ITfSource::UnadviseSink"), 2);
  EXPECT_EQ(calls("ITfKeystrokeMgr::UnadviseKeyEventSink"), 1);

  // Every activation starts in Chinese mode with new owned objects.
  ASSERT_EQ(host->activate(), S_OK);
  EXPECT_FALSE(s.englishMode);
  EXPECT_NE(s.engine.get(), engine);
  EXPECT_NE(s.channel.get(), channel);
  EXPECT_TRUE(s.engine && s.channel);
  EXPECT_EQ(s.context.get(), host->context());
}

TEST_F(TextServiceTest, DeactivateWithoutActivationDoesNothing) {
  ASSERT_EQ(host->create(), S_OK);
  EXPECT_EQ(host->deactivate(), S_OK);
  EXPECT_EQ(calls("ITfKeystrokeMgr::UnadviseKeyEventSink"), 0);
  EXPECT_EQ(calls("ITfSource::UnadviseSink"), 0);
}

TEST(TextServiceActivation, AFailedAdviseStepLeavesAdviseAndUnadviseBalanced) {
  struct Step {
    char const* method;
    HRESULT failure;
    int keyUnadvised;
    int sinksUnadvised;
  };
  // E_INVALIDARG from the key sink is what Wine's thread manager answers inside Activate.
  Step const steps[] = {
      {"ITfKeystrokeMgr::AdviseKeyEventSink", E_INVALIDARG, 0, 0},
      {"ITfSource::AdviseSink(ITfThreadMgrEventSink)", E_FAIL, 1, 0},
      {"ITfSource::AdviseSink(ITfThreadFocusSink)", CONNECT_E_ADVISELIMIT, 1, 1},
  };
  for (Step const& step : steps) {
    SCOPED_TRACE(step.method);
    auto host = std::make_unique<TsfHost>();
    auto ledger = host->ledger;
    ledger->failures[step.method] = step.failure;
    EXPECT_EQ(host->activate(), step.failure);
    TextService& s = *host->service();
    EXPECT_FALSE(s.threadMgr);
    EXPECT_FALSE(s.keySinkAdvised);
    EXPECT_FALSE(s.context);
    EXPECT_EQ(s.threadMgrCookie, TF_INVALID_COOKIE);
    EXPECT_EQ(s.threadFocusCookie, TF_INVALID_COOKIE);
    EXPECT_FALSE(host->threadMgr()->keySink);
    EXPECT_EQ(host->threadMgr()->sinkCount(), 0u);
    EXPECT_EQ(host->context()->textEditSinks(), 0u);
    EXPECT_EQ(ledger->count("ITfKeystrokeMgr::UnadviseKeyEventSink"), step.keyUnadvised);
    EXPECT_EQ(ledger->count("ITfSource::UnadviseSink"), step.sinksUnadvised);

    // The failure left nothing behind that blocks the next activation.
    ledger->failures.clear();
    EXPECT_EQ(host->activate(), S_OK);
    host.reset();
    EXPECT_EQ(ledger->live, 0);
    EXPECT_EQ(wendrake::ime::g_objects.load(), 0);
  }
}

TEST(TextServiceActivation, AChannelThatCannotBeMadeCostsThePacketsNotTheActivation) {
  // One refused allocation walked through the activation, the first, then the second, and so on: the
  // first refusal that activates without a channel is the channel's own. Allocations of the engine
  // or the glossary path may fail the activation before that; none after it is reached here.
  for (int allowed = 0;; ++allowed) {
    SCOPED_TRACE(allowed);
    auto host = std::make_unique<TsfHost>();
    auto ledger = host->ledger;
    ASSERT_EQ(host->create(), S_OK);
    HRESULT result = E_UNEXPECTED;
    bool refused = false;
    {
      wendrake::testing::FailingNew failing(allowed, 1);
      result = host->activate();
      refused = failing.refused();
    }
    ASSERT_TRUE(refused) << "the activation came through every allocation without losing its channel";
    TextService& s = *host->service();
    // With the engine and the glossary reader made, the refusal was the channel's.
    ASSERT_FALSE(FAILED(result) && s.engine && s.dictionary && !s.channel) << "the channel failed the activation";
    if (result == S_OK && !s.channel) {
      EXPECT_TRUE(s.engine);
      EXPECT_TRUE(s.keySinkAdvised);
      EXPECT_NE(s.threadFocusCookie, TF_INVALID_COOKIE);
      EXPECT_TRUE(s.context);
      // The next activation makes one.
      EXPECT_EQ(host->deactivate(), S_OK);
      EXPECT_EQ(host->activate(), S_OK);
      EXPECT_TRUE(s.channel);
      host.reset();
      EXPECT_EQ(ledger->live, 0);
      EXPECT_EQ(wendrake::ime::CanUnloadNow(), S_OK);
      break;
    }
    host.reset();
    EXPECT_EQ(ledger->live, 0);
    EXPECT_EQ(wendrake::ime::CanUnloadNow(), S_OK);
  }
}

// Focus

TEST_F(TextServiceTest, FollowsTheFocusedTopContext) {
  ASSERT_EQ(host->activate(), S_OK);
  TextService& s = service();
  Context* first = host->context();
  auto second = host->newDocument();
  Context* secondBase = second->top();

  host->focus(second.get());
  EXPECT_EQ(s.context.get(), secondBase);
  EXPECT_EQ(s.documentMgr.get(), second.get());
  EXPECT_EQ(first->textEditSinks(), 0u);
  EXPECT_EQ(secondBase->textEditSinks(), 1u);

  Context* pushed = host->push(second.get());
  EXPECT_EQ(s.context.get(), pushed);
  EXPECT_EQ(secondBase->textEditSinks(), 0u);
  EXPECT_EQ(pushed->textEditSinks(), 1u);

  ComPtr<Context> popped(pushed);
  host->pop(second.get());
  EXPECT_EQ(s.context.get(), secondBase);
  EXPECT_EQ(popped->textEditSinks(), 0u);

  host->uninit(host->document());  // not the bound one
  EXPECT_EQ(s.context.get(), secondBase);
  host->uninit(second.get());
  EXPECT_FALSE(s.context);
  EXPECT_FALSE(s.documentMgr);
  EXPECT_EQ(secondBase->textEditSinks(), 0u);

  host->focus(host->document());
  EXPECT_EQ(s.context.get(), first);
  host->focus(nullptr);
  EXPECT_FALSE(s.context);
  EXPECT_EQ(first->textEditSinks(), 0u);
}

TEST_F(TextServiceTest, ThreadFocusAndKeyboardForegroundCancelAndRebind) {
  ASSERT_EQ(host->activate(), S_OK);
  TextService& s = service();
  Track(L"你好");
  host->threadFocus(false);
  EXPECT_FALSE(s.threadFocused);
  EXPECT_FALSE(Tracking());
  EXPECT_EQ(s.context.get(), host->context());  // losing the thread focus keeps the binding

  host->focus(nullptr);
  host->threadFocus(true);
  EXPECT_TRUE(s.threadFocused);
  EXPECT_FALSE(s.context);
  host->focus(host->document());
  EXPECT_EQ(s.context.get(), host->context());

  Track(L"你好");
  host->keyboardForeground(true);
  EXPECT_TRUE(Tracking());
  host->keyboardForeground(false);
  EXPECT_FALSE(Tracking());
}

TEST_F(TextServiceTest, AContextWhoseTextEditSinkFailsStaysBound) {
  host->ledger->failures["ITfSource::AdviseSink(ITfTextEditSink)"] = E_FAIL;
  ASSERT_EQ(host->activate(), S_OK);
  EXPECT_EQ(service().context.get(), host->context());
  EXPECT_EQ(service().textEditCookie, TF_INVALID_COOKIE);
  ASSERT_EQ(host->deactivate(), S_OK);
  EXPECT_EQ(calls("ITfSource::UnadviseSink(ITfTextEditSink)"), 0);
}

TEST_F(TextServiceTest, AFailingFocusQueryUnbinds) {
  ASSERT_EQ(host->activate(), S_OK);
  host->ledger->failures["ITfThreadMgr::GetFocus"] = E_FAIL;
  host->focus(host->document());
  EXPECT_FALSE(service().context);
}

// Edits

TEST_F(TextServiceTest, EndOfEditKeepsTrackingOnlyWhileItsTextAndCaretHold) {
  struct Case {
    char const* name;
    size_t length;                          // units of the tracked run
    std::function<void(TsfHost&, LONG)> edit;  // given the caret position after the run
    bool kept;
  };
  Case const cases[] = {
      {"its own write session", 2, [](TsfHost&, LONG) {}, true},
      {"a null record", 2, [](TsfHost& h, LONG) { h.context()->endEdit(0, true); }, false},
      {"a text change far from the run", 2, [](TsfHost& h, LONG) { h.insertAt(0, L"x"); }, false},
      {"a selection moved away", 2, [](TsfHost& h, LONG) { h.select(0, 0); }, false},
      {"a selection made on the run", 2, [](TsfHost& h, LONG caret) { h.select(caret - 1, caret); }, false},
      {"a selection set again at the caret", 2, [](TsfHost& h, LONG caret) { h.select(caret, caret); }, true},
      {"a run of 8192 units", 8192, [](TsfHost& h, LONG caret) { h.select(caret, caret); }, true},
      {"a run over 8192 units", 8193, [](TsfHost& h, LONG caret) { h.select(caret, caret); }, false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    host = std::make_unique<TsfHost>();
    host->type(L"hello ");
    ASSERT_EQ(host->activate(), S_OK);
    std::wstring run = c.length == 2 ? std::wstring(L"你好") : std::wstring(c.length, L'a');
    Track(run);
    ASSERT_TRUE(Tracking());
    c.edit(*host, static_cast<LONG>(6 + run.size()));
    EXPECT_EQ(service().sentenceActive, c.kept);
    EXPECT_EQ(static_cast<bool>(service().sentenceRange), c.kept);
    EXPECT_EQ(static_cast<bool>(service().caretRange), c.kept);
    EXPECT_EQ(service().sentence.text.empty(), !c.kept);
  }
}

TEST_F(TextServiceTest, CancelEndsTheCompositionInALaterSessionHoldingOnlyTheComposition) {
  ASSERT_EQ(host->activate(), S_OK);
  Track(L"nihao", true);
  ASSERT_TRUE(service().composition);
  Context* context = host->context();

  host->insertAt(0, L"x");  // another party's edit
  EXPECT_FALSE(service().composition);
  EXPECT_TRUE(service().compositionText.empty());
  EXPECT_EQ(context->compositions().size(), 1u) << "ended only in the queued session";
  ASSERT_EQ(context->queuedSessions(), 1u);
  EXPECT_EQ(host->pump(), 1);
  EXPECT_TRUE(context->compositions().empty());
  EXPECT_EQ(calls("ITfComposition::EndComposition"), 1);
}

// Deactivate must release every reference to the thread manager before it returns; the session that
// ends a cancelled composition runs later, and still leaves the letters typed.
TEST_F(TextServiceTest, DeactivateLetsTheThreadManagerGoBeforeTheCancelledCompositionEnds) {
  ULONG const before = host->threadMgr()->references();
  ASSERT_EQ(host->activate(), S_OK);
  Track(L"ni hao", true);
  service().compositionRaw = L"nihao";
  ASSERT_EQ(host->deactivate(), S_OK);
  ASSERT_EQ(host->context()->queuedSessions(), 1u);
  EXPECT_EQ(host->threadMgr()->references(), before);
  EXPECT_EQ(host->pump(), 1);
  EXPECT_TRUE(host->context()->compositions().empty());
  EXPECT_EQ(host->context()->document->text, L"nihao");
}

TEST_F(TextServiceTest, ResetInEditEndsTheCompositionAtOnce) {
  ASSERT_EQ(host->activate(), S_OK);
  Track(L"nihao", true);
  TextService& s = service();
  ASSERT_EQ(s.Request(s.context.get(), wendrake::ime::kSyncReadWrite,
                      [&](TfEditCookie ec) {
                        s.ResetInEdit(ec);
                        return S_OK;
                      },
                      true),
            S_OK);
  EXPECT_FALSE(s.composition);
  EXPECT_TRUE(host->context()->compositions().empty());
  EXPECT_EQ(host->context()->queuedSessions(), 0u);
}

TEST_F(TextServiceTest, OnlyItsOwnTerminatedCompositionIsDropped) {
  ASSERT_EQ(host->activate(), S_OK);
  Track(L"nihao", true);
  TextService& s = service();

  // A composition of somebody else.
  ComPtr<ITfComposition> other;
  ASSERT_EQ(host->write([&](TfEditCookie ec) {
    TF_SELECTION selection{};
    ULONG fetched = 0;
    ASSERT_EQ(host->context()->GetSelection(ec, TF_DEFAULT_SELECTION, 1, &selection, &fetched), S_OK);
    ComPtr<ITfRange> range;
    range.attach(selection.range);
    ASSERT_EQ(host->context()->StartComposition(ec, range.get(), nullptr, other.put()), S_OK);
  }), S_OK);
  EXPECT_EQ(s.OnCompositionTerminated(0, other.get()), S_OK);
  EXPECT_TRUE(s.composition);
  EXPECT_EQ(s.compositionText, L"nihao");

  host->context()->terminateCompositions();
  EXPECT_FALSE(s.composition);
  EXPECT_TRUE(s.compositionText.empty());
  EXPECT_EQ(calls("ITfComposition::EndComposition"), 0) << "a terminated composition is not ended again";
}

TEST_F(TextServiceTest, RequestReportsRefusalsAndSessionResults) {
  ASSERT_EQ(host->activate(), S_OK);
  TextService& s = service();
  EXPECT_EQ(s.Request(nullptr, wendrake::ime::kSyncRead, [](TfEditCookie) { return S_OK; }, true), E_FAIL);
  EXPECT_EQ(s.Request(s.context.get(), wendrake::ime::kSyncRead, [](TfEditCookie) { return S_FALSE; }, true), S_FALSE);
  // A write requested inside a read-only session is refused by TSF.
  HRESULT inner = S_OK;
  EXPECT_EQ(s.Request(s.context.get(), wendrake::ime::kSyncRead,
                      [&](TfEditCookie) {
                        inner = s.Request(s.context.get(), wendrake::ime::kSyncReadWrite,
                                          [](TfEditCookie) { return S_OK; }, true);
                        return S_OK;
                      },
                      true),
            S_OK);
  EXPECT_EQ(inner, TF_E_SYNCHRONOUS);
  host->ledger->failures["ITfContext::RequestEditSession"] = E_OUTOFMEMORY;
  EXPECT_EQ(s.Request(s.context.get(), wendrake::ime::kSyncRead, [](TfEditCookie) { return S_OK; }, true),
            E_OUTOFMEMORY);
  host->ledger->failures.clear();
  // An asynchronous session reports TF_S_ASYNC and runs when the application gets to it.
  bool ran = false;
  EXPECT_EQ(s.Request(s.context.get(), wendrake::ime::kAsyncReadWrite,
                      [&](TfEditCookie) {
                        ran = true;
                        return S_OK;
                      },
                      false),
            TF_S_ASYNC);
  EXPECT_FALSE(ran);
  host->pump();
  EXPECT_TRUE(ran);
  ASSERT_EQ(host->deactivate(), S_OK);
  EXPECT_EQ(s.Request(host->context(), wendrake::ime::kSyncRead, [](TfEditCookie) { return S_OK; }, true), E_FAIL);
}

TEST_F(TextServiceTest, EveryCancelSendsAResetPacketOfItsStream) {
  wendrake::tests::TestPipeServer companion(L"\\\\.\\pipe\\WendrakeLearning-" + wendrake::tests::CurrentUserSidString());
  ASSERT_TRUE(companion.serving());
  ASSERT_EQ(host->activate(), S_OK);  // binding the focused context cancels once
  ASSERT_TRUE(companion.waitEnded(1, 5000));
  Track(L"你好");
  host->insertAt(0, L"x");
  ASSERT_TRUE(companion.waitEnded(2, 5000));

  std::vector<std::string> packets = companion.messages();
  ASSERT_EQ(packets.size(), 2u);
  std::string const stream = "\"stream\":\"" + service().streamId + "\"";
  for (std::string const& packet : packets) {
    EXPECT_NE(packet.find("\"type\":\"reset\""), std::string::npos) << packet;
    EXPECT_NE(packet.find(stream), std::string::npos) << packet;
    EXPECT_NE(packet.find("\"text\":\"\",\"x\":0,\"y\":20}"), std::string::npos) << packet;
  }
}

TEST_F(TextServiceTest, KeysStillReachTheApplication) {
  ASSERT_EQ(host->activate(), S_OK);
  Track(L"你好");
  EXPECT_FALSE(host->keyDown('A'));
  EXPECT_FALSE(host->keyUp('A'));
  EXPECT_EQ(host->context()->document->text, L"你好a");
  EXPECT_FALSE(Tracking()) << "the application's typing is another party's edit";
  EXPECT_GE(calls("ITfContext::RequestEditSession"), 1);
}

// Password fields

TEST(TextServicePassword, FieldsLeftAlone) {
  using Arrange = std::function<void(TsfHost&)>;
  struct Case {
    char const* name;
    Arrange arrange;
    bool password;
  };
  auto scopes = [](std::vector<InputScope> list) {
    return [list](TsfHost& h) { h.context()->setup->scopes = list; };
  };
  auto failing = [](char const* method, std::vector<InputScope> list) {
    return [method, list](TsfHost& h) {
      h.context()->setup->scopes = list;
      h.ledger->failures[method] = E_FAIL;
    };
  };
  Case const cases[] = {
      {"a plain Edit", [](TsfHost&) {}, false},
      {"an Edit with ES_PASSWORD", [](TsfHost& h) { h.recreateEdit(L"Edit", ES_PASSWORD); }, true},
      {"a RichEdit", [](TsfHost& h) { h.recreateEdit(L"RichEdit20W", 0); }, false},
      {"a RichEdit with ES_PASSWORD", [](TsfHost& h) { h.recreateEdit(L"RichEdit20W", ES_PASSWORD); }, true},
      {"keyboard disabled on the context",
       [](TsfHost& h) { h.context()->setup->compartments[GUID_COMPARTMENT_KEYBOARD_DISABLED] = 1; }, true},
      {"keyboard disabled set to 0 on the context",
       [](TsfHost& h) { h.context()->setup->compartments[GUID_COMPARTMENT_KEYBOARD_DISABLED] = 0; }, false},
      {"keyboard disabled on the thread manager",
       [](TsfHost& h) { (*h.threadMgr()->compartments)[GUID_COMPARTMENT_KEYBOARD_DISABLED] = 1; }, true},
      {"keyboard disabled, empty context cleared",
       [](TsfHost& h) {
         h.context()->setup->compartments[GUID_COMPARTMENT_KEYBOARD_DISABLED] = 1;
         h.context()->setup->compartments[GUID_COMPARTMENT_EMPTYCONTEXT] = 0;
       },
       true},
      {"an empty context", [](TsfHost& h) { h.context()->setup->compartments[GUID_COMPARTMENT_EMPTYCONTEXT] = 1; }, true},
      {"an unreadable compartment",
       [](TsfHost& h) {
         h.context()->setup->compartments[GUID_COMPARTMENT_KEYBOARD_DISABLED] = 1;
         h.ledger->failures["ITfCompartment::GetValue"] = E_FAIL;
       },
       false},
      {"no selection", [](TsfHost& h) { h.context()->document->hasSelection = false; }, true},
      {"input scope IS_PASSWORD", scopes({IS_PASSWORD}), true},
      {"input scope IS_NUMERIC_PASSWORD", scopes({IS_NUMERIC_PASSWORD}), true},
      {"input scope IS_DEFAULT", scopes({IS_DEFAULT}), false},
      {"a password scope after another", scopes({IS_URL, IS_NUMERIC_PASSWORD}), true},
      {"a scope with further bits", scopes({static_cast<InputScope>(IS_PASSWORD | 0x40)}), false},
      {"an unreadable input-scope property", failing("ITfContext::GetProperty", {IS_PASSWORD}), false},
      {"an unreadable property value", failing("ITfReadOnlyProperty::GetValue", {IS_PASSWORD}), false},
      {"unreadable scopes", failing("ITfInputScope::GetInputScopes", {IS_PASSWORD}), false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = std::make_unique<TsfHost>();
    auto ledger = host->ledger;
    c.arrange(*host);
    bool password = !c.password;
    ASSERT_EQ(host->read([&](TfEditCookie ec) {
      password = wendrake::ime::detail::IsPassword(host->context(), host->threadMgr(), ec);
    }), S_OK);
    EXPECT_EQ(password, c.password);
    host.reset();
    EXPECT_EQ(ledger->live, 0);
  }
}

// Caret and owner window

TEST_F(TextServiceTest, CaretMeasuresTheRangeThenFallsBackToTheSystemCaretThenToTheLastRectangle) {
  ASSERT_EQ(host->activate(), S_OK);
  TextService& s = service();
  EXPECT_EQ(s.lastCaretRect.left, 0);
  EXPECT_EQ(s.lastCaretRect.bottom, 20);
  host->context()->setup->textExt = [](LONG, LONG) { return RECT{11, 22, 33, 44}; };

  auto caret = [&](bool withRange) {
    RECT rect{};
    EXPECT_EQ(host->read([&](TfEditCookie ec) {
      ComPtr<ITfRange> range;
      if (withRange) {
        TF_SELECTION selection{};
        ULONG fetched = 0;
        host->context()->GetSelection(ec, TF_DEFAULT_SELECTION, 1, &selection, &fetched);
        range.attach(selection.range);
      }
      rect = s.Caret(ec, range.get());
    }), S_OK);
    return rect;
  };
  auto same = [](RECT a, RECT b) { return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom; };

  // No range and no caretRange: the system caret of the focused Edit.
  ASSERT_EQ(GetFocus(), host->edit());
  POINT point{};
  ASSERT_TRUE(GetCaretPos(&point));
  ASSERT_TRUE(ClientToScreen(host->edit(), &point));
  EXPECT_TRUE(same(caret(false), RECT{point.x, point.y, point.x + 1, point.y + 20}));

  EXPECT_TRUE(same(caret(true), RECT{11, 22, 33, 44}));
  EXPECT_TRUE(same(s.lastCaretRect, RECT{11, 22, 33, 44}));

  // No usable view and no focus window: the last rectangle known.
  host->ledger->failures["ITfContextView::GetTextExt"] = E_FAIL;
  SetFocus(nullptr);
  EXPECT_TRUE(same(caret(true), RECT{11, 22, 33, 44}));
}

TEST_F(TextServiceTest, CaretOfAFreshServiceWithoutViewOrCaretIsTheInitialRectangle) {
  ASSERT_EQ(host->activate(), S_OK);
  host->ledger->failures["ITfContext::GetActiveView"] = E_FAIL;
  SetFocus(nullptr);
  RECT rect{1, 1, 1, 1};
  ASSERT_EQ(host->read([&](TfEditCookie ec) { rect = service().Caret(ec, nullptr); }), S_OK);
  EXPECT_EQ(rect.left, 0);
  EXPECT_EQ(rect.top, 0);
  EXPECT_EQ(rect.right, 0);
  EXPECT_EQ(rect.bottom, 20);
}

TEST_F(TextServiceTest, CandidateOwnerIsTheRootWindowOfThisThreadOnly) {
  ASSERT_EQ(host->activate(), S_OK);
  TextService& s = service();
  EXPECT_EQ(s.CandidateOwner(), host->window()) << "the view's Edit child gives its root";

  host->context()->setup->viewWindow = nullptr;  // no view window: the focus window
  EXPECT_EQ(s.CandidateOwner(), host->window());
  SetFocus(nullptr);
  EXPECT_EQ(s.CandidateOwner(), nullptr);

  HWND foreign = GetDesktopWindow();
  DWORD process = 0;
  GetWindowThreadProcessId(foreign, &process);
  ASSERT_NE(process, GetCurrentProcessId()) << "the desktop window serves as another process's window";
  host->context()->setup->viewWindow = foreign;
  EXPECT_EQ(s.CandidateOwner(), nullptr);

  HWND gone = CreateWindowExW(0, L"Static", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  DestroyWindow(gone);
  host->context()->setup->viewWindow = gone;
  EXPECT_EQ(s.CandidateOwner(), nullptr);

  // A window of this process on another UI thread: owning the popup would attach the threads' input.
  HANDLE made = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HWND other = nullptr;
  std::thread thread([&] {
    other = CreateWindowExW(0, L"Static", L"other thread", WS_OVERLAPPED, 0, 0, 50, 50, nullptr, nullptr, nullptr,
                            nullptr);
    SetEvent(made);
    WaitForSingleObject(done, INFINITE);
    DestroyWindow(other);
  });
  WaitForSingleObject(made, INFINITE);
  ASSERT_NE(other, nullptr);
  host->context()->setup->viewWindow = other;
  EXPECT_EQ(s.CandidateOwner(), nullptr);
  SetEvent(done);
  thread.join();
  CloseHandle(made);
  CloseHandle(done);
}

TEST(GlossaryPath, LiesBesideTheLibraryAndIsNoneWithoutAFolder) {
  EXPECT_EQ(wendrake::ime::detail::GlossaryPathIn(L""), L"");
  EXPECT_EQ(wendrake::ime::detail::GlossaryPathIn(L"C:\\Wendrake"), L"C:\\Wendrake\\Resources\\cedict.tsv");
  EXPECT_EQ(wendrake::ime::GlossaryPath(), wendrake::ime::ModuleDirectory() + L"\\Resources\\cedict.tsv");
}

}  // namespace
