// Two transfers wired to each other in one process, each on its own worker:
// offers, requests, staging in the private folder, withdrawal, invalid
// offers and failures midway. Every wait is on a condition.
#include "clipboard/clipboard_file_transfer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace brennvale::clipboard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Progress = ClipboardFileTransfer::ReceiveProgress;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// What one side saw: the messages it sent, the offers and the progress.
struct Side {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> sent;
  std::vector<std::pair<std::shared_ptr<ClipboardFilePromise>, uint32_t>> offers;
  std::vector<Progress> progress;
  // Decides whether a message of this side reaches the other.
  std::function<bool(const std::string&)> pass = [](const std::string&) { return true; };
  std::optional<uint64_t> epoch = 7;

  // Some conditions (a promise closing) come without a notify: re-checked
  // every few milliseconds.
  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      changed.wait_for(lock, 5ms);
    }
    return true;
  }
  bool SentType(FileMessageType type, uint32_t offer_id) {
    for (const std::string& m : sent) {
      const std::optional<FileMessage> parsed = ParseFileMessage(m);
      if (parsed && parsed->type == static_cast<uint8_t>(type) && parsed->offer_id == offer_id) return true;
    }
    return false;
  }
  std::optional<uint8_t> LastResult() {
    return progress.empty() ? std::nullopt : std::optional<uint8_t>(progress.back().result);
  }
};

class ClipboardFileTransferTest : public ::testing::Test {
 public:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("bv_clip_transfer_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "out");
    fs::create_directories(dir_ / "tmp");
    sender_ = Make(a_, b_);
    receiver_ = Make(b_, a_);
  }
  void TearDown() override {
    sender_.reset();
    receiver_.reset();
    fs::remove_all(dir_);
  }

  std::unique_ptr<ClipboardFileTransfer> Make(Side& self, Side& other) {
    ClipboardFileTransfer::Callbacks callbacks;
    callbacks.send = [this, &self, &other](const std::string& message) {
      bool pass = false;
      {
        std::lock_guard lock(self.mutex);
        self.sent.push_back(message);
        pass = self.pass(message);
      }
      self.changed.notify_all();
      ClipboardFileTransfer* peer = &other == &a_ ? sender_.get() : receiver_.get();
      if (pass && peer) peer->Enqueue(reinterpret_cast<const uint8_t*>(message.data()), message.size());
      return true;
    };
    callbacks.current_epoch = [&self] {
      std::lock_guard lock(self.mutex);
      return self.epoch;
    };
    callbacks.offer_received = [&self](std::shared_ptr<ClipboardFilePromise> promise, uint64_t, uint32_t id) {
      {
        std::lock_guard lock(self.mutex);
        self.offers.emplace_back(promise, id);
      }
      self.changed.notify_all();
    };
    callbacks.progress = [&self](const Progress& p) {
      {
        std::lock_guard lock(self.mutex);
        self.progress.push_back(p);
      }
      self.changed.notify_all();
    };
    ClipboardFileTransfer::Options options;
    options.now_ns = [this] { return clock_ns_.load(); };
    options.temp_directory = (dir_ / "tmp").string();
    return std::make_unique<ClipboardFileTransfer>(std::move(callbacks), options);
  }

  // The newest offer the receiver got, with a request handler that accepts
  // it the way the controller's does.
  std::pair<std::shared_ptr<ClipboardFilePromise>, uint32_t> AwaitOffer(size_t count = 1) {
    EXPECT_TRUE(b_.WaitFor([&] { return b_.offers.size() >= count; })) << "offer " << count;
    std::lock_guard lock(b_.mutex);
    if (b_.offers.size() < count) return {};
    auto offer = b_.offers.back();
    const uint32_t id = offer.second;
    offer.first->SetRequestHandler([this, id] { receiver_->AcceptOffer(id); });
    return offer;
  }

  fs::path File(const std::string& name, const std::string& content) {
    WriteFile(dir_ / "out" / name, content);
    return dir_ / "out" / name;
  }

