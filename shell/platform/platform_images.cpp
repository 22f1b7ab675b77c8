// plugin:image|…: images the page builds from RGBA bytes or PNG files and
// then refers to by resource id.
#include <fmt/format.h>
#include <png.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "shell/platform/app.h"
#include "shell/platform/byte_args.h"
#include "shell/platform/detail/platform_commands.h"

namespace shell::platform::detail {

namespace {

// A PNG file larger than this is refused before it is decoded.
constexpr size_t kMaxPngFileBytes = 32 * 1024 * 1024;

using ImageResult = morvane::Result<std::shared_ptr<const Image>>;

// Both sides must be at least 1. Each RGBA pixel takes 4 bytes, so the pixel count is checked
// against a quarter of kMaxImageBytes. The parameters are 64-bit, so the product of two 32-bit
// sides cannot overflow. For example, 2000 x 1000 is 2,000,000 pixels, which passes only when
// kMaxImageBytes is at least 8,000,000.
morvane::Result<void> check_dimensions(uint64_t width, uint64_t height) {
  if (width == 0 || height == 0) return morvane::Failure{"An image needs a width and a height of at least 1"};
  if (width * height > kMaxImageBytes / 4) {
    return morvane::Failure{
        fmt::format("An image of {} x {} pixels is larger than the {} bytes allowed", width, height, kMaxImageBytes)};
  }
  return {};
}

//! Frees what png_image_begin_read_* allocated unless the read finished.
struct PngReadGuard {
  // Its destructor runs on every return path of decode_png, including the early failures after
  // png_image_begin_read_from_memory.
  png_image* image;
  ~PngReadGuard() { png_image_free(image); }
};

// Reads only the header first and checks the dimensions before any pixel buffer is allocated. It
// then has libpng convert whatever the file holds into packed RGBA and decodes it into that
// buffer.
ImageResult decode_png(const std::string& bytes) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  PngReadGuard guard{&png};
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) {
    return morvane::Failure{fmt::format("The bytes are not a PNG image: {}", png.message)};
  }
  if (auto fits = check_dimensions(png.width, png.height); !fits) return morvane::Failure{fits.error()};
  // This must be set after the header read and before PNG_IMAGE_SIZE, because the buffer size
  // depends on the output format: 4 bytes a pixel for RGBA.
  png.format = PNG_FORMAT_RGBA;
  auto image = std::make_shared<Image>();
  image->width = png.width;
  image->height = png.height;
  image->rgba.assign(PNG_IMAGE_SIZE(png), '\0');
  // A row stride of 0 means rows are packed back to back, which matches the buffer sized by
  // PNG_IMAGE_SIZE. There is no background colour and no colour map.
  if (!png_image_finish_read(&png, nullptr, image->rgba.data(), 0, nullptr)) {
    return morvane::Failure{fmt::format("The PNG image could not be decoded: {}", png.message)};
  }
  return std::shared_ptr<const Image>(std::move(image));
}

// The size is checked before any byte is read, so an oversized file is refused without being
// loaded. A missing or unreadable file is caught as an error from file_size.
morvane::Result<std::string> read_png_file(const std::string& path) {
  std::error_code error;
  auto size = std::filesystem::file_size(path, error);
  if (error) return morvane::Failure{fmt::format("The image {} could not be read: {}", path, error.message())};
  if (size > kMaxPngFileBytes) {
    return morvane::Failure{fmt::format("The image {} is larger than the {} bytes allowed", path, kMaxPngFileBytes)};
  }
  std::ifstream file(path, std::ios::binary);
  std::string bytes(size, '\0');
  // The read also fails if the file is shorter than the size taken above.
  if (!file.read(bytes.data(), static_cast<std::streamsize>(size))) {
    return morvane::Failure{fmt::format("The image {} could not be read", path)};
  }
  return bytes;
}

// Turns a built or failed image into the answer: either the new resource id as JSON, or the
// failure from building the image or from Resources::add.
CommandOutcome hold(Resources& resources, ImageResult image) {
  if (!image) return morvane::Failure{image.error()};
  auto rid = resources.add(std::move(*image));
  if (!rid) return morvane::Failure{rid.error()};
  return Json(*rid);
}

struct NewArgs {
  std::string rgba;
  uint32_t width;
  uint32_t height;
  static NewArgs read(const ArgReader& r) { return {read_byte_array(r, "rgba"), r.u32("width"), r.u32("height")}; }
};

struct BytesArgs {
  std::string bytes;
  static BytesArgs read(const ArgReader& r) { return {read_byte_array(r, "bytes")}; }
};

struct ImagePathArgs {
  std::string path;
  static ImagePathArgs read(const ArgReader& r) { return {r.str("path")}; }
};

//! Runs `answer` on the image `rid`, or says there is none.
template <class Answer>
CommandOutcome with_image(const Resources& resources, uint64_t rid, Answer answer) {
  // A rid that names no image, or a rid the store no longer holds, gives a failure instead of
  // calling `answer`.
  auto image = resources.image(rid);
  if (!image) return morvane::Failure{fmt::format("There is no image with id {}", rid)};
  return answer(*image);
}

}  // namespace

void register_image_commands(CommandRegistry& registry, std::shared_ptr<Resources> resources) {
  // The dimensions are checked before the byte count, so a zero or oversized side gets its own
  // message. For example, 3 x 2 pixels needs exactly 24 bytes.
  registry.add_async<NewArgs>("plugin:image|new", [resources](const NewArgs& args, CommandContext&) -> CommandOutcome {
    if (auto fits = check_dimensions(args.width, args.height); !fits) return morvane::Failure{fits.error()};
    uint64_t expected = uint64_t{args.width} * args.height * 4;
    if (args.rgba.size() != expected) {
      return morvane::Failure{fmt::format("An image of {} x {} pixels needs {} RGBA bytes, not {}", args.width,
                                          args.height, expected, args.rgba.size())};
    }
    return hold(*resources, std::make_shared<const Image>(Image{args.width, args.height, args.rgba}));
  });
  registry.add_async<BytesArgs>("plugin:image|from_bytes",
                                [resources](const BytesArgs& args, CommandContext&) -> CommandOutcome {
                                  // These bytes are decoded as they arrive; only from_path applies
                                  // kMaxPngFileBytes.
                                  return hold(*resources, decode_png(args.bytes));
                                });
  registry.add_async<ImagePathArgs>("plugin:image|from_path",
                               [resources](const ImagePathArgs& args, CommandContext&) -> CommandOutcome {
                                 auto bytes = read_png_file(args.path);
                                 if (!bytes) return morvane::Failure{bytes.error()};
                                 // A read failure is answered as it is. Otherwise the bytes go
                                 // through the same decoding as from_bytes.
                                 return hold(*resources, decode_png(*bytes));
                               });
  // Answers the stored pixels as a byte array, asynchronously. The size command below answers
  // synchronously with only the two dimensions.
  registry.add_async<RidArgs>("plugin:image|rgba", [resources](const RidArgs& args, CommandContext&) {
    return with_image(*resources, args.rid,
                      [](const Image& image) -> CommandOutcome { return byte_array_json(image.rgba); });
  });
  registry.add_sync<RidArgs>("plugin:image|size", [resources](const RidArgs& args, CommandContext&) {
    return with_image(*resources, args.rid, [](const Image& image) -> CommandOutcome {
      morvane::OrderedJson size;
      size["width"] = image.width;
      size["height"] = image.height;
      return Json(size);
    });
  });
}

}  // namespace shell::platform::detail
