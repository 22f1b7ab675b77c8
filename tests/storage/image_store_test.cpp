// The image file store through the shell's own commands, on real files in a
// temporary data directory.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "shell/app/setup.h"
#include "shell/platform/app.h"
#include "tests/shell/test_support.h"
#include "tests/storage/image_test_support.h"
#include "tests/support/temp_dir.h"

namespace shell {
namespace image_store_test {
namespace {

namespace fs = std::filesystem;
using morvane::testing::read_bytes;
using morvane::testing::TempDir;
using morvane::testing::tiny_png;
using morvane::testing::write_bytes;
using platform::CommandOutcome;
using platform::Json;

// Iterates as unsigned char, so bytes from 0x80 up become 128–255 rather than negative numbers.
Json byte_array(const std::string& bytes) {
  Json array = Json::array();
  for (unsigned char byte : bytes) array.push_back(byte);
  return array;
}

class ImageStore : public ::testing::Test {
 protected:
  void SetUp() override { app_ = make_app(data_dir()); }

  // Static, so a test can replace app_ with one built on a different data directory.
  static std::unique_ptr<platform::App> make_app(const fs::path& data_dir) {
    platform::AppOptions options;
    options.data_dir = data_dir;
    auto app = std::make_unique<platform::App>(std::move(options));
    set_up_app(*app, "");
    return app;
  }

  fs::path data_dir() const { return root_.path() / "data"; }
  // Saves land in this folder, and a save answers with the path relative to the data directory,
  // "image_uploads/…".
  fs::path folder() const { return data_dir() / "image_uploads"; }
  //! A file beside the data directory, which no image path may reach.
  fs::path outside() const { return root_.path() / "outside.png"; }

  // The bytes travel as a JSON array of byte values, not as text.
  CommandOutcome save(const std::string& path, const std::string& bytes) {
    return testing::call(*app_, "save_image_file", {{"path", path}, {"data", byte_array(bytes)}});
  }
  CommandOutcome read(const std::string& path) { return testing::call(*app_, "read_image_file", {{"path", path}}); }
  CommandOutcome remove(const std::string& path) {
    return testing::call(*app_, "delete_image_file", {{"path", path}});
  }

  TempDir root_;
  std::unique_ptr<platform::App> app_;
};

// Read answers base64 text, accepting both the "image_uploads/" form and the bare name.
TEST_F(ImageStore, SavesExactBytesAndReadsThemBackByRelativePathOrBareName) {
  auto saved = save("a.png", tiny_png());
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved.value(), "image_uploads/a.png");
  EXPECT_EQ(read_bytes(folder() / "a.png"), tiny_png());

  for (const std::string path : {"image_uploads/a.png", "a.png"}) {
    auto read_back = read(path);
    ASSERT_TRUE(read_back.ok()) << path << ": " << read_back.error();
    EXPECT_EQ(read_back.value(), morvane::testing::kTinyPngBase64) << path;
  }
}

TEST_F(ImageStore, SavingAgainReplacesTheWholeFile) {
  // The second, shorter save must truncate, leaving no tail of the 100 bytes.
  ASSERT_TRUE(save("a.png", std::string(100, 'x')).ok());
  ASSERT_TRUE(save("a.png", "short").ok());
  EXPECT_EQ(read_bytes(folder() / "a.png"), "short");
}

TEST_F(ImageStore, EncodesEveryByteValueWithPadding) {
  // 256 bytes: every value once, and a length that leaves one byte in the
  // last group, so the text ends in "==".
  std::string bytes;
  for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<char>(value));
  ASSERT_TRUE(save("all.bin", bytes).ok());
  auto read_back = read("all.bin");
  ASSERT_TRUE(read_back.ok()) << read_back.error();
  const std::string text = read_back.value();
  // 256 bytes make 85 full three-byte groups plus one leftover byte, so 86 groups × 4 = 344
  // characters. The leftover 0xFF encodes as "/w==".
  EXPECT_EQ(text.size(), 344u);
  EXPECT_EQ(text.substr(0, 12), "AAECAwQFBgcI");
  EXPECT_EQ(text.substr(text.size() - 8), "/P3+/w==");
}

TEST_F(ImageStore, EmptyByteArraySavesAnEmptyFileThatReadsAsEmptyText) {
  ASSERT_TRUE(save("empty.png", "").ok());
  EXPECT_TRUE(fs::is_regular_file(folder() / "empty.png"));
  EXPECT_EQ(fs::file_size(folder() / "empty.png"), 0u);
  auto read_back = read("image_uploads/empty.png");
  ASSERT_TRUE(read_back.ok()) << read_back.error();
  EXPECT_EQ(read_back.value(), "");
}

// Sub-folders named in the path are created. The one byte "b" reads back as "Yg==".
TEST_F(ImageStore, SubFoldersOfTheNameAreCreated) {
  auto saved = save("sub/b.png", "b");
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved.value(), "image_uploads/sub/b.png");
  EXPECT_EQ(read_bytes(folder() / "sub" / "b.png"), "b");
  EXPECT_EQ(read("image_uploads/sub/b.png").value(), "Yg==");
}

