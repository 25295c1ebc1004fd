// The stand-in host: loading a plug-in file, the host calls it records,
// creation, messages, the signal chain, free, and the misuse it refuses.
// Driven through the test-only plug-in "qztest~" (test_external.cpp), loaded
// from the file built beside this program.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/method_cast.h"
#include "host/object_table.h"
#include "host/runner.h"
#include "tests/host/test_external.h"
#include "tests/support/process.h"

namespace qz::host {
namespace {

using Lines = std::vector<std::string>;
using test::TestControlRecord;
using test::TestSignalRecord;

std::string test_external_path() { return test::sibling_file(plugin_file_name("qztest~")); }

// The host calls that loading the test external made. A host calls ext_main
// once per process, so the log of the first load is kept for every test.
const Lines& registration_calls() {
  // The function-local static runs the load once, on the first call, and later calls return the
  // stored list. The lambda returns by value, so the log is a copy that the clear_calls in SetUp
  // cannot empty.
  static const Lines log = [] {
    clear_calls();
    std::string error;
    EXPECT_TRUE(load_plugin(test_external_path(), &error)) << error;
    return calls();
  }();
  return log;
}

// A class of this program's own, without methods, for what the test
// external's classes all have.
t_class* bare_class();
// bare_new and bare_class name each other. bare_class only takes the address of bare_new while its
// static is being set up; running bare_new at that point would enter the same initialisation
// again, which is undefined.
void* bare_new() { return object_alloc(bare_class()); }
t_class* bare_class() {
  static t_class* const c = [] {
    // The record is just the object header, the null is the missing free routine, and the closing
    // 0 ends an empty list of creation argument types.
    t_class* made = class_new("qzbare", as_method(bare_new), nullptr, static_cast<long>(sizeof(t_object)), nullptr, 0);
    class_register(gensym("box"), made);
    return made;
  }();
  return c;
}

// Gives each test an empty call log and console with the test external already loaded. Objects are
// not tracked here, so a test frees what it makes.
class HostTest : public testing::Test {
 protected:
  void SetUp() override {
    // Must come before clear_calls: the first load writes its own host calls into the log, and a
    // test that compares the whole log would otherwise see them.
    registration_calls();
    clear_calls();
    clear_console();
  }