  fs::path dir_;
  std::atomic<int64_t> clock_ns_{1'000'000'000};
  Side a_;  // offers
  Side b_;  // receives
  std::unique_ptr<ClipboardFileTransfer> sender_;
  std::unique_ptr<ClipboardFileTransfer> receiver_;
};

TEST_F(ClipboardFileTransferTest, PastedOfferIsReceivedIntoAPrivateFolderAndFulfilsThePromise) {
  const std::string big(200'000, 'x');  // several data frames
  sender_->OfferFiles({File("report.pdf", big).string(), File("notes", "n").string()});
  auto [promise, offer_id] = AwaitOffer();
  ASSERT_TRUE(promise);
  ASSERT_EQ(promise->entries().size(), 2u);
  EXPECT_EQ(promise->entries()[0].name, "report.pdf");
  EXPECT_EQ(promise->entries()[0].size, big.size());
  EXPECT_EQ(promise->entries()[1].name, "notes");
  // Nothing moves before the paste.
  EXPECT_FALSE(a_.SentType(FileMessageType::Data, offer_id));

  std::shared_ptr<const ClipboardFilePromise::Files> files = promise->Wait();
  ASSERT_TRUE(files);
  ASSERT_EQ(files->paths.size(), 2u);
  EXPECT_EQ(ReadFile(files->paths[0]), big);
  EXPECT_EQ(ReadFile(files->paths[1]), "n");
  struct stat info {};
  ASSERT_EQ(stat(files->staging_directory.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(fs::path(files->staging_directory).parent_path(), dir_ / "tmp");
  EXPECT_TRUE(b_.WaitFor([&] { return b_.LastResult() == 1; }));
  EXPECT_TRUE(b_.WaitFor([&] { return b_.SentType(FileMessageType::AllReceived, offer_id); }));
  {
    std::lock_guard lock(b_.mutex);
    EXPECT_EQ(b_.progress.front().result, 0);
    EXPECT_EQ(b_.progress.back().files_done, 2u);
    EXPECT_EQ(b_.progress.back().bytes_done, big.size() + 1);
  }
  // A second paste of the same promise needs no transfer.
  EXPECT_EQ(promise->Wait(), files);
  EXPECT_EQ(std::count_if(a_.sent.begin(), a_.sent.end(),
                          [](const std::string& m) { return m[0] == 8; }),
            1);
  // The received files live until their last holder lets go.
  const std::string staging = files->staging_directory;
  promise->Close();
  EXPECT_TRUE(fs::exists(staging));
  files.reset();
  EXPECT_FALSE(fs::exists(staging));
}

TEST_F(ClipboardFileTransferTest, WithdrawnOrSupersededOffersClose) {
  sender_->OfferFiles({File("a.txt", "a").string()});
  auto [first, first_id] = AwaitOffer();
  ASSERT_TRUE(first);
  sender_->OfferFiles({});  // the local clipboard let go of the files
  EXPECT_TRUE(b_.WaitFor([&] { return !first->IsOpen(); }));
  EXPECT_TRUE(a_.SentType(FileMessageType::Withdrawn, first_id));
  // A paste after the withdrawal gets nothing and asks for nothing.
  EXPECT_FALSE(first->Wait());
  EXPECT_FALSE(b_.SentType(FileMessageType::Request, first_id));

  // A receive under way ends cancelled when newer files are offered.
  a_.pass = [](const std::string& m) { return m[0] != static_cast<char>(FileMessageType::Data); };
  sender_->OfferFiles({File("b.txt", "b").string()});
  auto [second, second_id] = AwaitOffer(2);
  ASSERT_TRUE(second);
  std::thread paste([promise = second] { promise->Wait(); });
  ASSERT_TRUE(b_.WaitFor([&] { return b_.SentType(FileMessageType::Request, second_id); }));
  sender_->OfferFiles({File("c.txt", "c").string()});
  auto [third, third_id] = AwaitOffer(3);
  paste.join();
  EXPECT_FALSE(second->IsOpen());
  EXPECT_TRUE(b_.WaitFor([&] { return b_.LastResult() == 3; }));
  EXPECT_GT(third_id, second_id);
  EXPECT_TRUE(third->IsOpen());
}

TEST_F(ClipboardFileTransferTest, InvalidOffersAreDeclinedAndNeverReachTheController) {
  struct Case {
    const char* name;
    std::string list;
  };
  const std::vector<Case> cases = {
      {"duplicate id", R"([{"id":1,"name":"a","size":1},{"id":1,"name":"b","size":1}])"},
      {"name ..", R"([{"id":1,"name":"..","size":1}])"},
      {"name with /", R"([{"id":1,"name":"a/b","size":1}])"},
      {"size 2^63", R"([{"id":1,"name":"a","size":9223372036854775808}])"},
      {"not JSON", "["},
  };
  uint32_t id = 100;
  for (const Case& c : cases) {
    const std::string offer = BuildFileMessage(FileMessageType::Offer, ++id, c.list);
    receiver_->Enqueue(reinterpret_cast<const uint8_t*>(offer.data()), offer.size());
    EXPECT_TRUE(b_.WaitFor([&] { return b_.SentType(FileMessageType::Declined, id); })) << c.name;
  }
  // An offer while this side may not take offers is declined too.
  {
    std::lock_guard lock(b_.mutex);
    b_.epoch.reset();
  }
  const std::string unready = BuildFileMessage(FileMessageType::Offer, ++id, R"([{"id":1,"name":"a","size":1}])");
  receiver_->Enqueue(reinterpret_cast<const uint8_t*>(unready.data()), unready.size());
  EXPECT_TRUE(b_.WaitFor([&] { return b_.SentType(FileMessageType::Declined, id); }));
  {
    std::lock_guard lock(b_.mutex);
    b_.epoch = 7;
  }
  // An older offer id is ignored; a newer one (across the wrap) is taken.
  const std::string older = BuildFileMessage(FileMessageType::Offer, id - 50, R"([{"id":1,"name":"a","size":1}])");
  receiver_->Enqueue(reinterpret_cast<const uint8_t*>(older.data()), older.size());
  const std::string newer = BuildFileMessage(FileMessageType::Offer, id + 10, R"([{"id":1,"name":"a","size":1}])");
  receiver_->Enqueue(reinterpret_cast<const uint8_t*>(newer.data()), newer.size());
  auto [promise, taken] = AwaitOffer();
  EXPECT_EQ(taken, id + 10);
  std::lock_guard lock(b_.mutex);
  EXPECT_EQ(b_.offers.size(), 1u);
  EXPECT_FALSE(b_.SentType(FileMessageType::Declined, id - 50));
}

TEST_F(ClipboardFileTransferTest, OfferIdsKeepTheirOrderAcrossTheWrap) {
  uint32_t last = 0xFFFFFFF0u;
  const std::string first = BuildFileMessage(FileMessageType::Offer, last, R"([{"id":1,"name":"a","size":1}])");
  receiver_->Enqueue(reinterpret_cast<const uint8_t*>(first.data()), first.size());
  AwaitOffer(1);
  const std::string wrapped = BuildFileMessage(FileMessageType::Offer, 5, R"([{"id":1,"name":"a","size":1}])");
  receiver_->Enqueue(reinterpret_cast<const uint8_t*>(wrapped.data()), wrapped.size());
  auto [promise, taken] = AwaitOffer(2);
  EXPECT_EQ(taken, 5u);
}

TEST_F(ClipboardFileTransferTest, FailuresMidwayEndTheReceiveAsFailed) {
  struct Case {
    const char* name;
    // Breaks the transfer after the offer arrived and before the paste.
    std::function<void(ClipboardFileTransferTest&, const fs::path&)> breakage;
    FileMessageType answer;  // what the failing side sends
    bool receiver_answers;
  };
  const std::vector<Case> cases = {
      {"no private folder",
       [](ClipboardFileTransferTest& t, const fs::path&) { fs::remove_all(t.dir_ / "tmp"); },
       FileMessageType::Declined, true},
      {"the file changed size", [](ClipboardFileTransferTest&, const fs::path& file) { WriteFile(file, "longer"); },
       FileMessageType::SenderFailed, false},
      {"the file is gone", [](ClipboardFileTransferTest&, const fs::path& file) { fs::remove(file); },
       FileMessageType::SenderFailed, false},
      {"a renamed frame",
       [](ClipboardFileTransferTest& t, const fs::path&) {
         std::lock_guard lock(t.a_.mutex);
         // The first data frame arrives with another name of the same length.
         t.a_.pass = [&t](const std::string& m) {
           if (m[0] != static_cast<char>(FileMessageType::Data)) return true;
           std::string forged = m;
           forged[5 + 31] ^= 1;
           t.receiver_->Enqueue(reinterpret_cast<const uint8_t*>(forged.data()), forged.size());
           return false;
         };
       },
       FileMessageType::Declined, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(dir_ / "tmp");
    const size_t offers = b_.offers.size();
    const fs::path file = File("f.bin", "12345");
    sender_->OfferFiles({file.string()});
    auto [promise, id] = AwaitOffer(offers + 1);
    ASSERT_TRUE(promise);
    c.breakage(*this, file);
    EXPECT_FALSE(promise->Wait());
    Side& failing = c.receiver_answers ? b_ : a_;
    EXPECT_TRUE(failing.WaitFor([&] { return failing.SentType(c.answer, id); }));
    EXPECT_TRUE(b_.WaitFor([&] { return b_.LastResult() == 2; }));
    std::lock_guard lock(a_.mutex);
    a_.pass = [](const std::string&) { return true; };
  }
  // Nothing of the failed receives is left behind.
  EXPECT_TRUE(b_.WaitFor([&] { return fs::is_empty(dir_ / "tmp"); }));
}

TEST_F(ClipboardFileTransferTest, AReceiveSilentForSixtySecondsFails) {
  a_.pass = [](const std::string& m) { return m[0] != static_cast<char>(FileMessageType::Data); };
  sender_->OfferFiles({File("slow.bin", "data").string()});
  auto [promise, id] = AwaitOffer();
  std::thread paste([p = promise] { p->Wait(); });
  ASSERT_TRUE(b_.WaitFor([&] { return b_.SentType(FileMessageType::Request, id); }));
  {
    // The sender falls silent too, so its own give-up cannot come first.
    std::lock_guard lock(a_.mutex);
    a_.pass = [](const std::string&) { return false; };
  }
  clock_ns_ += 61'000'000'000;
  EXPECT_TRUE(b_.WaitFor([&] { return b_.LastResult() == 2; }));
  EXPECT_TRUE(b_.SentType(FileMessageType::Declined, id));
  paste.join();
  EXPECT_FALSE(promise->IsOpen());
}

TEST_F(ClipboardFileTransferTest, ResetEndsOffersInBothDirections) {
  sender_->OfferFiles({File("x.txt", "x").string()});
  auto [promise, id] = AwaitOffer();
  receiver_->Reset();
  EXPECT_TRUE(b_.WaitFor([&] { return !promise->IsOpen(); }));
  EXPECT_TRUE(b_.WaitFor([&] { return b_.SentType(FileMessageType::Declined, id); }));
  EXPECT_EQ(receiver_->incoming_offer(), 0u);
}

}  // namespace
}  // namespace brennvale::clipboard
