// The worker's image utilities on real files: base64, media types, reading
// confined image paths, and the provider messages built from them.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/storage/base64.h"
#include "tests/storage/image_test_support.h"
#include "tests/support/temp_dir.h"
#include "worker/utils/image_utils.h"

namespace morvane::worker::image_utils {
namespace image_utils_test {
namespace {

namespace fs = std::filesystem;
using morvane::testing::kTinyPngBase64;
using morvane::testing::read_bytes;
using morvane::testing::TempDir;
using morvane::testing::tiny_png;
using morvane::testing::write_bytes;

// Inputs of one to six bytes cover two '=' pads, one pad and none. The high-byte case checks the
// '+' and '/' characters, and the last case checks that zero bytes are encoded rather than ending
// the input.
TEST(Base64, EncodesTheStandardAlphabetWithPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
      {std::string("\0\0", 2), "AAA="},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(base64_encode(bytes), text) << text;
}

TEST(Base64, LargeInputEncodesAsOneText) {
  // Megabytes with a tail that needs padding, against the TLS library's encoder.
  std::string bytes(3 * (1 << 20) * 2 + 2, '\0');
  // index * 7 % 251 fills the buffer with varied byte values rather than zeros.
  for (size_t index = 0; index < bytes.size(); ++index) bytes[index] = static_cast<char>(index * 7 % 251);
  // The input is 6,291,458 bytes, two more than a multiple of three, so the text ends in one '='.
  // The buffer holds 4 * ceil(n / 3) = 8,388,612 characters, plus one for the NUL that
  // EVP_EncodeBlock writes.
  std::string expected(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // EVP_EncodeBlock encodes in one call with no line breaks and returns the length without its
  // NUL. The resize drops that NUL so the two strings can compare equal.
  expected.resize(static_cast<size_t>(length));
  EXPECT_EQ(base64_encode(bytes), expected);
}

TEST(MimeType, TableFirstThenExtensionCaseInsensitively) {
  // An empty table knows no extension, so every lookup falls through to the built-in extension
  // rule.
  const MimeTable empty;
  // Each line gives one media type and then its extensions. Text after '#' is skipped, and a later
  // line overrides an earlier one for the same extension, as the two png lines show.
  const MimeTable custom = MimeTable::parse(
      "# comment line\n"
      "image/x-first   png\n"
      "image/x-later   png apng   # a later line wins\n"
      "text/plain      txt\n"
      "image/x-upper   HEIC\n");
  struct Case {
    const MimeTable& table;
    const char* file;
    const char* expected;
  };
  // Without a table hit, png, jpg, jpeg, gif and webp map to their image types in any letter case.
  // Anything else, including a missing extension, gives image/jpeg. With a hit, the table's type
  // is returned even when it is not an image type.
  const Case cases[] = {
      {empty, "a.PNG", "image/png"},        // unknown to the table: by extension, any case
      {empty, "a.png", "image/png"},
      {empty, "a.jpg", "image/jpeg"},
      {empty, "a.JPEG", "image/jpeg"},
      {empty, "a.Gif", "image/gif"},
      {empty, "a.webp", "image/webp"},
      {empty, "a.bmp", "image/jpeg"},       // any other extension
      {empty, "noextension", "image/jpeg"},
      {empty, ".png", "image/jpeg"},        // a hidden file has no extension
      {custom, "a.png", "image/x-later"},
      {custom, "a.PNG", "image/x-later"},   // the table is asked in lower case too
      {custom, "b.apng", "image/x-later"},
      {custom, "notes.txt", "text/plain"},  // the table's word stands
      {custom, "photo.HEIC", "image/x-upper"},
      {custom, "a.gif", "image/gif"},
  };
  for (const auto& [table, file, expected] : cases) EXPECT_EQ(image_mime_type(file, table), expected) << file;
}

// Whether or not the system table lists png and jpg, the extension rule gives the same answers, so
// these checks hold either way.
TEST(MimeType, SystemTableKnowsCommonImages) {
  EXPECT_EQ(image_mime_type("a.png"), "image/png");
  EXPECT_EQ(image_mime_type("a.jpg"), "image/jpeg");
  EXPECT_EQ(image_mime_type("a.PNG"), "image/png");
  // Loading a file that does not exist gives a table with no entries rather than an error.
  EXPECT_TRUE(MimeTable::load("/nonexistent/mime.types").lookup("a.png") == std::nullopt);
}

//! A data directory with image_uploads/, and a log captured in a file.
class ImageFiles : public ::testing::Test {
 protected:
  // The log file is opened for appending, so logged() sees every line written during the test.
  // ASSERT_GE ends the test here if the file cannot be opened.
  void SetUp() override {
    log_fd_ = ::open((root_.path() / "worker.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(log_fd_, 0);
    log_ = std::make_unique<Logger>(log_fd_);
    // write_bytes also creates data/image_uploads. The GIF holds only six header bytes and has an
    // upper-case extension, so its media type must come from the extension.
    write_bytes(folder() / "red.png", tiny_png());
    write_bytes(folder() / "anim.GIF", "GIF89a");
  }
  void TearDown() override { ::close(log_fd_); }

  fs::path data_dir() const { return root_.path() / "data"; }
  fs::path folder() const { return data_dir() / "image_uploads"; }
  ImageSource source() const { return ImageSource{data_dir(), types_, *log_}; }
  std::string log_text() const { return read_bytes(root_.path() / "worker.log"); }
  // Rereads the whole log file on every call, so a check can follow right after the call that
  // should have logged.
  bool logged(const std::string& text) const { return log_text().find(text) != std::string::npos; }

  TempDir root_;
  MimeTable types_;  // empty: types come from the extension rule
  int log_fd_ = -1;
  std::unique_ptr<Logger> log_;
};

// The relative path is joined to the data directory. The provider blocks are compared as dumped
// text, so key order matters as well as values.
TEST_F(ImageFiles, ReadsAPngAsBase64WithItsType) {
  auto image = read_and_encode_image(source(), "image_uploads/red.png");
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->data, kTinyPngBase64);
  EXPECT_EQ(image->mime_type, "image/png");
  EXPECT_EQ(data_url(*image), std::string("data:image/png;base64,") + kTinyPngBase64);

  EXPECT_EQ(anthropic_image_block(*image).dump(),
            std::string(R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":")") +
                kTinyPngBase64 + R"("}})");
  EXPECT_EQ(openai_image_part(*image).dump(),
            std::string(R"({"type":"image_url","image_url":{"url":"data:image/png;base64,)") + kTinyPngBase64 +
                R"("}})");
}

// Each path fails at a different check. A directory named dir.png passes the name checks and fails
// only when it is read, and link.png sits inside the folder but points outside it.
TEST_F(ImageFiles, UnreadableImagesFailWithTheirCauseAndAreLogged) {
  write_bytes(root_.path() / "outside.png", tiny_png());
  fs::create_symlink(root_.path() / "outside.png", folder() / "link.png");
  fs::create_directories(folder() / "dir.png");
  const std::string absolute = (root_.path() / "outside.png").string();

  struct Case {
    std::string path;
    std::string cause;  // the start of the cause
  };
  // Causes are matched as prefixes because the text may continue after them. The missing-file
  // cause carries the full path under the data directory.
  const Case cases[] = {
      {"image_uploads/missing.png", "Image file not found: " + (folder() / "missing.png").string()},
      {"image_uploads/dir.png", "Is a directory"},
      {absolute, "Image path must be relative to the data directory"},
      {"image_uploads/../outside.png", "Image path must not hold '.' or '..'"},
      {"outside.png", "Image path must lie under image_uploads/"},
      {"image_uploads/link.png", "Image path leaves the image_uploads folder"},
  };
  for (const auto& [path, cause] : cases) {
    auto image = read_and_encode_image(source(), path);
    ASSERT_FALSE(image.ok()) << path;
    // The returned error wraps the cause with the path as given, and the warning line in the log
    // repeats the same path and cause.
    const std::string prefix = "Failed to read image from " + path + ": " + cause;
    EXPECT_TRUE(image.error().starts_with(prefix)) << image.error();
    EXPECT_TRUE(logged("WARNING: ⚠️ [Vision] Failed to read image " + path + ": " + cause)) << log_text();
  }

  // An ImageSource can carry a Failure in place of a data directory. Its message becomes the cause
  // unchanged, and the whole error is compared exactly.
  ImageSource no_data_dir{Failure{"no home directory could be found for the current user"}, types_, *log_};
  auto image = read_and_encode_image(no_data_dir, "image_uploads/red.png");
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(image.error(),
            "Failed to read image from image_uploads/red.png: no home directory could be found for the current user");
}

TEST_F(ImageFiles, OpenAiMessageKeepsTheTextFirstAndLeavesOutUnreadableImages) {
  const std::vector<std::string> paths = {"image_uploads/red.png", "image_uploads/missing.png",
                                          "image_uploads/anim.GIF"};
  // The text block comes first, then one image_url part per readable image in path order. The
  // missing file is left out, and anim.GIF gets image/gif from its extension.
  const OrderedJson message = format_openai_vision_message(source(), "what is wrong here?", paths);
  OrderedJson expected = OrderedJson::parse(R"({"role":"user","content":[{"type":"text","text":"what is wrong here?"}]})");
  expected["content"].push_back(OrderedJson::parse(
      std::string(R"({"type":"image_url","image_url":{"url":"data:image/png;base64,)") + kTinyPngBase64 + R"("}})"));
  expected["content"].push_back(
      OrderedJson::parse(R"({"type":"image_url","image_url":{"url":"data:image/gif;base64,R0lGODlh"}})"));
  EXPECT_EQ(message.dump(), expected.dump());

  // The logged index counts every path, failed ones included, so the GIF is image 3/3 even though
  // only two images were added.
  EXPECT_TRUE(logged("INFO: ✅ [Vision] Added image 1/3 to OpenAI message: image_uploads/red.png")) << log_text();
  EXPECT_TRUE(logged("WARNING: ⚠️ [Vision] Failed to read image 2 for OpenAI: image_uploads/missing.png - "
                     "Failed to read image from image_uploads/missing.png: Image file not found: "))
      << log_text();
  EXPECT_TRUE(logged("INFO: ✅ [Vision] Added image 3/3 to OpenAI message: image_uploads/anim.GIF")) << log_text();
}

TEST_F(ImageFiles, AnthropicMessagePutsImagesFirstAndTextOnlyWhenGiven) {
  const std::vector<std::string> paths = {"image_uploads/missing.png", "image_uploads/red.png"};
  const std::string red_block = std::string(R"({"type":"image","source":{"type":"base64","media_type":"image/png",)") +
                                R"("data":")" + kTinyPngBase64 + R"("}})";

  // Anthropic messages put image blocks before the text. With empty text, the text block is left
  // out, and the failing first path makes the red image 2/2 in the log.
  EXPECT_EQ(format_anthropic_vision_message(source(), "and this?", paths).dump(),
            R"({"role":"user","content":[)" + red_block + R"(,{"type":"text","text":"and this?"}]})");
  EXPECT_EQ(format_anthropic_vision_message(source(), "", paths).dump(),
            R"({"role":"user","content":[)" + red_block + "]}");
  EXPECT_TRUE(logged("INFO: ✅ [Vision] Added image 2/2 to Anthropic message: image_uploads/red.png")) << log_text();
  EXPECT_TRUE(logged("WARNING: ⚠️ [Vision] Failed to read image 1 for Anthropic: image_uploads/missing.png - "))
      << log_text();
}

// An absolute path such as /etc/hostname fails just like a missing file. When no image is added,
// or none is asked for, each format keeps only its text block.
TEST_F(ImageFiles, MessagesWhoseImagesAllFailKeepTheirText) {
  const std::vector<std::string> paths = {"image_uploads/missing.png", "/etc/hostname"};
  EXPECT_EQ(format_openai_vision_message(source(), "hi", paths).dump(),
            R"({"role":"user","content":[{"type":"text","text":"hi"}]})");
  EXPECT_EQ(format_anthropic_vision_message(source(), "hi", paths).dump(),
            R"({"role":"user","content":[{"type":"text","text":"hi"}]})");
  EXPECT_EQ(format_openai_vision_message(source(), "no images", {}).dump(),
            R"({"role":"user","content":[{"type":"text","text":"no images"}]})");
}

// The overloads without an ImageSource find the data directory as com.morvane.morvane under
// XDG_DATA_HOME.
TEST(ImageFilesOfTheWorker, ReadFromTheDataDirectoryOfTheEnvironment) {
  TempDir root;
  write_bytes(root.path() / "com.morvane.morvane" / "image_uploads" / "red.png", tiny_png());
  const char* previous = std::getenv("XDG_DATA_HOME");
  // The old value is copied because setenv may overwrite the storage that getenv returned.
  const std::string saved = previous ? previous : "";
  ::setenv("XDG_DATA_HOME", root.path().c_str(), 1);

  auto image = read_and_encode_image("image_uploads/red.png");
  const std::vector<std::string> paths = {"image_uploads/red.png"};
  const OrderedJson message = format_anthropic_vision_message("", paths);

  // The variable is restored before any assertion, since a failing ASSERT returns early and would
  // skip a later restore.
  if (previous) {
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->data, kTinyPngBase64);
  EXPECT_EQ(message["content"].at(0)["source"]["data"], kTinyPngBase64);
}

}  // namespace
}  // namespace image_utils_test
}  // namespace morvane::worker::image_utils
