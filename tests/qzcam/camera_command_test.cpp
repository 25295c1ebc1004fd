// Finding the camera, opening it and handling its axes, over the scripted fake.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "qzcam/report.h"
#include "run_helpers.h"

namespace qz::cam::test {
namespace {

using Lines = std::vector<std::string>;

// The tables below copy this list while static objects are being initialized, which runs from top
// to bottom within a file, so it has to stay above them.
const Lines kThreeLines = {default_line("pan"), default_line("tilt"), default_line("zoom")};

// Built afresh and returned by value, so a case may change its script without touching another's.
FakeScript one_camera() {
  FakeScript script;
  script.devices.push_back(controllable_camera());
  return script;
}

// A camera whose zoom runs from 100 to 500 in steps of 10, standing at 300.
FakeScript zoom_camera() {
  FakeScript script = one_camera();
  // The reference points into the local script, so both fields are set through it before the
  // script is returned.
  FakeAxis& zoom = script.devices[0].axes[kCameraControlZoom];
  zoom.range = AxisRange{100, 500, 10, 300, kCameraControlFlagsManual};
  // Standing under automatic control makes a set visible even when the value stays the same: the
  // last field of the report line goes from 1 to 2.
  zoom.setting = AxisSetting{300, kCameraControlFlagsAuto};
  return script;
}

// A case's script: a base camera with one change made to it.
std::function<FakeScript()> with(FakeScript (*base)(), std::function<void(FakeScript&)> change) {
  // Both captures are copies because the lambda outlives the call to with(): it is kept in a case
  // table and first runs in the test body, where each call builds a new script.
  return [base, change] {
    FakeScript script = base();
    change(script);
    return script;
  };
}

// Pan alone gets the new range. Tilt and zoom keep theirs, which is why the expected lines of
// these cases use default_line for them.
FakeScript with_range(AxisRange range) {
  FakeScript script = one_camera();
  script.devices[0].axes[kCameraControlPan].range = range;
  return script;
}

// ---- Statuses of finding and opening the camera ----

struct StatusCase {
  // Becomes the last part of the test's name, so it must be unique in its table and hold nothing
  // but letters, digits and underscores.
  const char* name;
  std::function<FakeScript()> script;
  // The arguments of the command, an axis and a value. Empty asks for the report alone.
  std::vector<std::wstring> args;
  int status;
  // The exact lines in the order written, up to the point where the command stopped. Empty
  // therefore demands that nothing was written.
  Lines lines;
};

class StatusTest : public testing::TestWithParam<StatusCase> {};

// The script is built here and not in the table, so a case starts from an unused fake. Status and
// lines are compared separately, and a failure shows both.
TEST_P(StatusTest, EndsWithItsStatusAndItsLines) {
  const StatusCase& c = GetParam();
  const Outcome outcome = run(c.script(), c.args);
  EXPECT_EQ(outcome.status, c.status);
  EXPECT_EQ(outcome.lines, c.lines);
}

// Gives one device for each name, in the order of the list. The devices are alike in everything
// but the name, so the name alone decides which are chosen.
FakeScript named(std::vector<FriendlyName> names) {
  FakeScript script;
  for (FriendlyName& name : names) {
    FakeDevice device = controllable_camera();
    // The names were passed by value, so moving out of them leaves the caller's list as it was.
    device.name = std::move(name);
    script.devices.push_back(device);
  }
  return script;
}

// Each unreadable name still carries the camera's text, so that only the one
// check it is named for keeps the device from being chosen.
FriendlyName failed_read() { return FriendlyName{kFailure, true, false, kCameraName}; }
// The read succeeds and carries the right text; only the flag that marks the value as a string is
// off.
FriendlyName not_a_string() { return FriendlyName{kResultOk, false, false, kCameraName}; }
// The value counts as a string and the read succeeds, but the string pointer is null. This must be
// told apart from a readable name before any comparison.
FriendlyName null_string() { return FriendlyName{kResultOk, true, true, kCameraName}; }
FriendlyName camera_name() { return string_name(kCameraName); }

// In this table a status other than kStatusOk comes with no lines, since finding and opening the
// camera is over before the first axis is reported. The reverse does not hold: a camera without a
// controllable axis ends with kStatusOk and an empty report.
const StatusCase kStatusCases[] = {
    {"ThreeControllableAxesReportInTableOrder", one_camera, {}, kStatusOk, kThreeLines},
    {"DeviceEnumeratorUnavailable",
     with(one_camera, [](FakeScript& s) { s.create_device_enumerator_result = kFailure; }),
     {},
     kStatusComFailed,
     {}},
    {"EmptyCategoryGivesFalse",
     [] {
       FakeScript s;
       s.create_video_input_enumerator_result = kResultFalse;
       // An empty category is answered with S_FALSE and a null enumerator. The success code must
       // not lead to a call through that pointer; the cases below cover a success code that does
       // come with an enumerator.
       s.class_enumerator_handed_out = false;
       return s;
     },
     {},
     kStatusNoVideoDevices,
     {}},
    {"ClassEnumeratorFails",
     with(one_camera, [](FakeScript& s) { s.create_video_input_enumerator_result = kFailure; }),
     {},
     kStatusNoVideoDevices,
     {}},
    // Only full success counts: an enumerator handed out with any other
    // success code, even one listing the camera, is not used.
    {"ClassEnumeratorWithFalse",
     with(one_camera, [](FakeScript& s) { s.create_video_input_enumerator_result = kResultFalse; }),
     {},
     kStatusNoVideoDevices,
     {}},
    {"ClassEnumeratorOtherSuccessCode",
     with(one_camera, [](FakeScript& s) { s.create_video_input_enumerator_result = 2; }),
     {},
     kStatusNoVideoDevices,
     {}},
    {"TwoDevicesBearTheName",
     [] {
       // Two equal names give no ground for a choice, so the command stops instead of taking the
       // first.
       return named({camera_name(), camera_name()});
     },
     {},
     kStatusCameraAmbiguous,
     {}},
    {"SecondMatchStopsBeforeAThird",
     [] {
       // The odd device in front shows that matches are counted and not positions. That the fourth
       // device is not even fetched is checked through the call list in
       // StoppingAtASecondMatchReleasesEverythingHeld.
       return named({string_name(L"Other"), camera_name(), camera_name(), camera_name()});
     },
     {},
     kStatusCameraAmbiguous,
     {}},
    {"EnumeratorWithNoDevice", [] { return named({}); }, {}, kStatusCameraNotFound, {}},
    {"NoDeviceOfTheName",
     [] {
       // The match is on the whole name, exactly. The cases that follow vary it by case, by length
       // and by a trailing blank. The one with an embedded zero passes 15 characters: the 13 of
       // the camera's name, a zero and an x. A comparison that stops at the first zero would take
       // it for the camera.
       return named({string_name(L"USB Camera"), string_name(L"Webcam")});
     },
     {},
     kStatusCameraNotFound,
     {}},
    {"NameDifferingInCase", [] { return named({string_name(L"insta360 link")}); }, {}, kStatusCameraNotFound, {}},
    {"NameWithMore", [] { return named({string_name(L"Insta360 Link 2")}); }, {}, kStatusCameraNotFound, {}},
    {"NameCutShort", [] { return named({string_name(L"Insta360")}); }, {}, kStatusCameraNotFound, {}},
    {"NameWithTrailingBlank", [] { return named({string_name(L"Insta360 Link ")}); }, {}, kStatusCameraNotFound, {}},
    {"NameWithEmbeddedZero",
     [] { return named({string_name(std::wstring(L"Insta360 Link\0x", 15))}); },
     {},
     kStatusCameraNotFound,
     {}},
    {"FailedNameRead", [] { return named({failed_read()}); }, {}, kStatusCameraNotFound, {}},
    {"NameNotAString", [] { return named({not_a_string()}); }, {}, kStatusCameraNotFound, {}},
    {"NameNullString", [] { return named({null_string()}); }, {}, kStatusCameraNotFound, {}},
    {"UnreadableDevicesAreSkippedNotCounted",
     [] {
       // All four names carry the camera's text. Counting even one of the first three as a match
       // would end in kStatusCameraAmbiguous instead of a report.
       return named({failed_read(), not_a_string(), null_string(), camera_name()});
     },
     {},
     kStatusOk,
     kThreeLines},
    {"PropertyBagUnavailable",
     with(one_camera, [](FakeScript& s) { s.devices[0].bind_to_storage_result = kFailure; }),
     {},
     kStatusCameraNotFound,
     {}},
    {"PropertyBagUnavailableIsSkipped",
     [] {
       // Both devices bear the name, but the first cannot be asked for it. One match is left, so
       // the result is a report and not an ambiguity.
       FakeScript s = named({camera_name(), camera_name()});
       s.devices[0].bind_to_storage_result = kFailure;
       return s;
     },
     {},
     kStatusOk,
     kThreeLines},
    {"PropertyBagWithOtherSuccessCodeIsUsed",
     with(one_camera, [](FakeScript& s) { s.devices[0].bind_to_storage_result = kResultFalse; }),
     {},
     kStatusOk,
     kThreeLines},
    {"FailingNextBeforeAMatch",
     [] {
       FakeScript s = named({string_name(L"Webcam")});
       // This is what Next returns once the devices have run out. A failure there ends the search
       // just as the normal end of the list does, so the status speaks of the missing camera and
       // not of COM.
       s.end_of_list_result = kFailure;
       return s;
     },
     {},
     kStatusCameraNotFound,
     {}},
    {"FailingNextAfterAMatchEndsTheList",
     with(one_camera, [](FakeScript& s) { s.end_of_list_result = kFailure; }),
     {},
     kStatusOk,
     kThreeLines},
    {"BindToObjectFails",
     with(one_camera, [](FakeScript& s) { s.devices[0].bind_to_object_result = kFailure; }),
     {},
     kStatusBindFailed,
     {}},
    {"NoCameraControl",
     with(one_camera, [](FakeScript& s) { s.devices[0].query_camera_control_result = kFailure; }),
     {L"pan", L"0"},
     kStatusNoCameraControl,
     {}},
    {"NoAxisControllableStillReports",
     with(one_camera, [](FakeScript& s) { s.devices[0].axes.clear(); }),
     {},
     kStatusOk,
     {}},
    // The current flags play no part in the test: reported as the camera gives them.
    {"AxisUnderAutomaticControlIsReported",
     with(one_camera,
          [](FakeScript& s) {
            // The expected line ends in "-7 1", the current value and its flags. Only the
            // capability flags in the range decide whether an axis is controllable, and they are
            // left alone here.
            s.devices[0].axes[kCameraControlTilt].setting = AxisSetting{-7, kCameraControlFlagsAuto};
          }),
     {},
     kStatusOk,
     {default_line("pan"), "tilt -100 100 1 0 -7 1\n", default_line("zoom")}},
    {"RangeQueryWithOtherSuccessCodeIsUsed",
     with(one_camera, [](FakeScript& s) { s.devices[0].axes[kCameraControlPan].range_result = kResultFalse; }),
     {},
     kStatusOk,
     kThreeLines},
};

// Test names say the case; the parameter itself prints as its name.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

// Without the name function the tests would be numbered, and a failure would not say which case it
// was.
INSTANTIATE_TEST_SUITE_P(Qzcam, StatusTest, testing::ValuesIn(kStatusCases),
                         [](const testing::TestParamInfo<StatusCase>& param) { return std::string(param.param.name); });

// ---- Setting a value: range, grid, set and read-back ----

struct SetCase {
  const char* name;
  // Called in the test body, so the table holds recipes and not finished scripts.
  std::function<FakeScript()> script;
  std::vector<std::wstring> args;
  int status;
  Lines lines;
  // The Set calls that reached the fake, as property, value and flags: "Set 3 250 2" is zoom to
  // 250 under manual control. A call that the fake answers with a failure is listed too.
  std::vector<std::string> sets;
};

// Test names say the case; the parameter itself prints as its name.
void PrintTo(const SetCase& c, std::ostream* os) { *os << c.name; }

class SetTest : public testing::TestWithParam<SetCase> {};

// The sets are compared as well as the status, because a rejected value must not have reached the
// camera first.
TEST_P(SetTest, ValidatesSetsAndReadsBack) {
  const SetCase& c = GetParam();
  const Outcome outcome = run(c.script(), c.args);
  EXPECT_EQ(outcome.status, c.status);
  EXPECT_EQ(outcome.lines, c.lines);
  EXPECT_EQ(outcome.sets, c.sets);
}

// The line of zoom_camera's zoom when it is not the target: the two 300s are the default and the
// current value, and the final 1 is the automatic flag. Used by the table below, so it must be
// initialized before it.
const std::string kZoom300 = "zoom 100 500 10 300 300 1\n";

// An axis is finished, with its set, read-back and line, before the next one starts. A stop at
// zoom thus leaves the lines of pan and tilt, and a stop at pan leaves none. On the zoom grid 250
// passes, as 250 - 100 = 150 is 15 steps, while 255 leaves a remainder of 5. The values 510 and 90
// are whole steps away from 100, so the grid would let them through and the limits alone reject
// them.
const SetCase kSetCases[] = {
    {"ZoomOnGridIsSetAndReported",
     zoom_camera,
     {L"zoom", L"250"},
     kStatusOk,
     {default_line("pan"), default_line("tilt"), "zoom 100 500 10 300 250 2\n"},
     {"Set 3 250 2"}},
    {"ZoomOffGridAfterPanAndTiltLines",
     zoom_camera,
     {L"zoom", L"255"},
     kStatusValueRejected,
     {default_line("pan"), default_line("tilt")},
     {}},
    {"ZoomAboveMaximum",
     zoom_camera,
     {L"zoom", L"510"},
     kStatusValueRejected,
     {default_line("pan"), default_line("tilt")},
     {}},
    {"ZoomBelowMinimum",
     zoom_camera,
     {L"zoom", L"90"},
     kStatusValueRejected,
     {default_line("pan"), default_line("tilt")},
     {}},
    {"ZoomAtMinimum",
     zoom_camera,
     {L"zoom", L"100"},
     kStatusOk,
     {default_line("pan"), default_line("tilt"), "zoom 100 500 10 300 100 2\n"},
     {"Set 3 100 2"}},
    {"ZoomAtMaximumOnGrid",
     zoom_camera,
     {L"zoom", L"500"},
     kStatusOk,
     {default_line("pan"), default_line("tilt"), "zoom 100 500 10 300 500 2\n"},
     {"Set 3 500 2"}},
    {"NonTargetAxesReportedAsInReportMode",
     zoom_camera,
     {L"pan", L"10"},
     kStatusOk,
     {"pan -100 100 1 0 10 2\n", default_line("tilt"), kZoom300},
     {"Set 0 10 2"}},
    {"CurrentValueIsStillSet",
     zoom_camera,
     {L"zoom", L"300"},
     kStatusOk,
     {default_line("pan"), default_line("tilt"), "zoom 100 500 10 300 300 2\n"},
     {"Set 3 300 2"}},
    {"MaximumOffGridIsRejected",
     [] {
       // The maximum gets no exemption from the grid: 100 - 0 = 100 leaves 10 when divided by 30.
       return with_range({0, 100, 30, 0, kCameraControlFlagsManual});
     },
     {L"pan", L"100"},
     kStatusValueRejected,
     {},
     {}},
    {"MinimumAlwaysPasses",
     [] {
       // The minimum is zero steps from itself, so it passes with any positive step.
       return with_range({0, 100, 30, 0, kCameraControlFlagsManual});
     },
     {L"pan", L"0"},
     kStatusOk,
     {"pan 0 100 30 0 0 2\n", default_line("tilt"), default_line("zoom")},
     {"Set 0 0 2"}},
    {"LastGridPointBelowAnOffGridMaximum",
     [] {
       // 90 - 0 is exactly three steps of 30. It is the highest value this axis takes, although
       // the reported maximum is 100.
       return with_range({0, 100, 30, 0, kCameraControlFlagsManual});
     },
     {L"pan", L"90"},
     kStatusOk,
     {"pan 0 100 30 0 90 2\n", default_line("tilt"), default_line("zoom")},
     {"Set 0 90 2"}},
    {"NegativeMinimumGrid",
     [] {
       // The grid starts at the minimum and not at zero: -15 - (-95) = 80 is eight steps of 10,
       // while -15 by itself is no multiple of 10.
       return with_range({-95, 105, 10, 5, kCameraControlFlagsManual});
     },
     {L"pan", L"-15"},
     kStatusOk,
     {"pan -95 105 10 5 -15 2\n", default_line("tilt"), default_line("zoom")},
     {"Set 0 -15 2"}},
    // 2147483647 - (-2147483648) = 3 * 1431655765 needs 33 bits: in 32-bit
    // arithmetic it wraps to -1 and would wrongly be off the grid.
    {"DifferenceBeyond32BitsOnGrid",
     [] {
       return with_range({INT_MIN, INT_MAX, 1431655765, 0, kCameraControlFlagsManual});
     },
     {L"pan", L"2147483647"},
     kStatusOk,
     {"pan -2147483648 2147483647 1431655765 0 2147483647 2\n", default_line("tilt"), default_line("zoom")},
     {"Set 0 2147483647 2"}},
    {"DifferenceBeyond32BitsOffGrid",
     [] {
       // The difference is now 4294967294, one short of three steps, which leaves a remainder of
       // 1431655764. Together with the case above this shows that the wide difference is really
       // tested and not just let through.
       return with_range({INT_MIN, INT_MAX, 1431655765, 0, kCameraControlFlagsManual});
     },
     {L"pan", L"2147483646"},
     kStatusValueRejected,
     {},
     {}},
    {"SetFails",
     with(zoom_camera, [](FakeScript& s) { s.devices[0].axes[kCameraControlZoom].set_result = kFailure; }),
     {L"zoom", L"250"},
     kStatusSetFailed,
     {default_line("pan"), default_line("tilt")},
     {"Set 3 250 2"}},
    {"SetFailsBeforeLaterAxes",
     with(zoom_camera, [](FakeScript& s) { s.devices[0].axes[kCameraControlPan].set_result = kFailure; }),
     {L"pan", L"1"},
     kStatusSetFailed,
     {},
     {"Set 0 1 2"}},
    {"ReadBackFails",
     with(zoom_camera, [](FakeScript& s) { s.devices[0].axes[kCameraControlTilt].readback_result = kFailure; }),
     {L"tilt", L"3"},
     kStatusReadBackFailed,
     {default_line("pan")},
     {"Set 1 3 2"}},
    {"ReadBackReportedAsReadNotAsAsked",
     with(zoom_camera,
          [](FakeScript& s) {
            // The camera settles on 240 under automatic control although 250 under manual control
            // was asked for. The line must show what the camera says, and the difference is no
            // error.
            s.devices[0].axes[kCameraControlZoom].readback = AxisSetting{240, kCameraControlFlagsAuto};
          }),
     {L"zoom", L"250"},
     kStatusOk,
     {default_line("pan"), default_line("tilt"), "zoom 100 500 10 300 240 1\n"},
     {"Set 3 250 2"}},
};

INSTANTIATE_TEST_SUITE_P(Qzcam, SetTest, testing::ValuesIn(kSetCases),
                         [](const testing::TestParamInfo<SetCase>& param) { return std::string(param.param.name); });

TEST(QzcamSetAxis, ReadsBackAtOnceAfterSetting) {
  const Outcome outcome = run(zoom_camera(), {L"zoom", L"250"});
  // Run on the spot so that the filtered list can be const.
  const std::vector<std::string> zoom_calls = [&] {
    std::vector<std::string> calls;
    for (const std::string& call : outcome.calls) {
      // Keeps the calls for property 3, which is zoom. The text would also match a value or device
      // number beginning with 3, but none occurs in this run.
      if (call.find(" 3") != std::string::npos) calls.push_back(call);
    }
    return calls;
  }();
  // The first Get belongs to the test of whether zoom is controllable, before anything is set. The
  // second is the read-back, which gives the reported value.
  EXPECT_EQ(zoom_calls, (std::vector<std::string>{"GetRange 3", "Get 3", "Set 3 250 2", "Get 3"}));
}

// ---- Axes left out of the report ----

struct SkipCase {
  const char* name;
  // Makes one change to an otherwise controllable axis, enough by itself to have it left out.
  std::function<void(FakeAxis&)> spoil;
};

// Test names say the case; the parameter itself prints as its name.
void PrintTo(const SkipCase& c, std::ostream* os) { *os << c.name; }

class SkippedAxisTest : public testing::TestWithParam<SkipCase> {
 protected:
  // Tilt is the middle axis of the table, so the lines of pan and zoom show that the report goes
  // on past it.
  FakeScript spoiled_tilt() const {
    FakeScript script = one_camera();
    GetParam().spoil(script.devices[0].axes[kCameraControlTilt]);
    return script;
  }
};

// An axis that cannot be controlled is no error in report mode: its line is missing and the status
// stays kStatusOk.
TEST_P(SkippedAxisTest, IsLeftOutOfTheReport) {
  const Outcome outcome = run(spoiled_tilt());
  EXPECT_EQ(outcome.status, kStatusOk);
  EXPECT_EQ(outcome.lines, (Lines{default_line("pan"), default_line("zoom")}));
}

// The status must not depend on the value. 0 and 50 lie within tilt's normal range of -100 to 100
// and the other two lie far outside, yet none gives kStatusValueRejected, so the axis is judged
// before the value. Unlike a rejected value, this does not cut the report short: zoom's line still
// follows.
TEST_P(SkippedAxisTest, CannotBeSetWhateverTheValue) {
  for (const wchar_t* value : {L"0", L"50", L"2147483647", L"-2147483648"}) {
    const Outcome outcome = run(spoiled_tilt(), {L"tilt", value});
    EXPECT_EQ(outcome.status, kStatusAxisNotControllable);
    EXPECT_EQ(outcome.lines, (Lines{default_line("pan"), default_line("zoom")}));
    EXPECT_TRUE(outcome.sets.empty());
  }
}

// Each entry breaks a different condition for a controllable axis. A positive step and a minimum
// below the maximum are also what the grid test needs: with a step of zero it would divide by
// zero. Manual control must be among the capability flags, since a set asks for it.
const SkipCase kSkipCases[] = {
    {"RangeQueryFails", [](FakeAxis& a) { a.range_result = kFailure; }},
    {"StepZero", [](FakeAxis& a) { a.range.step = 0; }},
    {"StepNegative", [](FakeAxis& a) { a.range.step = -1; }},
    {"MinimumEqualsMaximum", [](FakeAxis& a) { a.range.minimum = a.range.maximum; }},
    {"MinimumAboveMaximum",
     [](FakeAxis& a) {
       // The range is replaced whole, with limits of 10 and -10, while step and flags stay valid
       // so that the order of the limits is the only reason to skip it.
       a.range = AxisRange{10, -10, 1, 0, kCameraControlFlagsManual};
     }},
    {"AutomaticOnly", [](FakeAxis& a) { a.range.capability_flags = kCameraControlFlagsAuto; }},
    {"NoCapabilityFlags", [](FakeAxis& a) { a.range.capability_flags = 0; }},
    {"CurrentValueUnreadable", [](FakeAxis& a) { a.get_result = kFailure; }},
};

// The suite has two test bodies, so the eight cases give sixteen tests.
INSTANTIATE_TEST_SUITE_P(Qzcam, SkippedAxisTest, testing::ValuesIn(kSkipCases),
                         [](const testing::TestParamInfo<SkipCase>& param) { return std::string(param.param.name); });

TEST(QzcamSkippedAxis, AbsentAxisCannotBeSet) {
  FakeScript script = one_camera();
  // The axis is gone from the fake altogether, not present with a bad range. The outcome must be
  // the same as for a spoiled one.
  script.devices[0].axes.erase(kCameraControlZoom);
  const Outcome outcome = run(script, {L"zoom", L"100"});
  EXPECT_EQ(outcome.status, kStatusAxisNotControllable);
  EXPECT_EQ(outcome.lines, (Lines{default_line("pan"), default_line("tilt")}));
}

// ---- References: held for the command, released in reverse order ----

TEST(QzcamReferences, ReleasedInReverseOrderOfAcquisition) {
  // The second device does not match, so the list also shows the search going on, and releasing
  // what it looked at, while the first device is held.
  FakeScript script = named({camera_name(), string_name(L"Webcam")});
  for (auto& [property, axis] : script.devices[0].axes) {
    // Failing the range query for the others keeps the list short: they show up as a lone
    // GetRange, with no Get after it.
    if (property != kCameraControlPan) axis.range_result = kFailure;
  }
  const Outcome outcome = run(script, {L"pan", L"4"});
  EXPECT_EQ(outcome.status, kStatusOk);
  // The order matters at two points. The chosen moniker gets its AddRef before the search drops
  // its own reference, or the device would be gone before it is bound. BindToObject comes after
  // the third Next, which finds the end of the list, because until then another device of the same
  // name could still turn up.
  const std::vector<std::string> expected = {
      "CoInitializeEx", "CoCreateInstance", "CreateClassEnumerator",
      // The moniker under test and its bag go before the next one is fetched;
      // the chosen device is kept by a reference of its own.
      "Next", "BindToStorage 0", "Read FriendlyName 0", "AddRef moniker 0", "release bag 0", "release moniker 0",
      "Next", "BindToStorage 1", "Read FriendlyName 1", "release bag 1", "release moniker 1", "Next", "BindToObject 0",
      "QueryInterface IAMCameraControl", "GetRange 0", "Get 0", "Set 0 4 2", "Get 0", "GetRange 1", "GetRange 3",
      "release control", "release filter", "release chosen moniker 0", "release monikers", "release device enumerator",
      "CoUninitialize"};
  EXPECT_EQ(outcome.calls, expected);
}

TEST(QzcamReferences, StoppingAtASecondMatchReleasesEverythingHeld) {
  const Outcome outcome = run(named({camera_name(), camera_name(), camera_name()}));
  EXPECT_EQ(outcome.status, kStatusCameraAmbiguous);
  // The second match is released without an AddRef, as it will not be used. There is no third Next
  // and no BindToObject, and the first match, already held, is released with the rest.
  const std::vector<std::string> expected = {"CoInitializeEx",
                                             "CoCreateInstance",
                                             "CreateClassEnumerator",
                                             "Next",
                                             "BindToStorage 0",
                                             "Read FriendlyName 0",
                                             "AddRef moniker 0",
                                             "release bag 0",
                                             "release moniker 0",
                                             "Next",
                                             "BindToStorage 1",
                                             "Read FriendlyName 1",
                                             "release bag 1",
                                             "release moniker 1",
                                             "release chosen moniker 0",
                                             "release monikers",
                                             "release device enumerator",
                                             "CoUninitialize"};
  EXPECT_EQ(outcome.calls, expected);
}

TEST(QzcamReferences, ReleasedOnEveryStopBeforeLeavingTheApartment) {
  // run() checks that nothing is left and that all went before CoUninitialize.
  FakeScript no_control = one_camera();
  // The stop comes after the filter is bound and before there is a control, so the expected tail
  // begins with the filter.
  no_control.devices[0].query_camera_control_result = kFailure;
  const Outcome stopped = run(no_control);
  EXPECT_EQ(stopped.status, kStatusNoCameraControl);
  // Looks at the last five calls only, and needs a run that made at least that many.
  const std::vector<std::string> tail(stopped.calls.end() - 5, stopped.calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"release filter", "release chosen moniker 0", "release monikers",
                                            "release device enumerator", "CoUninitialize"}));
}

// ---- The report line ----

TEST(QzcamReportLine, SignedDecimalFieldsSeparatedBySingleSpaces) {
  // The extremes of int check that the sign and all ten digits are written. The fields are
  // minimum, maximum, step, default, current value and current flags. The range's capability
  // flags, 3 here, do not appear: the final 1 comes from the setting.
  EXPECT_EQ(format_report_line(kAxes[2], AxisRange{INT_MIN, INT_MAX, 1, -1, 3}, AxisSetting{INT_MIN, 1}),
            "zoom -2147483648 2147483647 1 -1 -2147483648 1\n");
  // Zeros are written as plain 0, so no field is ever left empty.
  EXPECT_EQ(format_report_line(kAxes[0], AxisRange{}, AxisSetting{}), "pan 0 0 0 0 0 0\n");
}

}  // namespace
}  // namespace qz::cam::test
