// The tools' file creation: a name is claimed by one exclusive create, and
// a link in its place is never followed. Natively and under Wine
// (CREATE_NEW, reparse points).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/clock.h"
#include "platform/output_file.h"

namespace {

namespace fs = std::filesystem;
using qz::platform::create_new_file;
using qz::platform::remove_file_name;
using qz::platform::resize_open_file;

// Gives each test a directory of its own under the system's temporary one. A test calls the
// platform functions on paths in it, then checks what is really on disk through std::filesystem or
// by reading the file again.
class OutputFile : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time apart, the test's name keeps
    // tests of one program apart.
    dir_ = fs::temp_directory_path() / ("qz-output-file-" + std::to_string(qz::platform::process_id()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that ended before TearDown may have left files here, and with a reused process id they
    // would make a first create fail with EEXIST.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  static std::string text_of(const std::string& file) {
    // Binary, so that no line ends are translated. A file that cannot be opened reads as an empty
    // string.
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // The temporary stream closes at the end of the statement, so the text is in the file when this
  // returns.
  static void write_text(const std::string& file, const char* text) { std::ofstream(file, std::ios::binary) << text; }
  // A link at `link` to `target`, where the system lets this process make
  // one (Windows asks for a privilege or developer mode).
  static bool linked(const std::string& target, const std::string& link) {
    // With the error_code overload a refusal is returned instead of thrown, which lets the caller
    // skip its test.
    std::error_code failed;
    fs::create_symlink(target, link, failed);
    return !failed;
  }
  fs::path dir_;
};

TEST_F(OutputFile, ANameIsCreatedOnceAndWhatHasItIsNeverWrittenThrough) {
  const std::string file = path("take.wav");
  int error = 0;
  std::FILE* made = create_new_file(file, &error);
  ASSERT_NE(made, nullptr) << error;
  ASSERT_GE(std::fputs("first", made), 0);
  ASSERT_EQ(std::fclose(made), 0);

  EXPECT_EQ(create_new_file(file, &error), nullptr) << "a second create of the same name";
  EXPECT_EQ(error, EEXIST);
  EXPECT_EQ(text_of(file), "first");

  // A directory holds a name as a file does. Which error it gives is left open, only that there is
  // one.
  fs::create_directory(path("folder.wav"));
  EXPECT_EQ(create_new_file(path("folder.wav"), &error), nullptr);
  EXPECT_NE(error, 0);
  EXPECT_TRUE(fs::is_directory(path("folder.wav")));

  EXPECT_EQ(create_new_file(path("no-such-folder/take.wav"), &error), nullptr);
  EXPECT_EQ(error, ENOENT);
}

TEST_F(OutputFile, ALinkInThePlaceOfANameIsTakenAsTheName) {
  const std::string victim = path("victim");
  write_text(victim, "someone else's");
  // Nothing exists at "absent": a create that followed the dangling link would succeed and make
  // that file, which the last check would catch.
  if (!linked(victim, path("link.wav")) || !linked(path("absent"), path("dangling.wav"))) {
    GTEST_SKIP() << "this system does not let the test make links";
  }
  int error = 0;
  for (const char* name : {"link.wav", "dangling.wav"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(create_new_file(path(name), &error), nullptr);
    EXPECT_EQ(error, EEXIST);
  }
  EXPECT_EQ(text_of(victim), "someone else's");
  EXPECT_FALSE(fs::exists(path("absent")));
}

TEST_F(OutputFile, RemovingANameTakesAFileNeverADirectory) {
  int error = 0;
  write_text(path("old.wav"), "old");
  EXPECT_TRUE(remove_file_name(path("old.wav"), &error)) << error;
  EXPECT_FALSE(fs::exists(path("old.wav")));
  EXPECT_FALSE(remove_file_name(path("old.wav"), &error));
  EXPECT_EQ(error, ENOENT);
  // Left empty on purpose: POSIX remove() deletes an empty directory, so a plain call to it would
  // fail this test.
  fs::create_directory(path("empty.wav"));
  EXPECT_FALSE(remove_file_name(path("empty.wav"), &error));
  EXPECT_TRUE(fs::is_directory(path("empty.wav")));
}

TEST_F(OutputFile, AnOpenFileIsCutToTheSizeGivenWithWhatItsBufferHeld) {
  const std::string file = path("cut.wav");
  int error = 0;
  std::FILE* made = create_new_file(file, &error);
  ASSERT_NE(made, nullptr) << error;
  std::fputs("0123456789", made);  // still in the buffer
  // The ten bytes must reach the file before the cut. Cut first, and fclose would write them
  // afterwards, leaving "0123456789" instead of "0123".
  ASSERT_TRUE(resize_open_file(made, 4, &error)) << error;
  std::fclose(made);
  EXPECT_EQ(text_of(file), "0123");
}

}  // namespace
