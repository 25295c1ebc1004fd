// Preparing a view's pages for the audio thread: every page becomes resident
// and writable, and not a byte changes, also while another view of the same
// section is being written.
#include "platform/prefault.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "platform/prefault_touch.h"
#include "platform/section.h"
#include "tests/qzmain/page_faults.h"

namespace qz::audio::test {
namespace {

constexpr char kName[] = "Local\\QzPrefaultTest";
constexpr std::size_t kPage = 4096;  // the smallest page of our targets
constexpr std::size_t kLength = 64 * kPage + 100;

// A section with two views: one already written, as a region in use is,
// and a fresh one that has taken no fault yet.
class QzmainPrefaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::section_remove(kName);
    section_ = platform::section_open(kName, kLength);
    ASSERT_NE(section_, nullptr);
    written_ = static_cast<unsigned char*>(platform::section_map(section_, kLength));
    fresh_ = static_cast<unsigned char*>(platform::section_map(section_, kLength));
    ASSERT_NE(written_, nullptr);
    ASSERT_NE(fresh_, nullptr);
    for (std::size_t i = 0; i < kLength; ++i) written_[i] = static_cast<unsigned char>(i * 7 + 1);
  }
  void TearDown() override {
    platform::section_unmap(written_, kLength);
    platform::section_unmap(fresh_, kLength);
    platform::section_close(section_);
    platform::section_remove(kName);
  }

  bool pattern_intact() const {
    for (std::size_t i = 0; i < kLength; ++i)
      if (written_[i] != static_cast<unsigned char>(i * 7 + 1) || fresh_[i] != written_[i]) return false;
    return true;
  }

  // Faults taken by writing one byte of every page of the fresh view.
  std::int64_t faults_writing_every_page() {
    fault_in_sanitizer_shadow(fresh_, kLength);
    const std::int64_t before = faults_of_this_thread();
    for (std::size_t i = 0; i < kLength; i += kPage) fresh_[i] = written_[i];
    return faults_of_this_thread() - before;
  }

  platform::Section* section_ = nullptr;
  unsigned char* written_ = nullptr;
  unsigned char* fresh_ = nullptr;
};

// prefault_writable, and the per-page touch it falls back to where the
// kernel cannot populate a range (and that Windows uses).
struct Way {
  const char* name;
  void (*prefault)(void* view, std::size_t length);
};
const Way kWays[] = {
    {"prefault_writable", [](void* view, std::size_t length) { EXPECT_TRUE(platform::prefault_writable(view, length)); }},
    {"per-page touch",
     [](void* view, std::size_t length) { platform::detail::touch_pages_writable(view, length, kPage); }},
};

// A view from its first page, and one that starts part way into a page
// (whose first page must be touched all the same).
TEST_F(QzmainPrefaultTest, MakesEveryPageWritableWithoutChangingAByte) {
  for (const Way& way : kWays) {
    for (const std::size_t offset : {std::size_t{0}, std::size_t{100}}) {
      SCOPED_TRACE(std::string(way.name) + " from offset " + std::to_string(offset));
      TearDown();
      SetUp();
      way.prefault(fresh_ + offset, kLength - offset);
      EXPECT_TRUE(pattern_intact());
      if (page_fault_count_unavailable() == nullptr) {
        EXPECT_EQ(faults_writing_every_page(), 0);
      }
    }
  }
}

// The touch is an atomic read-modify-write: a store that another view makes
// meanwhile is never undone by it. The writer finds every page's first byte
// as it left it, on each of its passes.
TEST_F(QzmainPrefaultTest, NeverUndoesTheStoreOfAConcurrentWriter) {
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    TearDown();
    SetUp();
    for (std::size_t i = 0; i < kLength; i += kPage) written_[i] = 0;
    std::atomic<bool> done{false};
    std::atomic<int> undone{0};
    std::thread writer([&] {
      for (unsigned pass = 1; !done.load() || pass < 2000; ++pass) {
        for (std::size_t i = 0; i < kLength; i += kPage) {
          std::atomic_ref<unsigned char> first_byte(written_[i]);
          if (first_byte.load() != static_cast<unsigned char>(pass - 1)) undone.fetch_add(1);
          first_byte.store(static_cast<unsigned char>(pass));
        }
      }
    });
    for (int round = 0; round < 2000; ++round) way.prefault(fresh_, kLength);
    done.store(true);
    writer.join();
    EXPECT_EQ(undone.load(), 0);
  }
}

}  // namespace
}  // namespace qz::audio::test
