// The command line, judged through the program's entry over the scripted fake.
#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <string>
#include <vector>

#include "run_helpers.h"

namespace qz::cam::test {
namespace {

// A camera whose three axes take any 32-bit value, so that whatever passes
// the parser is set and shows which value the parser took.
FakeScript wide_open_camera() {
  FakeScript script;
  FakeDevice camera = controllable_camera();
  for (auto& [property, axis] : camera.axes) axis.range = AxisRange{INT_MIN, INT_MAX, 1, 0, kCameraControlFlagsManual};
  script.devices.push_back(camera);
  return script;
}

struct ParseCase {
  const char* name;
  std::vector<std::wstring> args;
  int status;
  const char* set;  // the Set call made, or nullptr
};

class CommandLineTest : public testing::TestWithParam<ParseCase> {};

TEST_P(CommandLineTest, JudgesArgumentsInsideTheApartment) {
  const ParseCase& c = GetParam();
  const Outcome outcome = run(wide_open_camera(), c.args);
  EXPECT_EQ(outcome.status, c.status);
  if (c.set != nullptr) {
    EXPECT_EQ(outcome.sets, std::vector<std::string>{c.set});
  } else {
    EXPECT_TRUE(outcome.sets.empty());
  }
  ASSERT_FALSE(outcome.calls.empty());
  EXPECT_EQ(outcome.calls.front(), "CoInitializeEx");
  EXPECT_EQ(outcome.calls.back(), "CoUninitialize");
  if (c.status == kStatusBadCommandLine) {
    // Nothing of the camera is touched and nothing is written.
    EXPECT_EQ(outcome.calls, (std::vector<std::string>{"CoInitializeEx", "CoUninitialize"}));
    EXPECT_TRUE(outcome.lines.empty());
  }
}

// A program started with no argument vector at all (argc 0, argv[0] null,
// as execve allows) has no "no arguments" form: it is a bad command line,
// not report mode.
TEST(CommandLineArgc, AnEmptyArgumentVectorIsABadCommandLine) {
  const wchar_t* argv[] = {nullptr};
  FakeCameraSystem system(wide_open_camera());
  CollectingSink sink;
  EXPECT_EQ(run_program(0, argv, system, sink), kStatusBadCommandLine);
  EXPECT_EQ(system.calls(), (std::vector<std::string>{"CoInitializeEx", "CoUninitialize"}));
  EXPECT_TRUE(sink.lines.empty());
}

const ParseCase kParseCases[] = {
    {"NoArgumentsReports", {}, kStatusOk, nullptr},
    {"UpperCaseAxis", {L"PAN", L"5"}, kStatusBadCommandLine, nullptr},
    {"CapitalisedAxis", {L"Pan", L"5"}, kStatusBadCommandLine, nullptr},
    {"UnknownAxis", {L"roll", L"5"}, kStatusBadCommandLine, nullptr},
    {"BlankBeforeAxis", {L" pan", L"5"}, kStatusBadCommandLine, nullptr},
    {"AxisWithoutValue", {L"pan"}, kStatusBadCommandLine, nullptr},
    {"ThirdArgument", {L"pan", L"5", L"5"}, kStatusBadCommandLine, nullptr},
    {"TrailingCharacters", {L"pan", L"12abc"}, kStatusBadCommandLine, nullptr},
    {"HexadecimalIsNotBaseTen", {L"pan", L"0x10"}, kStatusBadCommandLine, nullptr},
    {"EmptyValue", {L"pan", L""}, kStatusBadCommandLine, nullptr},
    {"SignAlone", {L"pan", L"-"}, kStatusBadCommandLine, nullptr},
    {"BlanksAlone", {L"pan", L"  "}, kStatusBadCommandLine, nullptr},
    {"OneAboveInt32", {L"pan", L"2147483648"}, kStatusBadCommandLine, nullptr},
    {"OneBelowInt32", {L"pan", L"-2147483649"}, kStatusBadCommandLine, nullptr},
    {"BeyondEveryLong", {L"pan", L"99999999999999999999"}, kStatusBadCommandLine, nullptr},
    {"BlankAfterNumber", {L"pan", L"12 "}, kStatusBadCommandLine, nullptr},
    {"NegativeValue", {L"pan", L"-5"}, kStatusOk, "Set 0 -5 2"},
    {"PlusSign", {L"pan", L"+5"}, kStatusOk, "Set 0 5 2"},
    {"BlanksBeforeNumber", {L"pan", L" 12"}, kStatusOk, "Set 0 12 2"},
    {"TabBeforeNumber", {L"pan", L"\t12"}, kStatusOk, "Set 0 12 2"},
    {"LeadingZeros", {L"pan", L"007"}, kStatusOk, "Set 0 7 2"},
    {"SmallestInt32", {L"pan", L"-2147483648"}, kStatusOk, "Set 0 -2147483648 2"},
    {"LargestInt32", {L"pan", L"2147483647"}, kStatusOk, "Set 0 2147483647 2"},
    {"TiltIsProperty1", {L"tilt", L"7"}, kStatusOk, "Set 1 7 2"},
    {"ZoomIsProperty3", {L"zoom", L"9"}, kStatusOk, "Set 3 9 2"},
};

// Test names say the case; the parameter itself prints as its name.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Qzcam, CommandLineTest, testing::ValuesIn(kParseCases),
                         [](const testing::TestParamInfo<ParseCase>& param) { return std::string(param.param.name); });

TEST(QzcamCommandLine, ComFailureWinsOverABadCommandLineAndIsNotUninitialized) {
  for (const std::vector<std::wstring>& args :
       {std::vector<std::wstring>{}, {L"PAN", L"5"}, {L"pan"}, {L"pan", L"5"}}) {
    FakeScript script = wide_open_camera();
    script.initialize_result = kFailure;
    const Outcome outcome = run(script, args);
    EXPECT_EQ(outcome.status, kStatusComFailed);
    // Leaving an apartment that was never entered would unbalance COM.
    EXPECT_EQ(outcome.calls, std::vector<std::string>{"CoInitializeEx"});
    EXPECT_TRUE(outcome.lines.empty());
  }
}

TEST(QzcamCommandLine, AlreadyInitializedApartmentIsEnteredAndLeft) {
  FakeScript script = wide_open_camera();
  script.initialize_result = kResultFalse;  // S_FALSE: this thread had COM already
  const Outcome outcome = run(script);
  EXPECT_EQ(outcome.status, kStatusOk);
  EXPECT_EQ(outcome.calls.back(), "CoUninitialize");
}

TEST(QzcamCommandLine, ParserLeavesNoTargetForReportMode) {
  const wchar_t* argv[] = {L"qzcam", nullptr};
  Request request{1, 5};
  EXPECT_EQ(parse_command_line(1, argv, request), kStatusOk);
  EXPECT_EQ(request.target, kNoTarget);
  EXPECT_EQ(request.value, 0);
}

}  // namespace
}  // namespace qz::cam::test