// Save never strips the prefix, so "image_uploads/c.png" is written one folder deeper. Read strips
// one leading prefix: the doubled form finds that file, while the single form looks for
// folder/c.png.
TEST_F(ImageStore, OnlyOneLeadingFolderPrefixIsRemoved) {
  // A file c.png in a sub-folder that happens to be named image_uploads.
  ASSERT_TRUE(save("image_uploads/c.png", "c").ok());
  EXPECT_EQ(read_bytes(folder() / "image_uploads" / "c.png"), "c");

  auto nested = read("image_uploads/image_uploads/c.png");
  ASSERT_TRUE(nested.ok()) << nested.error();
  EXPECT_EQ(nested.value(), "Yw==");

  auto top_level = read("image_uploads/c.png");
  ASSERT_FALSE(top_level.ok());
  EXPECT_EQ(top_level.error(), "Image file not found: " + (folder() / "c.png").string());
}

// Deleting a missing file counts as success, but its answer is the not-found text. The folder
// exists here because of the other save.
TEST_F(ImageStore, MissingFileFailsOnReadButNotOnDelete) {
  const std::string expected = "Image file not found: " + (folder() / "gone.png").string();
  ASSERT_TRUE(save("other.png", "x").ok());  // the folder exists

  auto read_back = read("image_uploads/gone.png");
  ASSERT_FALSE(read_back.ok());
  EXPECT_EQ(read_back.error(), expected);

  for (const std::string path : {"image_uploads/gone.png", "gone.png"}) {
    auto deleted = remove(path);
    ASSERT_TRUE(deleted.ok()) << deleted.error();
    EXPECT_EQ(deleted.value(), expected);
  }
}

// A link inside the folder is removed as a link. symlink_status does not follow it, and the target
// keeps its bytes.
TEST_F(ImageStore, DeleteRemovesTheFileAndALinkButNeverTheLinkTarget) {
  ASSERT_TRUE(save("a.png", "a").ok());
  auto deleted = remove("image_uploads/a.png");
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  EXPECT_EQ(deleted.value(), "Image deleted successfully: " + (folder() / "a.png").string());
  EXPECT_FALSE(fs::exists(folder() / "a.png"));

  // A link inside the folder to another image inside it: the link goes.
  ASSERT_TRUE(save("target.png", "t").ok());
  fs::create_symlink("target.png", folder() / "alias.png");
  ASSERT_TRUE(remove("alias.png").ok());
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(folder() / "alias.png")));
  EXPECT_EQ(read_bytes(folder() / "target.png"), "t");
}

// Refusals cover absolute paths, climbing with "..", a "." step, links to files or folders
// outside, the empty name and a folder name. The checks after the loop prove no refused call
// wrote, deleted or created anything, and the outside link itself survives.
TEST_F(ImageStore, PathsThatLeaveTheFolderAreRefusedAndTouchNothing) {
  write_bytes(outside(), "secret");
  fs::create_directories(root_.path() / "elsewhere");
  write_bytes(root_.path() / "elsewhere" / "x.png", "elsewhere");
  ASSERT_TRUE(save("inside.png", "in").ok());
  fs::create_symlink(outside(), folder() / "link.png");
  fs::create_symlink(root_.path() / "elsewhere", folder() / "escape");
  fs::create_symlink("../../outside.png", folder() / "relative_link.png");

  const std::string absolute = outside().string();
  const std::vector<std::string> refused = {
      absolute,                              // absolute path
      "../outside.png",                      // climbs out of the folder
      "sub/../../outside.png",               // climbs out through a sub-folder
      "./inside.png",                        // "." step
      "link.png",                            // link inside pointing outside
      "relative_link.png",                   // relative link pointing outside
      "escape/x.png",                        // linked sub-folder pointing outside
      "",                                    // names no file
      "sub/",                                // names a folder, not a file
  };
  for (const auto& path : refused) {
    SCOPED_TRACE("path '" + path + "'");
    EXPECT_FALSE(save(path, "overwritten").ok());
    EXPECT_FALSE(read(path).ok());
    EXPECT_FALSE(remove(path).ok());
    // Read and delete accept the prefixed form too; it is refused the same way.
    if (!path.empty() && path.front() != '/') {
      EXPECT_FALSE(read("image_uploads/" + path).ok());
      EXPECT_FALSE(remove("image_uploads/" + path).ok());
    }
  }
  EXPECT_EQ(read_bytes(outside()), "secret");
  EXPECT_EQ(read_bytes(root_.path() / "elsewhere" / "x.png"), "elsewhere");
  EXPECT_EQ(read_bytes(folder() / "inside.png"), "in");
  EXPECT_FALSE(fs::exists(root_.path() / "sub"));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(folder() / "link.png")));
}