  // The cast holds only while the plug-in allocates exactly this record type. The result may be
  // null, so callers check it before reading fields.
  static TestSignalRecord* make_signal(t_atom_long inlets) {
    return static_cast<TestSignalRecord*>(create_object("qztest~", inlets));
  }
};

// --- loading ---------------------------------------------------------------

TEST_F(HostTest, ExtMainRegistersBothClassesInOrder) {
  // The order within a pair follows from nested calls: gensym is evaluated as an argument of
  // class_register and so is logged first. The control class has neither dsp64 nor class_dspinit.
  const Lines expected = {
      "class_new qztest~", "class_addmethod int", "class_addmethod dsp64", "class_dspinit", "gensym box",
      "class_register box", "class_new qztestctl", "class_addmethod int", "gensym box", "class_register box",
  };
  EXPECT_EQ(registration_calls(), expected);
}

TEST_F(HostTest, ClassesDescribeWhatWasRegistered) {
  const auto signal = find_class("qztest~");
  ASSERT_TRUE(signal.has_value());
  EXPECT_EQ(signal->creation_arg_types, std::vector<int>{A_LONG});
  // Plug-in and test must agree on the record's size, since the tests read its fields directly
  // through a cast pointer.
  EXPECT_EQ(signal->record_size, static_cast<long>(sizeof(TestSignalRecord)));
  EXPECT_TRUE(signal->signal_class);
  EXPECT_EQ(signal->name_space, "box");
  EXPECT_TRUE(signal->has_free_routine);
  EXPECT_FALSE(signal->has_menu_routine);
  ASSERT_EQ(signal->methods.size(), 2u);
  EXPECT_EQ(signal->methods[0].name, "int");
  EXPECT_EQ(signal->methods[0].arg_types, std::vector<int>{A_LONG});
  EXPECT_EQ(signal->methods[1].name, "dsp64");
  // A_CANT marks a method that the host calls itself and that cannot be sent as an ordinary
  // message.
  EXPECT_EQ(signal->methods[1].arg_types, std::vector<int>{A_CANT});

  const auto control = find_class("qztestctl");
  ASSERT_TRUE(control.has_value());
  EXPECT_TRUE(control->creation_arg_types.empty());
  EXPECT_FALSE(control->signal_class);
  EXPECT_EQ(control->record_size, static_cast<long>(sizeof(TestControlRecord)));

  EXPECT_FALSE(find_class("qzmissing").has_value());
  // Searches for one name instead of comparing the whole list, because qzbare is listed too once
  // some test has called bare_class.
  bool listed = false;
  for (const ClassInfo& c : classes()) listed = listed || c.name == "qztestctl";
  EXPECT_TRUE(listed);
}

TEST_F(HostTest, LoadingAFileAgainDoesNotCallExtMainAgain) {
  // SetUp has already loaded the file, so the load below is at least the second. An unchanged
  // count and an empty log show that nothing was registered twice.
  const std::size_t before = classes().size();
  std::string error;
  ASSERT_TRUE(load_plugin(test_external_path(), &error)) << error;
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(classes().size(), before);
}

TEST_F(HostTest, LoadFailuresSayWhy) {
  std::string error;
  EXPECT_FALSE(load_plugin(test::sibling_file("no-such-plugin" + plugin_file_name("")), &error));
  EXPECT_FALSE(error.empty());

  // The host library itself is a shared library without ext_main.
#if defined(_WIN32)
  const std::string host_library = "qzhost.dll";
#else
  const std::string host_library = "libqzhost.so";
#endif
  // Emptied so that the text checked below can only come from the second failure.
  error.clear();
  EXPECT_FALSE(load_plugin(test::sibling_file(host_library), &error));
  EXPECT_NE(error.find("ext_main"), std::string::npos) << error;
  EXPECT_TRUE(calls().empty());
}

#if !defined(_WIN32)
// A plug-in that calls a host function we do not provide is refused at load,
// naming it, instead of running into a null routine later.
TEST_F(HostTest, PluginCallingAMissingHostFunctionFailsToLoad) {
  std::string error;
  EXPECT_FALSE(load_plugin(test::sibling_file(plugin_file_name("qztest_unresolved")), &error));
  EXPECT_NE(error.find("outlet_new"), std::string::npos) << error;
}
#endif

// --- creation, messages, free ----------------------------------------------

TEST_F(HostTest, CreationPassesTheArgument) {
  TestSignalRecord* x = make_signal(3);
  ASSERT_NE(x, nullptr);
  // The object has to be allocated before z_dsp_setup, which refuses a pointer that is not a live
  // object.
  EXPECT_EQ(calls(), (Lines{"object_alloc", "z_dsp_setup 3"}));
  EXPECT_EQ(x->creation_arg, 3);
  EXPECT_EQ(signal_inlets(x), 3);
  EXPECT_EQ(x->ints_received, 0);
  EXPECT_EQ(x->dsp_calls, 0);
  EXPECT_EQ(x->perform_calls, 0);
  EXPECT_EQ(x->input_sums[0], 0.0);
  free_object(x);
}

TEST_F(HostTest, CreationRoutineMayMakeNoObject) {
  // With -1 the creation routine gives up before it allocates, as the empty log shows.
  EXPECT_EQ(create_object("qztest~", -1), nullptr);
  EXPECT_TRUE(calls().empty());

  // This switch outlives the test, so it is turned off again straight after the call. The check
  // between is an EXPECT, which carries on after a failure; an ASSERT would return and leave
  // allocation failing for later tests.
  set_object_alloc_fails(true);
  EXPECT_EQ(create_object("qztest~", 2), nullptr);
  set_object_alloc_fails(false);
  // The failed allocation is still logged, and no z_dsp_setup follows it: the routine stops at the
  // null result.
  EXPECT_EQ(calls(), Lines{"object_alloc"});
}

TEST_F(HostTest, ObjectErrorFormatsIntoTheConsole) {
  TestSignalRecord* x = make_signal(0);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(console(), Lines{"qztest~ made with 0 signal inlets"});
  EXPECT_EQ(calls(), (Lines{"object_alloc", "z_dsp_setup 0", "object_error qztest~ made with 0 signal inlets"}));
  clear_console();
  EXPECT_TRUE(console().empty());
  free_object(x);
}

TEST_F(HostTest, IntegerMessagesArrivePointerSized) {
  TestSignalRecord* x = make_signal(1);
  ASSERT_NE(x, nullptr);
  // The two limits catch a value narrowed on the way. With a 64-bit t_atom_long, cutting to 32
  // bits would turn the maximum into -1 and the minimum into 0, while 42 and -7 would pass
  // unharmed.
  for (const t_atom_long value : {t_atom_long{42}, t_atom_long{-7}, std::numeric_limits<t_atom_long>::max(),
                                  std::numeric_limits<t_atom_long>::min()}) {
    ASSERT_TRUE(send_int(x, value));
    EXPECT_EQ(x->last_int, value);
  }
  EXPECT_EQ(x->ints_received, 4);
  free_object(x);
}

TEST_F(HostTest, ObjectWithoutMethodsTakesNoIntegerAndNoSignalChain) {
  // Registers the class; without this call create_object would stop the program because no class
  // has that name.
  bare_class();
  void* x = create_object("qzbare");
  ASSERT_NE(x, nullptr);
  EXPECT_FALSE(send_int(x, 1));
  EXPECT_FALSE(dsp(x, 44100.0, 64));
  // -1 is the answer for an object that never went through z_dsp_setup.
  EXPECT_EQ(signal_inlets(x), -1);
  free_object(x);  // no free routine: the record is released all the same
}

TEST_F(HostTest, FreeCallsTheFreeRoutineWhileTheObjectIsStillLive) {
  auto* control = static_cast<TestControlRecord*>(create_object("qztestctl"));
  ASSERT_NE(control, nullptr);
  ASSERT_TRUE(send_int(control, 60));
  ASSERT_TRUE(send_int(control, 61));
  clear_calls();
  free_object(control);
  // The 2 is the count of the integers sent above, kept in the object's record, so the record must
  // still be readable when the free routine runs.
  EXPECT_EQ(console(), Lines{"qztestctl freed after 2 integers"});

  TestSignalRecord* x = make_signal(2);
  ASSERT_NE(x, nullptr);
  ASSERT_TRUE(dsp(x, 48000.0, 64));
  // Drops the calls made by creation and dsp, leaving only what the free routine does.
  clear_calls();
  free_object(x);
  EXPECT_EQ(calls(), Lines{"z_dsp_free"});
}

// --- signal chain ----------------------------------------------------------

TEST_F(HostTest, DspCallsDsp64WithOneConnectionPerInletAndKeepsThePerformRoutine) {
  TestSignalRecord* x = make_signal(2);
  ASSERT_NE(x, nullptr);
  clear_calls();
  ASSERT_TRUE(dsp(x, 48000.0, 512));
  // The single entry is made by the plug-in from within its dsp64 method; dsp adds none of its
  // own.
  EXPECT_EQ(calls(), Lines{"dsp_add64"});
  EXPECT_EQ(x->dsp_calls, 1);
  EXPECT_NE(x->dsp_chain, nullptr);
  EXPECT_EQ(x->sample_rate, 48000.0);
  EXPECT_EQ(x->max_block_size, 512);
  EXPECT_EQ(x->dsp_flags, 0);
  EXPECT_EQ(x->counts[0], 1);
  EXPECT_EQ(x->counts[1], 1);
  EXPECT_EQ(x->counts[2], 0);  // only the declared inlets

  const std::vector<PerformRoutine> added = perform_routines(x);
  ASSERT_EQ(added.size(), 1u);
  // The routine is filed under the object's header, while the user parameter is whatever the
  // plug-in chose to pass, here its own record.
  EXPECT_EQ(added[0].object, &x->header.z_ob);
  EXPECT_EQ(added[0].flags, 0);
  EXPECT_EQ(added[0].userparam, x);
  free_object(x);
}

TEST_F(HostTest, PerformHandsOverInputsFramesAndTheUserParameter) {
  TestSignalRecord* x = make_signal(2);
  ASSERT_NE(x, nullptr);
  EXPECT_FALSE(perform(x, nullptr, 0, 64));  // no chain built yet
  ASSERT_TRUE(dsp(x, 44100.0, 64));
  clear_calls();

  // Small whole numbers add up exactly in a double, so the sums can be compared with EXPECT_EQ:
  // 1+2+3+4+5 = 15 on the left and -10+20-30+40+100 = 120 on the right.
  std::array<double, 5> left = {1, 2, 3, 4, 5};
  std::array<double, 5> right = {-10, 20, -30, 40, 100};
  std::array<double*, 2> ins = {left.data(), right.data()};
  ASSERT_TRUE(perform(x, ins.data(), 2, 5));
  // One call, not two: the perform refused before dsp never reached the routine.
  EXPECT_EQ(x->perform_calls, 1);
  EXPECT_EQ(x->numins, 2);
  EXPECT_EQ(x->frames, 5);
  EXPECT_EQ(x->numouts, 0);
  EXPECT_TRUE(x->outs_null);
  EXPECT_EQ(x->perform_flags, 0);
  EXPECT_EQ(x->userparam, x);
  EXPECT_EQ(x->perform_chain, x->dsp_chain);
  EXPECT_EQ(x->input_sums[0], 15.0);
  EXPECT_EQ(x->input_sums[1], 120.0);

  // Counts the routine must refuse by itself are handed over as they are.
  ASSERT_TRUE(perform(x, ins.data(), 1, -3));
  EXPECT_EQ(x->frames, -3);
  EXPECT_EQ(x->numins, 1);
  EXPECT_TRUE(calls().empty());  // neither the host nor the routine calls the host from perform
  free_object(x);
}

TEST_F(HostTest, DspAgainReplacesTheChain) {
  TestSignalRecord* x = make_signal(1);
  ASSERT_NE(x, nullptr);
  ASSERT_TRUE(dsp(x, 44100.0, 64));
  ASSERT_TRUE(dsp(x, 96000.0, 128));
  EXPECT_EQ(x->dsp_calls, 2);
  EXPECT_EQ(x->sample_rate, 96000.0);
  // Each dsp call starts an empty chain. If the first routine were kept there would be two, and
  // the single perform below would count 2 calls.
  EXPECT_EQ(perform_routines(x).size(), 1u);
  std::array<double, 1> one = {1.0};
  std::array<double*, 1> ins = {one.data()};
  ASSERT_TRUE(perform(x, ins.data(), 1, 1));
  EXPECT_EQ(x->perform_calls, 1);
  free_object(x);
}

// Several threads run their own objects' perform and integer routines while
// another makes and frees objects: the real-time path takes no lock, and
// finds its object while the index of live objects changes beside it.
TEST_F(HostTest, ObjectsRunOnSeveralThreadsAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kBlocks = 2000;
  std::vector<TestSignalRecord*> objects;
  for (int i = 0; i < kThreads; ++i) {
    objects.push_back(make_signal(1));
    ASSERT_NE(objects.back(), nullptr);
    ASSERT_TRUE(dsp(objects.back(), 48000.0, 4));
  }
  // The threads start only after the ASSERTs above. A failing ASSERT returns from the test, and
  // destroying a std::thread that is still joinable ends the program.
  std::atomic<bool> running{true};
  std::thread churn([&] {
    while (running.load()) free_object(create_object("qztestctl"));
  });
  std::vector<std::thread> workers;
  for (TestSignalRecord* x : objects) {
    // The pointer is captured by value because the loop variable changes while the thread runs.
    // Each worker keeps to its own object, so the plain counters in the records are not shared
    // between threads.
    workers.emplace_back([x] {
      std::array<double, 4> block = {1, 1, 1, 1};
      std::array<double*, 1> ins = {block.data()};
      for (int b = 0; b < kBlocks; ++b) {
        perform(x, ins.data(), 1, 4);
        send_int(x, b);
      }
    });
  }
  // Workers are joined while churn is still running, so objects come and go during all their
  // blocks. Only then is the flag cleared; joining churn before that would wait forever.
  for (auto& w : workers) w.join();
  running.store(false);
  churn.join();
  for (TestSignalRecord* x : objects) {
    EXPECT_EQ(x->perform_calls, kBlocks);
    // Each block of four ones adds 4 to the running sum, so 2000 blocks give 8000. A lost or
    // misdirected call would show here or in the counts.
    EXPECT_EQ(x->input_sums[0], 4.0 * kBlocks);
    EXPECT_EQ(x->ints_received, kBlocks);
    EXPECT_EQ(x->last_int, kBlocks - 1);
    free_object(x);
  }
}

// --- misuse the real host would not survive either --------------------------

using HostDeathTest = HostTest;

// GoogleTest runs suites whose name ends in DeathTest ahead of the others. Each EXPECT_DEATH
// statement runs in a child process, so what it changes or stops does not reach this one.
TEST_F(HostDeathTest, RegistrationWithABadTypeListStops) {
  EXPECT_DEATH(class_new("qzbad", as_method(bare_new), nullptr, 64, nullptr, 2, 0), "unknown argument type 2");
  // Nine types, one more than the limit of 8. The record size of 64 is large enough for the
  // header, so the list alone is at fault.
  EXPECT_DEATH(class_new("qzbad", as_method(bare_new), nullptr, 64, nullptr, A_LONG, A_LONG, A_LONG, A_LONG, A_LONG,
                         A_LONG, A_LONG, A_LONG, A_LONG, 0),
               "more than 8 argument types");
  EXPECT_DEATH(class_addmethod(bare_class(), as_method(bare_new), "float", 2, 0), "unknown argument type 2");
  EXPECT_DEATH(class_new("qzbad", as_method(bare_new), nullptr, 4, nullptr, 0), "smaller than the object header");
}

TEST_F(HostDeathTest, CreationWithArgumentsTheClassDoesNotTakeStops) {
  // The expected text is a regular expression, hence the escaped parentheses. The given types are
  // worked out from the C++ arguments: none here, and A_LONG for the 1 in the next check.
  EXPECT_DEATH(create_object("qztest~"), "qztest~.*takes creation arguments \\(A_LONG\\), given \\(none\\)");
  EXPECT_DEATH(create_object("qztestctl", 1), "qztestctl.*takes creation arguments \\(none\\), given \\(A_LONG\\)");
  EXPECT_DEATH(create_object("qznosuch"), "no class \"qznosuch\"");
}

TEST_F(HostDeathTest, CallsOnSomethingThatIsNotALiveObjectStop) {
  TestSignalRecord* freed = make_signal(1);
  ASSERT_NE(freed, nullptr);
  // The chain is built before the free because perform on a live object without one merely returns
  // false. That way the stop below can only come from the object being gone.
  ASSERT_TRUE(dsp(freed, 48000.0, 64));
  // No object is made between here and the checks: a new one could be given the same address and
  // make the old pointer live again.
  free_object(freed);
  // Has the right type and readable memory but was never created by the host, so only the lookup
  // of live objects can turn it away.
  TestSignalRecord stranger{};
  EXPECT_DEATH(send_int(&stranger, 1), "send_int: .* is not a live object");
  EXPECT_DEATH(perform(freed, nullptr, 0, 1), "perform: .* is not a live object");
  EXPECT_DEATH(dsp(&stranger, 48000.0, 64), "dsp: .* is not a live object");
  EXPECT_DEATH(free_object(freed), "free_object: .* is not a live object");
  EXPECT_DEATH(z_dsp_setup(&stranger.header, 2), "z_dsp_setup: .* is not a live object");
  EXPECT_DEATH(object_error(&stranger.header.z_ob, "x"), "object_error: .* is not a live object");
}

TEST_F(HostDeathTest, SignalCallsOutOfPlaceStop) {
  auto* control = static_cast<TestControlRecord*>(create_object("qztestctl"));
  ASSERT_NE(control, nullptr);
  // The control object is live, so the refusal comes from its class and not from the liveness
  // check.
  EXPECT_DEATH(z_dsp_setup(reinterpret_cast<t_pxobject*>(control), 1), "not a signal class");
  TestSignalRecord* x = make_signal(1);
  ASSERT_NE(x, nullptr);
  // A chain of the test's own making, used outside any dsp call, although the object beside it is
  // a valid signal object.
  t_object chain{};
  EXPECT_DEATH(dsp_add64(&chain, &x->header.z_ob, nullptr, 0, nullptr), "not called with the chain of a dsp64 call");
  // The calls that stopped did so in child processes, so both objects are still live here and have
  // to be freed.
  free_object(x);
  free_object(control);
}

// --- the index of live objects ----------------------------------------------

TEST(ObjectTableTest, FindsWhatIsLiveAcrossErasures) {
  using Table = detail::ObjectTable<int>;
  auto table = std::make_unique<Table>();
  // Each key is a separate heap block, so its address stays the same when the vector grows and
  // moves the pointers.
  std::vector<std::unique_ptr<std::array<std::max_align_t, 2>>> keys;
  // Sized once up front, because the table keeps the addresses of these elements and growth would
  // move them.
  std::vector<int> records(2000);
  for (std::size_t i = 0; i < records.size(); ++i) {
    keys.push_back(std::make_unique<std::array<std::max_align_t, 2>>());
    ASSERT_TRUE(table->insert(keys[i].get(), &records[i]));
  }
  // Removes the 1000 even keys. The odd ones must still be found, even where their search passes a
  // slot that has just been emptied.
  for (std::size_t i = 0; i < keys.size(); i += 2) table->erase(keys[i].get());
  for (std::size_t i = 0; i < keys.size(); ++i)
    EXPECT_EQ(table->find(keys[i].get()), i % 2 == 0 ? nullptr : &records[i]) << i;
  // Erased slots are taken again.
  for (std::size_t i = 0; i < keys.size(); i += 2) ASSERT_TRUE(table->insert(keys[i].get(), &records[i]));
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(table->find(keys[i].get()), &records[i]) << i;
  EXPECT_EQ(table->find(nullptr), nullptr);
}

TEST(ObjectTableTest, RefusesAnInsertWhenFull) {
  using Table = detail::ObjectTable<int>;
  auto table = std::make_unique<Table>();
  // One key more than the table has slots. Only the addresses matter, so all entries can share one
  // record.
  std::vector<std::max_align_t> storage(Table::kSlots + 1);
  int record = 0;
  for (std::size_t i = 0; i < Table::kSlots; ++i) ASSERT_TRUE(table->insert(&storage[i], &record));
  EXPECT_FALSE(table->insert(&storage[Table::kSlots], &record));
  EXPECT_EQ(table->find(&storage[Table::kSlots]), nullptr);  // probes the whole table, then gives up
  // Frees a single slot in an otherwise full table. The insert below has to find it wherever the
  // new key's search begins.
  table->erase(&storage[7]);
  EXPECT_TRUE(table->insert(&storage[Table::kSlots], &record));
  EXPECT_EQ(table->find(&storage[Table::kSlots]), &record);
}

}  // namespace
}  // namespace qz::host
