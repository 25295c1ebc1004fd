#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/section.h"
#include "tests/support/process.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using qz::platform::Section;

constexpr std::size_t kSize = 3 * 4096 + 100;  // not a whole number of pages

// A name no other test (or test process) uses.
std::string unique_name(const char* what) {
  static int counter = 0;
  return std::string("Local\\QzPlatformTest-") + what + "-" + std::to_string(qz::platform::process_id()) + "-" +
         std::to_string(++counter);
}

std::atomic<std::uint64_t>* word_at(void* view, std::size_t offset) {
  return reinterpret_cast<std::atomic<std::uint64_t>*>(static_cast<unsigned char*>(view) + offset);
}

// Opens and maps a section for one test, and removes it afterwards.
struct OpenSection {
  explicit OpenSection(const char* what, std::size_t mapped = kSize) : name(unique_name(what)), length(mapped) {
    section = qz::platform::section_open(name.c_str(), kSize);
    view = qz::platform::section_map(section, length);
  }
  ~OpenSection() {
    qz::platform::section_unmap(view, length);
    qz::platform::section_close(section);
    qz::platform::section_remove(name.c_str());
  }
  std::string name;
  std::size_t length;
  Section* section = nullptr;
  void* view = nullptr;
};

TEST(Section, NewSectionIsZeroFilled) {
  OpenSection s("zero");
  ASSERT_NE(s.section, nullptr);
  ASSERT_NE(s.view, nullptr);
  const auto* bytes = static_cast<const unsigned char*>(s.view);
  EXPECT_TRUE(std::all_of(bytes, bytes + kSize, [](unsigned char b) { return b == 0; }));
}

TEST(Section, SecondOpenAndPrefixMapSeeTheSameBytes) {
  OpenSection first("shared");
  ASSERT_NE(first.view, nullptr);
  word_at(first.view, 0)->store(0x1122334455667788u);
  word_at(first.view, kSize - 100)->store(42);

  Section* again = qz::platform::section_open(first.name.c_str(), kSize);
  ASSERT_NE(again, nullptr);
  void* whole = qz::platform::section_map(again, kSize);
  void* prefix = qz::platform::section_map(again, 56);
  ASSERT_NE(whole, nullptr);
  ASSERT_NE(prefix, nullptr);
  EXPECT_EQ(word_at(whole, 0)->load(), 0x1122334455667788u);
  EXPECT_EQ(word_at(whole, kSize - 100)->load(), 42u);
  EXPECT_EQ(word_at(prefix, 0)->load(), 0x1122334455667788u);
  word_at(prefix, 8)->store(7);
  EXPECT_EQ(word_at(first.view, 8)->load(), 7u);
  qz::platform::section_unmap(prefix, 56);
  qz::platform::section_unmap(whole, kSize);
  qz::platform::section_close(again);
}

TEST(Section, MappingMoreThanTheSectionFails) {
  OpenSection s("toolong");
  ASSERT_NE(s.section, nullptr);
  EXPECT_EQ(qz::platform::section_map(s.section, kSize + 1'000'000), nullptr);
}

TEST(Section, AnotherProcessSeesAndWritesTheSameContent) {
  OpenSection s("crossprocess");
  ASSERT_NE(s.view, nullptr);
  word_at(s.view, 16)->store(123456789012345u);
  const std::string probe = qz::test::sibling_program("section_probe");
  const std::string size = std::to_string(kSize);

  const auto read = qz::test::run_process(probe, {"read", s.name, size, "16"});
  EXPECT_EQ(read.exit_code, 0);
  EXPECT_EQ(read.output.substr(0, read.output.find_first_of("\r\n")), "123456789012345");

  const auto write = qz::test::run_process(probe, {"write", s.name, size, "4096", "987654321"});
  EXPECT_EQ(write.exit_code, 0);
  EXPECT_EQ(word_at(s.view, 4096)->load(), 987654321u);
}

TEST(Clock, TickAgreesBetweenProcesses) {
  const std::string probe = qz::test::sibling_program("section_probe");
  for (int round = 0; round < 3; ++round) {
    const std::uint64_t before = qz::platform::tick_ms();
    const auto child = qz::test::run_process(probe, {"tick"});
    const std::uint64_t after = qz::platform::tick_ms();
    ASSERT_EQ(child.exit_code, 0);
    const std::uint64_t theirs = std::stoull(child.output);
    // The child's reading lies between ours, give or take the clock's grain.
    EXPECT_GE(theirs + 5, before);
    EXPECT_LE(theirs, after + 5);
  }
}

