// Several qzmain~ instances running blocks at once, in threads of one
// process and in two processes, on the real clock: one of them writes at a
// time, a live owner is never displaced, and one that stops getting blocks
// is displaced once its heartbeat is 1,500 ms old.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "tests/qzmain/plugin_fixture.h"
#include "tests/qzmain/stream_checker.h"
#include "tests/qzmain/tap_threads.h"

namespace qz::audio::test {
namespace {

using std::chrono::milliseconds;

// Generous for loaded machines, sanitizers and Wine; the lower bound of a
// takeover is exact.
constexpr std::uint64_t kTakeoverSlackMs = 2000;
constexpr auto kWaitLimit = std::chrono::seconds(30);

bool wait_until(const std::function<bool()>& condition) {
  const auto give_up = std::chrono::steady_clock::now() + kWaitLimit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// Every displacement of one owner by another, as the checker saw it,
// happened no earlier than kStaleMs after the old owner's last heartbeat and
// not much later.
//
// One displacement of a fresh owner is the protocol's own: two instances
// read the old owner's stale heartbeat, the first claims, and the second,
// whose reads straddle that claim, takes the new token for stale before the
// first heartbeat of its owner lands. The checker may have seen that
// heartbeat meanwhile; what tells the case is that the displaced owner had
// held the region only for the moment between two claims.
constexpr std::uint64_t kBackToBackClaimMs = 50;

void expect_takeovers_only_of_stale_owners(const StreamFindings& findings, std::size_t from_change) {
  for (std::size_t i = from_change; i < findings.changes.size(); ++i) {
    const OwnerChange& c = findings.changes[i];
    if (c.from == 0 || c.to == 0) continue;
    if (i > 0 && findings.changes[i - 1].to == c.from &&
        c.seen_at - findings.changes[i - 1].seen_at <= kBackToBackClaimMs)
      continue;
    const auto age = static_cast<std::int64_t>(c.seen_at - c.from_last_heartbeat);
    EXPECT_GE(age, kStaleMs) << "owner " << c.from << " displaced by " << c.to;
    EXPECT_LE(age, kStaleMs + static_cast<std::int64_t>(kTakeoverSlackMs));
  }
}

void expect_one_writer_at_a_time(const StreamFindings& findings) {
  EXPECT_GT(findings.windows_checked, 0);
  EXPECT_EQ(findings.bad_windows, 0) << findings.first_bad_window;
  EXPECT_EQ(findings.index_went_back, 0);
}

class QzmainContentionTest : public QzmainPluginTest {};

TEST_F(QzmainContentionTest, InstancesInThreadsWriteOneAtATimeAndAStoppedOwnerIsDisplacedAfter1500Ms) {
  RegionView view;
  ASSERT_TRUE(view.ok());
  StreamChecker checker(view.region());
  std::uint64_t final_owner = 0;
  {
    TapThreads taps(1, 4);
    ASSERT_TRUE(taps.created());
    CaptureKeeper consumer(view.region());  // stops before the instances are freed
    taps.start();

    // Whoever won the start, it keeps the region while it runs.
    ASSERT_TRUE(wait_until([&] { return checker.owner_id() != 0; }));
    std::this_thread::sleep_for(milliseconds(100));
    const std::size_t settled = checker.findings().changes.size();
    const std::uint64_t owner = view.header().owner_token.load();
    const int owner_id = checker.owner_id();
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_EQ(checker.findings().changes.size(), settled);
    EXPECT_EQ(view.header().owner_token.load(), owner);

    // The owner stops getting blocks: after 1,500 ms another takes over.
    taps.pause(owner_id);
    ASSERT_TRUE(wait_until([&] { return view.header().owner_token.load() != owner; }));
    ASSERT_TRUE(wait_until([&] { return checker.owner_id() != 0 && checker.owner_id() != owner_id; }));
    expect_takeovers_only_of_stale_owners(checker.findings(), settled);

    // Back, it finds a live owner and waits like the others.
    const std::size_t after_takeover = checker.findings().changes.size();
    final_owner = view.header().owner_token.load();
    taps.resume(owner_id);
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_EQ(checker.findings().changes.size(), after_takeover);
    EXPECT_EQ(view.header().owner_token.load(), final_owner);
    taps.pause_all();
  }
  checker.stop();
  expect_one_writer_at_a_time(checker.findings());
  EXPECT_GE(checker.findings().windows_by_writer.size(), 2u);
  // The last owner's free gave the region up.
  EXPECT_EQ(view.header().owner_token.load(), 0u);
  EXPECT_NE(final_owner, 0u);
}

// A second process's instances own the region first; this process's wait
// while they run, take over once they stall, and keep the region when the
// stalled instances are freed, which leaves the header alone.
TEST_F(QzmainContentionTest, InstancesInTwoProcessesWriteOneAtATimeAndAStalledProcessIsDisplaced) {
  constexpr int kOtherFirstId = 101;
  constexpr int kOwnFirstId = 201;
  constexpr int kInstances = 3;
  RegionView view;
  ASSERT_TRUE(view.ok());
  StreamChecker checker(view.region());
  {
    TapThreads taps(kOwnFirstId, kInstances);
    ASSERT_TRUE(taps.created());
    CaptureKeeper consumer(view.region());

    qz::test::ChildProcess other(qz::test::sibling_program("qzmain_tap_contender"),
                                 {plugin_path(), std::to_string(kOtherFirstId), std::to_string(kInstances),
                                  "1500", "2500"});
    ASSERT_TRUE(other.started());
    const auto other_writes = [&] {
      const int id = checker.owner_id();
      return id >= kOtherFirstId && id < kOtherFirstId + kInstances;
    };
    ASSERT_TRUE(wait_until(other_writes));
    const std::size_t before_ours = checker.findings().changes.size();
    const std::uint64_t other_owner = view.header().owner_token.load();
    taps.start();

    const auto we_write = [&] {
      const int id = checker.owner_id();
      return id >= kOwnFirstId && id < kOwnFirstId + kInstances;
    };
    ASSERT_TRUE(wait_until(we_write));
    const auto result = other.wait();
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(result.output.substr(0, 5), "freed");
    const std::uint64_t our_owner = view.header().owner_token.load();
    EXPECT_NE(our_owner, other_owner);
    std::this_thread::sleep_for(milliseconds(300));

    // Since our instances started the region went from the stalled owner
    // to ours, never back and never free: the other process's frees left
    // our ownership standing. (Two of ours may both see the stale heartbeat
    // and take over one after the other; the protocol allows that.)
    const StreamFindings findings = checker.findings();
    ASSERT_GT(findings.changes.size(), before_ours);
    EXPECT_EQ(findings.changes[before_ours].from, other_owner);
    for (std::size_t i = before_ours; i < findings.changes.size(); ++i) {
      EXPECT_NE(findings.changes[i].to, other_owner);
      EXPECT_NE(findings.changes[i].to, 0u);
    }
    EXPECT_EQ(findings.changes.back().to, our_owner);
    expect_takeovers_only_of_stale_owners(findings, before_ours);
    EXPECT_EQ(view.header().owner_token.load(), our_owner);
    taps.pause_all();
  }
  checker.stop();
  expect_one_writer_at_a_time(checker.findings());
  EXPECT_EQ(view.header().owner_token.load(), 0u);
}

}  // namespace
}  // namespace qz::audio::test
