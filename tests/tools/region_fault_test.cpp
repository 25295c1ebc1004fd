// A read of a region whose object another process truncated: the SIGBUS it
// raises ends the read, not the process (POSIX; a Windows section cannot
// shrink).
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "platform/section.h"
#include "tools/region_fault.h"

namespace qz::consumer {
namespace {

TEST(RegionFaultTest, AReadPastTheEndOfATruncatedObjectReturnsFalseAndTheProcessGoesOn) {
  constexpr std::size_t kSize = 1 << 20;
  const std::string name = "Local\\RegionFaultTest" + std::to_string(::getpid());
  platform::Section* section = platform::section_open(name.c_str(), kSize);
  ASSERT_NE(section, nullptr);
  auto* view = static_cast<std::uint64_t*>(platform::section_map(section, kSize));
  ASSERT_NE(view, nullptr);
  std::atomic_ref<std::uint64_t> last(view[kSize / 8 - 1]);
  std::uint64_t seen = 0;
  EXPECT_TRUE(survive_region_fault([&] { seen = last.load(); }));
  EXPECT_TRUE(platform::section_holds(section, kSize));

  const int fd = shm_open(platform::section_posix_name(name.c_str()).c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 4096), 0);  // as another process would
  EXPECT_FALSE(platform::section_holds(section, kSize));
  EXPECT_TRUE(platform::section_holds(section, 4096));
  EXPECT_FALSE(survive_region_fault([&] { seen = last.load(); }));
  EXPECT_FALSE(survive_region_fault([&] { last.store(1); })) << "a write faults alike";
  EXPECT_TRUE(survive_region_fault([&] { seen = view[0]; })) << "the page that is left reads";
  // Nested: the inner read's fault returns to the inner call only.
  bool inner = true;
  EXPECT_TRUE(survive_region_fault([&] { inner = survive_region_fault([&] { seen = last.load(); }); }));
  EXPECT_FALSE(inner);

  close(fd);
  platform::section_unmap(view, kSize);
  platform::section_close(section);
  platform::section_remove(name.c_str());
}

}  // namespace
}  // namespace qz::consumer
#endif