// The tick counts milliseconds: over a sleep it advances by the sleep's
// length as the steady clock measures it, give or take its grain (the
// coarsest tick in use is GetTickCount64's 15.6 ms). Only the tick's reads
// sit inside the steady clock's, so a slow machine widens the upper bound,
// never breaks it; a tick in any other unit lands far outside.
TEST(Clock, TickCountsMillisecondsOfTheSteadyClock) {
  using namespace std::chrono;
  constexpr std::int64_t kSleepMs = 200;
  constexpr std::int64_t kGrainMs = 16;
  const auto steady_before = steady_clock::now();
  const std::uint64_t before = qz::platform::tick_ms();
  std::this_thread::sleep_for(milliseconds(kSleepMs));
  const std::uint64_t after = qz::platform::tick_ms();
  const auto steady_ms = duration_cast<milliseconds>(steady_clock::now() - steady_before).count();
  const auto advanced = static_cast<std::int64_t>(after - before);
  EXPECT_GE(advanced, kSleepMs - kGrainMs);
  EXPECT_LE(advanced, steady_ms + kGrainMs);
}

TEST(Clock, CounterAdvancesAndProcessIdIsStable) {
  const std::uint64_t a = qz::platform::high_resolution_counter();
  std::uint64_t b = a;
  for (int i = 0; i < 1'000'000 && b == a; ++i) b = qz::platform::high_resolution_counter();
  EXPECT_GT(b, a);
  EXPECT_EQ(qz::platform::process_id(), qz::platform::process_id());
  EXPECT_NE(qz::platform::process_id(), 0u);
}

#if !defined(_WIN32)

// An object made behind the platform layer's back, under the name it maps to.
struct ForeignObject {
  ForeignObject(const std::string& section_name, off_t size, mode_t mode = 0600)
      : posix(qz::platform::section_posix_name(section_name.c_str())) {
    fd = shm_open(posix.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) fchmod(fd, mode);  // the mode as given, whatever the umask
    if (fd >= 0 && size > 0 && ftruncate(fd, size) == 0) {
      void* view = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      std::memset(view, 0xAB, static_cast<std::size_t>(size));
      munmap(view, static_cast<std::size_t>(size));
    }
  }
  ~ForeignObject() {
    if (fd >= 0) close(fd);
    shm_unlink(posix.c_str());
  }
  off_t size() const {
    struct stat st {};
    fstat(fd, &st);
    return st.st_size;
  }
  mode_t mode() const {
    struct stat st {};
    fstat(fd, &st);
    return st.st_mode & 0777;
  }
  bool unchanged() const {
    const auto n = static_cast<std::size_t>(size());
    void* view = mmap(nullptr, n, PROT_READ, MAP_SHARED, fd, 0);
    const auto* bytes = static_cast<const unsigned char*>(view);
    const bool same = std::all_of(bytes, bytes + n, [](unsigned char b) { return b == 0xAB; });
    munmap(view, n);
    return same;
  }
  std::string posix;
  int fd = -1;
};

// The object is removed by another party right after the exclusive create
// found it and before it is opened: the opener tries again, and creates it.
TEST(PosixSection, AnObjectRemovedBetweenTheExclusiveCreateAndTheOpenIsMadeAnew) {
  const std::string name = unique_name("vanishing");
  ForeignObject existing(name, static_cast<off_t>(kSize));  // its destructor removes the new one too
  ASSERT_GE(existing.fd, 0);
  static int removals;
  removals = 0;
  qz::platform::set_section_between_opens([](const char* posix_name) {
    if (removals++ == 0) shm_unlink(posix_name);
  });
  qz::platform::SectionRefusal why = qz::platform::SectionRefusal::kFailed;
  qz::platform::Section* section = qz::platform::section_open(name.c_str(), kSize, &why);
  qz::platform::set_section_between_opens(nullptr);
  EXPECT_EQ(removals, 1);
  ASSERT_NE(section, nullptr) << "the retry creates the object";
  EXPECT_EQ(why, qz::platform::SectionRefusal::kNone);
  void* view = qz::platform::section_map(section, kSize);
  ASSERT_NE(view, nullptr);
  const auto* bytes = static_cast<const unsigned char*>(view);
  EXPECT_TRUE(std::all_of(bytes, bytes + kSize, [](unsigned char b) { return b == 0; })) << "a new, zero-filled one";
  qz::platform::section_unmap(view, kSize);
  qz::platform::section_close(section);
}