// The image folder itself is a link to a directory outside the data directory. Every command is
// refused, and nothing is written through it.
TEST_F(ImageStore, FolderThatIsALinkOutOfTheDataDirectoryIsRefused) {
  fs::create_directories(data_dir());
  fs::create_directories(root_.path() / "elsewhere");
  write_bytes(root_.path() / "elsewhere" / "x.png", "elsewhere");
  fs::create_directory_symlink(root_.path() / "elsewhere", folder());

  EXPECT_FALSE(save("new.png", "n").ok());
  EXPECT_FALSE(read("x.png").ok());
  EXPECT_FALSE(remove("x.png").ok());
  EXPECT_FALSE(fs::exists(root_.path() / "elsewhere" / "new.png"));
  EXPECT_EQ(read_bytes(root_.path() / "elsewhere" / "x.png"), "elsewhere");
}

// Each case fails at a different step, and the answer names that step. After each step's prefix
// comes the system's error text. The folder named like a file must survive all three commands.
TEST_F(ImageStore, FileSystemFailuresAnswerTheirOwnTexts) {
  // A regular file where the folder should be.
  write_bytes(folder(), "not a folder");
  auto no_folder = save("a.png", "a");
  ASSERT_FALSE(no_folder.ok());
  EXPECT_TRUE(no_folder.error().starts_with("Failed to create image_uploads directory: ")) << no_folder.error();
  fs::remove(folder());

  // A regular file where a sub-folder of the name should be.
  write_bytes(folder() / "sub", "not a folder");
  auto no_parent = save("sub/b.png", "b");
  ASSERT_FALSE(no_parent.ok());
  EXPECT_TRUE(no_parent.error().starts_with("Failed to create parent directory: ")) << no_parent.error();

  // A folder where the file should be.
  fs::create_directories(folder() / "dir.png");
  struct Case {
    CommandOutcome outcome;
    std::string expected;
  };
  // The three commands run while the array is built, in the order save, read, remove.
  const Case cases[] = {
      {save("dir.png", "x"), "Failed to write image file: Is a directory"},
      {read("dir.png"), "Failed to read image file: Is a directory"},
      {remove("dir.png"), "Failed to delete image file: Is a directory"},
  };
  for (const auto& [outcome, expected] : cases) {
    ASSERT_FALSE(outcome.ok()) << expected;
    EXPECT_EQ(outcome.error(), expected);
  }
  EXPECT_TRUE(fs::is_directory(folder() / "dir.png"));
}

// The data directory would sit under a regular file, so it cannot be created. Every command fails
// at that step before any image path is handled.
TEST_F(ImageStore, UnusableDataDirectoryFailsEveryCommandWithItsText) {
  write_bytes(root_.path() / "file", "");
  app_ = make_app(root_.path() / "file" / "data");
  for (auto outcome : {save("a.png", "a"), read("a.png"), remove("a.png")}) {
    ASSERT_FALSE(outcome.ok());
    EXPECT_TRUE(outcome.error().starts_with("Failed to create app data directory: ")) << outcome.error();
  }
}

TEST_F(ImageStore, DataMustBeAnArrayOfByteValues) {
  // Rejected: values outside 0–255, fractions, strings in the array, a string instead of an array,
  // and null. The error names both the argument and the command, and no file is created.
  const Json bad_data[] = {Json::array({0, 256}), Json::array({-1}), Json::array({1.5}), Json::array({"1"}),
                           Json("AAAA"), Json()};
  for (const auto& data : bad_data) {
    auto outcome = testing::call(*app_, "save_image_file", {{"path", "a.png"}, {"data", data}});
    ASSERT_FALSE(outcome.ok()) << data.dump();
    EXPECT_NE(outcome.error().find("`data`"), std::string::npos) << outcome.error();
    EXPECT_NE(outcome.error().find("save_image_file"), std::string::npos) << outcome.error();
  }
  EXPECT_FALSE(fs::exists(folder() / "a.png"));

  // A missing `path` argument fails with an error that names it.
  auto no_path = testing::call(*app_, "read_image_file", Json::object());
  ASSERT_FALSE(no_path.ok());
  EXPECT_NE(no_path.error().find("`path`"), std::string::npos) << no_path.error();
}

}  // namespace
}  // namespace image_store_test
}  // namespace shell
