/*
 * Checks how the embedded interface assets, stored brotli-compressed, are served by path: the
 * fixture compresses content at test time into AssetEntry records, serve_asset answers each path
 * with a status, body and MIME type, and check_interface_assets decides whether the set has a
 * usable index page. Unknown routes get the index page, a missing file under /assets gets a 404,
 * and bytes that do not decompress give a 500.
 */
#include "shell/platform/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <list>
#include <vector>

#include "shell/app/setup.h"

namespace shell::platform {
namespace assets_test {
namespace {

// storage_ and paths_ are lists because each AssetEntry points into their strings, and adding to a
// list never moves the strings already in it.
class AssetFixture : public ::testing::Test {
 protected:
  void add(std::string_view path, const std::string& content) {
    // The buffer starts at brotli's worst-case size plus some slack and is cut down to what the
    // encoder wrote.
    std::string& packed = storage_.emplace_back(BrotliEncoderMaxCompressedSize(content.size()) + 16, '\0');
    size_t size = packed.size();
    ASSERT_TRUE(BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, content.size(),
                                      reinterpret_cast<const uint8_t*>(content.data()), &size,
                                      reinterpret_cast<uint8_t*>(packed.data())));
    packed.resize(size);
    paths_.emplace_back(path);
    entries_.push_back(AssetEntry{paths_.back(), mime_type_for(path),
                                  reinterpret_cast<const unsigned char*>(packed.data()), packed.size()});
  }
  std::list<std::string> storage_;
  std::list<std::string> paths_;
  std::vector<AssetEntry> entries_;
};

TEST_F(AssetFixture, UnknownPathsServeTheIndexButMissingAssetsAre404) {
  add("/index.html", "<html>index</html>");
  add("/assets/index-1.js", "console.log(1)");
  add("/integrations/grafana.svg", "<svg/>");

  struct Case {
    const char* path;
    int status;
    const char* body;
    const char* mime;
  };
  // A query string is ignored when matching; a missing .svg falls back to the index page, unlike a
  // missing file under /assets.
  const Case cases[] = {
      {"/", 200, "<html>index</html>", "text/html; charset=utf-8"},
      {"/index.html", 200, "<html>index</html>", "text/html; charset=utf-8"},
      {"/settings", 200, "<html>index</html>", "text/html; charset=utf-8"},
      {"/auth/callback?code=1&state=2", 200, "<html>index</html>", "text/html; charset=utf-8"},
      {"/assets/index-1.js?v=3", 200, "console.log(1)", "text/javascript; charset=utf-8"},
      {"/integrations/grafana.svg", 200, "<svg/>", "image/svg+xml"},
      {"/assets/missing.js", 404, "Not found", "text/plain; charset=utf-8"},
      {"/integrations/missing.svg", 200, "<html>index</html>", "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ServedAsset served = serve_asset(entries_, c.path);
    EXPECT_EQ(served.status, c.status);
    EXPECT_EQ(served.body, c.body);
    EXPECT_EQ(served.mime, c.mime);
  }
}

TEST_F(AssetFixture, DamagedBytesAreNotServedAsContent) {
  add("/index.html", "<html>index</html>");
  static const unsigned char kGarbage[] = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x11};
  entries_.push_back(AssetEntry{"/assets/broken.js", "text/javascript", kGarbage, sizeof kGarbage});
  EXPECT_EQ(serve_asset(entries_, "/assets/broken.js").status, 500);
}

TEST_F(AssetFixture, TheContextNeedsAServableIndex) {
  add("/assets/a.js", "1");
  EXPECT_EQ(check_interface_assets(entries_).error(), "the interface has no /index.html");
  static const unsigned char kGarbage[] = {0x01, 0x02, 0x03};
  entries_.push_back(AssetEntry{"/index.html", "text/html", kGarbage, sizeof kGarbage});
  EXPECT_EQ(check_interface_assets(entries_).error(), "the interface's /index.html is damaged");
  // Removing the damaged entry leaves a single /index.html once the good one is added.
  entries_.pop_back();
  add("/index.html", "<html/>");
  EXPECT_TRUE(check_interface_assets(entries_).ok());
}

}  // namespace
}  // namespace assets_test
}  // namespace shell::platform