TEST(PosixSection, NameFollowsTheDocumentedRule) {
  const std::string name = qz::platform::section_posix_name("Local\\LirroQuazelleMainV1");
  const std::string session = std::getenv("QZ_SESSION") ? std::getenv("QZ_SESSION") : "default";
  EXPECT_EQ(name, "/qz-u" + std::to_string(geteuid()) + "-" + session + "-LirroQuazelleMainV1");
  EXPECT_EQ(qz::platform::section_posix_name("Local\\a/b\\c d"),
            "/qz-u" + std::to_string(geteuid()) + "-" + session + "-a_b_c_d");
}

TEST(PosixSection, NewObjectIsPrivateToTheUser) {
  OpenSection s("mode");
  ASSERT_NE(s.section, nullptr);
  struct stat st {};
  const int fd = shm_open(qz::platform::section_posix_name(s.name.c_str()).c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fstat(fd, &st), 0);
  close(fd);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
}

using qz::platform::SectionRefusal;

// Objects of ours under the name that cannot be the section: too small, or
// open to other users (any of them could inject data into the stream, and
// may hold a mapping already). Both openers refuse them, say why, and leave
// them as they are.
TEST(PosixSection, ExistingObjectThatCannotBeOursAloneIsRefusedAndLeftAlone) {
  struct Case {
    const char* name;
    off_t size;
    mode_t mode;
    SectionRefusal why;
  };
  const Case cases[] = {
      {"too small", 4096, 0600, SectionRefusal::kTooSmall},
      {"everyone may read and write", static_cast<off_t>(kSize), 0666, SectionRefusal::kOpenToOthers},
      {"the group may write", static_cast<off_t>(kSize), 0620, SectionRefusal::kOpenToOthers},
      {"the group may read", static_cast<off_t>(kSize), 0640, SectionRefusal::kOpenToOthers},
      {"others may read", static_cast<off_t>(kSize), 0604, SectionRefusal::kOpenToOthers},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = unique_name("refused");
    ForeignObject object(name, c.size, c.mode);
    ASSERT_GE(object.fd, 0);
    SectionRefusal why = SectionRefusal::kNone;
    EXPECT_EQ(qz::platform::section_open(name.c_str(), kSize, &why), nullptr);
    EXPECT_EQ(why, c.why);
    why = SectionRefusal::kNone;
    EXPECT_EQ(qz::platform::section_open_existing(name.c_str(), kSize, &why), nullptr);
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(object.size(), c.size);
    EXPECT_EQ(object.mode(), c.mode);
    EXPECT_TRUE(object.unchanged());
  }
}

// A creator that died between making its object and sizing it leaves one
// of size 0. An observer leaves it so and says why; the next opener sizes
// it and uses it, at once, as the creator would have.
TEST(PosixSection, EmptyObjectOfOursIsSizedByTheNextOpener) {
  const std::string name = unique_name("empty");
  ForeignObject empty(name, 0);
  ASSERT_GE(empty.fd, 0);
  SectionRefusal why = SectionRefusal::kNone;
  EXPECT_EQ(qz::platform::section_open_existing(name.c_str(), kSize, &why), nullptr);
  EXPECT_EQ(why, SectionRefusal::kEmpty);
  EXPECT_EQ(empty.size(), 0);

  Section* section = qz::platform::section_open(name.c_str(), kSize, &why);
  ASSERT_NE(section, nullptr);
  EXPECT_EQ(why, SectionRefusal::kNone);
  EXPECT_EQ(empty.size(), static_cast<off_t>(kSize));
  void* view = qz::platform::section_map(section, kSize);
  ASSERT_NE(view, nullptr);
  const auto* bytes = static_cast<const unsigned char*>(view);
  EXPECT_TRUE(std::all_of(bytes, bytes + kSize, [](unsigned char b) { return b == 0; }));
  qz::platform::section_unmap(view, kSize);
  qz::platform::section_close(section);
}

