// Confinement of image paths to the data directory's image_uploads folder,
// checked against a real directory tree with real symbolic links.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/storage/image_paths.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using morvane::confine_image_path;

namespace investigation_image_paths_test {
namespace {

class ImagePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data_dir() / "image_uploads" / "nested");
    fs::create_directories(root_.path() / "outside");
    std::ofstream(root_.path() / "outside" / "secret.png") << "x";
    std::ofstream(data_dir() / "image_uploads" / "a.png") << "x";
    std::ofstream(data_dir() / "assets.db") << "x";
  }
  fs::path data_dir() const { return root_.path() / "data"; }

  morvane::testing::TempDir root_{"morvane-image-paths"};
};

// New files and new subfolders are accepted because confinement looks at names and links, not at
// whether the target exists. The result is the joined path normalized, which collapses the double
// slash.
TEST_F(ImagePathTest, AcceptsFilesUnderTheFolderWhetherOrNotTheyExist) {
  for (const char* relative : {"image_uploads/a.png", "image_uploads/not-yet.png", "image_uploads/nested/b.jpg",
                               "image_uploads//a.png", "image_uploads/new-folder/c.png"}) {
    auto resolved = confine_image_path(data_dir(), relative);
    ASSERT_TRUE(resolved.ok()) << relative << ": " << resolved.error();
    EXPECT_EQ(*resolved, (data_dir() / relative).lexically_normal()) << relative;
  }
}

TEST_F(ImagePathTest, RejectsPathsThatNameSomethingElse) {
  // Rejected paths include empty, absolute, outside the folder, and the folder itself or any path
  // ending in '/'. Also rejected are any '.' or '..' component even when it would land back
  // inside, a look-alike folder name, a URL and a leading '..'.
  for (const char* relative : {"", "/etc/passwd", "assets.db", "image_uploads", "image_uploads/",
                               "image_uploads/nested/", "image_uploads/../assets.db",
                               "image_uploads/nested/../../assets.db", "image_uploads/./a.png", "./image_uploads/a.png",
                               "images/a.png", "image_uploadsX/a.png", "http://example.test/a.png",
                               "../data/image_uploads/a.png"}) {
    EXPECT_FALSE(confine_image_path(data_dir(), relative).ok()) << "accepted: '" << relative << "'";
  }
  // The explicit length of 20 keeps the NUL and the '.png' after it. Built from the literal alone,
  // the string would stop at the NUL.
  EXPECT_FALSE(confine_image_path(data_dir(), std::string("image_uploads/a\0.png", 20)).ok());
}

TEST_F(ImagePathTest, RejectsLinksThatLeaveTheFolder) {
  const fs::path uploads = data_dir() / "image_uploads";
  // Refused links: one to an outside file, and one to an outside folder whether or not the named
  // file exists under it. Also refused are a relative link up to assets.db and a dangling link.
  fs::create_symlink(root_.path() / "outside" / "secret.png", uploads / "file-link.png");
  fs::create_symlink(root_.path() / "outside", uploads / "dir-link");
  fs::create_symlink("../assets.db", uploads / "relative-link.png");
  fs::create_symlink(root_.path() / "outside" / "missing.png", uploads / "dangling-link.png");
  for (const char* relative : {"image_uploads/file-link.png", "image_uploads/dir-link/secret.png",
                               "image_uploads/dir-link/new.png", "image_uploads/relative-link.png",
                               "image_uploads/dangling-link.png"}) {
    EXPECT_FALSE(confine_image_path(data_dir(), relative).ok()) << "accepted: " << relative;
  }

  // A link that stays inside the folder is fine; the result still names the link.
  fs::create_symlink("nested", uploads / "inside-link");
  auto inside = confine_image_path(data_dir(), "image_uploads/inside-link/b.png");
  ASSERT_TRUE(inside.ok()) << inside.error();
  // The link is not replaced by its target in the result.
  EXPECT_EQ(*inside, uploads / "inside-link" / "b.png");
}

TEST_F(ImagePathTest, RejectsAnImageFolderThatIsALinkElsewhere) {
  fs::remove_all(data_dir() / "image_uploads");
  // The folder itself points outside, so even a file that exists through it is refused.
  fs::create_symlink(root_.path() / "outside", data_dir() / "image_uploads");
  EXPECT_FALSE(confine_image_path(data_dir(), "image_uploads/secret.png").ok());
}

TEST_F(ImagePathTest, FollowsALinkedDataDirectory) {
  // The data directory itself may be reached through a link (a moved home).
  fs::create_symlink(data_dir(), root_.path() / "data-link");
  auto resolved = confine_image_path(root_.path() / "data-link", "image_uploads/a.png");
  ASSERT_TRUE(resolved.ok()) << resolved.error();
  // The result keeps the linked data directory path as given rather than its target.
  EXPECT_EQ(*resolved, root_.path() / "data-link" / "image_uploads" / "a.png");
}

}  // namespace
}  // namespace investigation_image_paths_test
