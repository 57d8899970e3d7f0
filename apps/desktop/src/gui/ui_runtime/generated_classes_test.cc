// Generated classes over the in-memory backend: what controller tests rely on.
#include <gtest/gtest.h>

#include <stdexcept>

#include "gui/ui/runtime_test_window.h"
#include "gui/ui_runtime/memory_backend.h"
#include "gui/ui_runtime/vector_model.h"

namespace brennvale::ui {
namespace {

// Drives a freshly built window through its typed setters, getters, callbacks and globals, then
// reads the memory backend behind it to see which writes counted as changes and whether a handler
// is bound. Window state and struct conversion are checked the same way, through the public calls.
// The tests outside the fixture cover creation from a factory that yields no backend, and the
// observers of VectorModel without any window.
class GeneratedClassesTest : public ::testing::Test {
 protected:
  // Must stay declared above window_: members initialise in declaration order, and create() takes
  // this factory.
  MemoryBackendFactory factory_;
  std::shared_ptr<RuntimeTestWindow> window_ = RuntimeTestWindow::create(factory_);
  // The cast is unchecked and holds only because window_ was built from a MemoryBackendFactory.
  MemoryBackend& memory() { return static_cast<MemoryBackend&>(window_->backend()); }
};

TEST_F(GeneratedClassesTest, PropertiesRoundTripWithTheirTypes) {
  window_->set_counter(7);
  window_->set_title_text("Remote");
  window_->set_rows({"a", "b"});
  // 2 x 1 pixels at four bytes each, hence eight bytes.
  Image img{2, 1, {1, 2, 3, 4, 5, 6, 7, 8}};
  window_->set_preview(img);
  EXPECT_EQ(window_->get_counter(), 7);
  EXPECT_EQ(window_->get_title_text(), "Remote");
  EXPECT_EQ(window_->get_rows(), (std::vector<SharedString>{"a", "b"}));
  EXPECT_EQ(window_->get_preview(), img);
  EXPECT_EQ(memory().component(), "RuntimeTestWindow");
}

TEST_F(GeneratedClassesTest, EqualWritesDoNotNotify) {
  window_->set_counter(1);
  window_->set_counter(1);
  window_->set_counter(2);
  // The writes 1, 1, 2 make two changes, as the repeated 1 is dropped. An empty component name
  // addresses the window's own properties; a global goes by its name.
  EXPECT_EQ(memory().ChangeCount("", "counter"), 2);
  window_->global<UiStrings>().set_connect("Verbinden");
  window_->global<UiStrings>().set_connect("Verbinden");
  EXPECT_EQ(memory().ChangeCount("UiStrings", "connect"), 1);
}

TEST_F(GeneratedClassesTest, CallbacksReturnTheHandlersResult) {
  EXPECT_FALSE(memory().HasHandler("", "clicked"));
  window_->on_clicked([](int counter) { return "clicked " + std::to_string(counter); });
  EXPECT_EQ(window_->invoke_clicked(3), "clicked 3");
  std::string typed;
  // The handler holds a reference to a local, so it must not be invoked once this body has ended.
  window_->on_key_typed([&](const SharedString& text) { typed += text; });
  window_->invoke_key_typed("ab");
  EXPECT_EQ(typed, "ab");
}

TEST_F(GeneratedClassesTest, ThrowingHandlerYieldsDefaultValue) {
  // The return type is spelled out because a body that only throws would deduce void.
  window_->on_clicked([](int) -> SharedString { throw std::runtime_error("boom"); });
  EXPECT_EQ(window_->invoke_clicked(1), "");
}

TEST_F(GeneratedClassesTest, UnboundCallbackYieldsDefaultValue) { EXPECT_EQ(window_->invoke_clicked(1), ""); }

TEST_F(GeneratedClassesTest, EachWindowOwnsItsGlobals) {
  // Both windows come from one factory, so differing values show that globals belong to the
  // window.
  auto other = RuntimeTestWindow::create(factory_);
  window_->global<GalleryStrings>().set_language(2);
  other->global<GalleryStrings>().set_language(6);
  window_->global<TrustStrings>().set_pairing_required("copy first");
  EXPECT_EQ(window_->global<GalleryStrings>().get_language(), 2);
  EXPECT_EQ(other->global<GalleryStrings>().get_language(), 6);
  EXPECT_EQ(other->global<TrustStrings>().get_pairing_required(), "");
}

TEST_F(GeneratedClassesTest, WindowStates) {
  // Taken before show() and never fetched again, yet it reports each later state.
  auto w = window_->window();
  EXPECT_FALSE(w.is_visible());
  window_->show();
  w.set_position(10, 20);
  w.set_size(640, 480);
  w.set_maximized(true);
  EXPECT_TRUE(w.is_visible());
  EXPECT_TRUE(w.is_maximized());
  EXPECT_FALSE(w.is_fullscreen());
  EXPECT_EQ(w.geometry().width, 640);
  EXPECT_EQ(w.geometry().y, 20);
  window_->hide();
  EXPECT_FALSE(w.is_visible());
}

TEST_F(GeneratedClassesTest, StructsConvertFieldByField) {
  Sponsor s{"Acme", Image{1, 1, {9, 9, 9, 255}}, "https://example.invalid"};
  Value v = ToValue(s);
  // Stops here on a wrong kind, before As reads the value as a struct.
  ASSERT_EQ(v.kind, Value::Kind::kStruct);
  EXPECT_EQ(As<Sponsor>(v), s);
  window_->global<SponsorDirectory>().set_sponsors({s});
  EXPECT_EQ(window_->global<SponsorDirectory>().get_sponsors(), std::vector<Sponsor>{s});
}

TEST_F(GeneratedClassesTest, SharedRowModelIsHeldNotCopied) {
  auto model = std::make_shared<VectorModel<SharedString>>(std::vector<SharedString>{"a"});
  window_->set_rows(model);
  window_->set_rows(model);
  EXPECT_EQ(memory().ChangeCount("", "rows"), 1) << "the same model again is an equal write";
  // Edits go to the model alone, with no further set_rows; the getter still sees "a" become "a",
  // "b" and then "A", "b".
  model->push_back("b");
  model->set_row_data(0, "A");
  EXPECT_EQ(window_->get_rows(), (std::vector<SharedString>{"A", "b"}));
  // Bound while empty, so the row read back below can only come from the later push_back.
  auto sponsors = std::make_shared<VectorModel<Sponsor>>();
  window_->global<SponsorDirectory>().set_sponsors(sponsors);
  sponsors->push_back(Sponsor{"Acme", Image{}, "https://example.invalid"});
  ASSERT_EQ(window_->global<SponsorDirectory>().get_sponsors().size(), 1u);
  EXPECT_EQ(window_->global<SponsorDirectory>().get_sponsors()[0].label, "Acme");
}

TEST(GeneratedClassesCreateTest, NoWindowWithoutABackend) {
  struct FailingFactory : BackendFactory {
    std::unique_ptr<ComponentBackend> Create(std::string_view) override { return nullptr; }
  } failing;
  EXPECT_EQ(RuntimeTestWindow::create(failing), nullptr);
}

TEST(VectorModelTest, AnObserverRemovedDuringAChangeIsNotCalled) {
  VectorModel<int> model({1, 2});
  std::vector<std::string> heard;
  // Declared ahead of both observers because the first captures it by reference; the real id
  // arrives before any row changes.
  ModelBase::ObserverId second = 0;
  model.AddObserver({[&](size_t, const Value&) {
                       heard.push_back("first");
                       model.RemoveObserver(second);
                     },
                     nullptr, nullptr});
  second = model.AddObserver({[&](size_t, const Value&) { heard.push_back("second"); }, nullptr, nullptr});
  model.set_row_data(0, 5);
  // The first observer now removes an id that is already gone, which must do no harm.
  model.set_row_data(1, 6);
  EXPECT_EQ(heard, (std::vector<std::string>{"first", "first"}));
}

TEST(VectorModelTest, NotifiesEachRowChange) {
  VectorModel<SharedString> model({"a", "b"});
  std::vector<std::string> events;
  auto id = model.AddObserver({
      [&](size_t row, const Value& v) { events.push_back("set " + std::to_string(row) + " " + v.string); },
      [&](size_t row, const Value& v) { events.push_back("add " + std::to_string(row) + " " + v.string); },
      [&](size_t row) { events.push_back("remove " + std::to_string(row)); },
  });
  model.set_row_data(1, "B");
  // Row 5 is past the two rows, so nothing changes and no event is sent.
  model.set_row_data(5, "ignored");
  model.push_back("c");
  model.insert(0, "z");
  // The rows are now z, a, B, c, so this removes "B" and leaves z, a, c.
  model.erase(2);
  model.erase(9);
  model.RemoveObserver(id);
  model.push_back("unseen");
  EXPECT_EQ(events, (std::vector<std::string>{"set 1 B", "add 2 c", "add 0 z", "remove 2"}));
  // Three rows were left, and "unseen" was still added after the observer had gone.
  ASSERT_EQ(model.RowCount(), 4u);
  EXPECT_EQ(*model.row_data(0), "z");
  EXPECT_EQ(model.row_data(4), nullptr);
}

}  // namespace
}  // namespace brennvale::ui