TEST(PosixSection, AbsentObjectIsSaidAbsentByTheObserver) {
  SectionRefusal why = SectionRefusal::kNone;
  EXPECT_EQ(qz::platform::section_open_existing(unique_name("absent").c_str(), kSize, &why), nullptr);
  EXPECT_EQ(why, SectionRefusal::kAbsent);
}

TEST(PosixSection, ExistingObjectOfAnotherUserIsRefusedAndLeftAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give an object to another user";
  const std::string name = unique_name("foreign");
  ForeignObject foreign(name, static_cast<off_t>(kSize));
  ASSERT_GE(foreign.fd, 0);
  ASSERT_EQ(fchown(foreign.fd, 65534, 65534), 0);
  SectionRefusal why = SectionRefusal::kNone;
  EXPECT_EQ(qz::platform::section_open(name.c_str(), kSize, &why), nullptr);
  EXPECT_EQ(why, SectionRefusal::kNotOurs);
  EXPECT_EQ(foreign.size(), static_cast<off_t>(kSize));
  EXPECT_TRUE(foreign.unchanged());
}

TEST(PosixSection, LargerExistingObjectIsUsedWithoutResizing) {
  const std::string name = unique_name("larger");
  ForeignObject larger(name, static_cast<off_t>(2 * kSize));
  ASSERT_GE(larger.fd, 0);
  Section* section = qz::platform::section_open(name.c_str(), kSize);
  ASSERT_NE(section, nullptr);
  void* view = qz::platform::section_map(section, kSize);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(static_cast<unsigned char*>(view)[kSize - 1], 0xAB);
  qz::platform::section_unmap(view, kSize);
  qz::platform::section_close(section);
  EXPECT_EQ(larger.size(), static_cast<off_t>(2 * kSize));
}

// Another process of the same user truncates the object under a guarded
// view: the touch that would have raised SIGBUS reads zeros of this
// process's own and is counted; the view is not restored while the object
// is short, and once it has its size back the view shows the object again,
// at the same address, including what another mapping writes into it.
TEST(PosixSection, AGuardedViewSurvivesItsObjectBeingTruncatedAndShowsItAgainOnceItIsWhole) {
  const std::string name = unique_name("guarded");
  Section* section = qz::platform::section_open(name.c_str(), kSize);
  ASSERT_NE(section, nullptr);
  void* view = qz::platform::section_map_guarded(section, kSize);
  ASSERT_NE(view, nullptr);
  const qz::platform::ViewFaults* faults = qz::platform::section_view_faults(section);
  ASSERT_NE(faults, nullptr);
  word_at(view, 0)->store(0x1111);
  word_at(view, 2 * 4096)->store(0x2222);
  EXPECT_TRUE(qz::platform::section_view_restore(section)) << "whole: nothing to restore";

  const int fd = shm_open(qz::platform::section_posix_name(name.c_str()).c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 4096), 0);  // the first page stays, the rest is gone
  EXPECT_EQ(faults->count.load(), 0u) << "nothing touched past the end yet";
  EXPECT_EQ(word_at(view, 2 * 4096)->load(), 0u) << "past the end: zeros instead of SIGBUS";
  EXPECT_EQ(faults->count.load(), 1u);
  EXPECT_EQ(word_at(view, 0)->load(), 0u) << "the whole view is replaced, not only the missing pages";
  word_at(view, 8)->store(0x3333);  // into pages nobody else sees
  EXPECT_EQ(faults->count.load(), 1u) << "one fault replaces the view once";
  EXPECT_FALSE(qz::platform::section_view_restore(section)) << "still short";

  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kSize)), 0);
  void* other = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(other, MAP_FAILED);
  EXPECT_EQ(word_at(other, 8)->load(), 0u) << "what went into the zero pages stayed in this process";
  word_at(other, 2 * 4096)->store(0x4444);
  EXPECT_TRUE(qz::platform::section_view_restore(section));
  EXPECT_EQ(faults->whole_at.load(), faults->count.load());
  EXPECT_EQ(word_at(view, 0)->load(), 0x1111u) << "the first page kept its content through the truncation";
  EXPECT_EQ(word_at(view, 2 * 4096)->load(), 0x4444u) << "the view is the object's again";
  word_at(view, 16)->store(0x5555);
  EXPECT_EQ(word_at(other, 16)->load(), 0x5555u);
  munmap(other, kSize);
  close(fd);
  qz::platform::section_unmap(view, kSize);
  qz::platform::section_close(section);
  qz::platform::section_remove(name.c_str());
}

// The guard keeps only the faults of guarded views: a touch past the end
// of an unguarded view of a truncated object, and a SIGBUS sent by another
// process, still end the process as they would without it.
// Ended by SIGBUS; under a sanitizer, whose own handler takes the default
// action's place, ended by its report instead: its error status, or an
// abort where it is told to abort on error.
bool ended_by_bus_error(int status) {
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS) return true;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGABRT;
  return WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 2;
#else
  return false;
#endif
}

TEST(PosixSectionDeathTest, AFaultOutsideTheGuardedViewsStillEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string guarded_name = unique_name("guarded-beside");
  Section* guarded = qz::platform::section_open(guarded_name.c_str(), kSize);
  ASSERT_NE(guarded, nullptr);
  void* guarded_view = qz::platform::section_map_guarded(guarded, kSize);
  ASSERT_NE(guarded_view, nullptr);
  OpenSection plain("unguarded");
  ASSERT_NE(plain.view, nullptr);
  const int fd = shm_open(qz::platform::section_posix_name(plain.name.c_str()).c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  // The child runs this test from its start and dies in the statement:
  // it removes its own objects' names first (its views stay valid), so
  // that nothing is left behind.
  const auto forget_names = [&] {
    qz::platform::section_remove(guarded_name.c_str());
    qz::platform::section_remove(plain.name.c_str());
  };
  EXPECT_EXIT(
      {
        forget_names();
        if (ftruncate(fd, 0) != 0) std::_Exit(2);
        word_at(plain.view, 4096)->store(1);
        std::_Exit(0);
      },
      ended_by_bus_error, "");
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kSize)), 0);  // the child's truncation is the parent's too
  EXPECT_EXIT(
      {
        forget_names();
        raise(SIGBUS);
        std::_Exit(0);
      },
      ended_by_bus_error, "");
  close(fd);
  qz::platform::section_unmap(guarded_view, kSize);
  qz::platform::section_close(guarded);
  qz::platform::section_remove(guarded_name.c_str());
}

// A handler the program had before the guard gets every SIGBUS that is not
// the guard's as the system would have given it: on the thread's alternate
// stack where there is one, with the mask it asked for and SIGBUS itself
// blocked, and with the siginfo it takes.
std::array<char, 1 << 16> alternate_stack;

void earlier_handler(int signal_number, siginfo_t* info, void*) {
  char here = 0;
  const auto at = reinterpret_cast<std::uintptr_t>(&here);
  const auto base = reinterpret_cast<std::uintptr_t>(alternate_stack.data());
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  int wrong = 0;
  if (at < base || at >= base + alternate_stack.size()) wrong |= 1;            // not on the alternate stack
  if (sigismember(&mask, SIGUSR1) != 1 || sigismember(&mask, SIGBUS) != 1) wrong |= 2;  // not its mask
  if (signal_number != SIGBUS || info == nullptr || info->si_signo != SIGBUS) wrong |= 4;
  std::_Exit(wrong == 0 ? 0 : 10 + wrong);
}

TEST(PosixSectionDeathTest, AnEarlierHandlerIsCalledOnTheAlternateStackWithItsOwnMaskAndItsSiginfo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string name = unique_name("chained");
  EXPECT_EXIT(
      {
        stack_t alternate{};
        alternate.ss_sp = alternate_stack.data();
        alternate.ss_size = alternate_stack.size();
        if (sigaltstack(&alternate, nullptr) != 0) std::_Exit(2);
        struct sigaction earlier {};
        earlier.sa_sigaction = earlier_handler;
        earlier.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&earlier.sa_mask);
        sigaddset(&earlier.sa_mask, SIGUSR1);
        if (sigaction(SIGBUS, &earlier, nullptr) != 0) std::_Exit(3);
        Section* section = qz::platform::section_open(name.c_str(), kSize);
        void* view = qz::platform::section_map_guarded(section, kSize);  // the guard goes in over it
        qz::platform::section_remove(name.c_str());
        if (view == nullptr) std::_Exit(4);
        raise(SIGBUS);  // sent, so not the guard's: passed on
        std::_Exit(5);
      },
      testing::ExitedWithCode(0), "");
}

#endif

}  // namespace
