/*
 * Reads image files relative to the app data directory and base64-encodes them with a MIME type.
 * It then wraps them into user messages shaped for OpenAI or Anthropic. An ImageSource bundles the
 * data-dir result, the MIME table and the log. The overloads without one use
 * ImageSource::from_process. An image that cannot be read is logged and skipped, so a message is
 * always built from whatever images could be read.
 */
#include "worker/utils/image_utils.h"

#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "common/data_dir.h"
#include "common/storage/base64.h"
#include "common/storage/image_paths.h"
#include "common/storage/read_file.h"

namespace morvane::worker::image_utils {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string text) {
  // The cast to unsigned char keeps tolower defined for bytes above 127.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

//! The cause of a failed read, without the "Failed to read image from" frame.
Result<EncodedImage> read_image(const ImageSource& source, std::string_view file_path) {
  if (!source.data_dir) return Failure{source.data_dir.error()};
  // The path is resolved against the data directory by confine_image_path, and its error is passed
  // on unchanged.
  auto full_path = confine_image_path(*source.data_dir, file_path);
  if (!full_path) return Failure{full_path.error()};
  std::error_code error;
  // The error_code overload does not throw; a failed check reads as not found.
  if (!fs::exists(*full_path, error)) return Failure{"Image file not found: " + full_path->string()};
  auto bytes = storage::read_file(*full_path);
  if (!bytes) return Failure{bytes.error()};
  // The MIME type comes from the file name only; the bytes are not inspected.
  return EncodedImage{base64_encode(*bytes), image_mime_type(full_path->filename(), source.types)};
}

OrderedJson text_part(std::string_view text) {
  OrderedJson part = OrderedJson::object();
  part["type"] = "text";
  part["text"] = std::string(text);
  return part;
}

OrderedJson user_message(OrderedJson content) {
  OrderedJson message = OrderedJson::object();
  message["role"] = "user";
  message["content"] = std::move(content);
  return message;
}

//! Calls `add(image)` for each readable image in order, logging each image
//! added or left out under the provider's name.
template <class Add>
void for_each_image(const ImageSource& source, std::span<const std::string> image_paths, std::string_view provider,
                    Add add) {
  const size_t count = image_paths.size();
  for (size_t index = 0; index < count; ++index) {
    const std::string& path = image_paths[index];
    // Positions are 1-based and counted over all paths, so skipped images leave gaps: with three
    // paths and the second unreadable, the logs show 1/3 and 3/3.
    const std::string position = std::to_string(index + 1);
    // A failed read is logged twice: once inside read_and_encode_image and once here with its
    // position and provider.
    auto image = read_and_encode_image(source, path);
    if (!image) {
      source.log.warning("⚠️ [Vision] Failed to read image " + position + " for " + std::string(provider) + ": " +
                         path + " - " + image.error());
      continue;
    }
    add(*image);
    source.log.info("✅ [Vision] Added image " + position + "/" + std::to_string(count) + " to " +
                    std::string(provider) + " message: " + path);
  }
}

}  // namespace

MimeTable MimeTable::parse(std::string_view text) {
  MimeTable table;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    // Text from '#' to the end of the line is dropped; a blank line or a line left empty is
    // skipped by the check below.
    if (auto comment = line.find('#'); comment != std::string::npos) line.erase(comment);
    std::istringstream words(line);
    std::string type;
    if (!(words >> type)) continue;
    // Each line gives a type followed by extensions; a later line for the same extension
    // overwrites an earlier one, and the extension's case is kept.
    for (std::string extension; words >> extension;) table.by_extension_[extension] = type;
  }
  return table;
}

MimeTable MimeTable::load(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  // A file that cannot be opened gives an empty table, so image_mime_type falls back to its
  // built-in list.
  if (!in) return {};
  return parse(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

const MimeTable& MimeTable::system() {
  static const MimeTable table = load("/etc/mime.types");
  return table;
}

std::optional<std::string> MimeTable::lookup(const fs::path& file_name) const {
  const std::string extension = file_name.extension().string();
  // extension() includes the dot, so fewer than two characters means no extension or a bare ".".
  if (extension.size() < 2) return std::nullopt;
  const std::string bare = extension.substr(1);
  if (auto it = by_extension_.find(bare); it != by_extension_.end()) return it->second;
  // The exact case is tried first, then lowercase: for "photo.PNG" the table is looked up under
  // "PNG", then "png".
  if (auto it = by_extension_.find(lower(bare)); it != by_extension_.end()) return it->second;
  return std::nullopt;
}

std::string image_mime_type(const fs::path& file_name, const MimeTable& table) {
  if (auto known = table.lookup(file_name)) return *known;
  const std::string extension = lower(file_name.extension().string());
  if (extension == ".png") return "image/png";
  if (extension == ".gif") return "image/gif";
  if (extension == ".webp") return "image/webp";
  return "image/jpeg";  // .jpg, .jpeg and anything unknown
}

// For example "data:image/png;base64," followed by the encoded bytes.
std::string data_url(const EncodedImage& image) { return "data:" + image.mime_type + ";base64," + image.data; }

OrderedJson openai_image_part(const EncodedImage& image) {
  OrderedJson url = OrderedJson::object();
  url["url"] = data_url(image);
  OrderedJson part = OrderedJson::object();
  part["type"] = "image_url";
  part["image_url"] = std::move(url);
  return part;
}

OrderedJson anthropic_image_block(const EncodedImage& image) {
  OrderedJson source = OrderedJson::object();
  source["type"] = "base64";
  source["media_type"] = image.mime_type;
  source["data"] = image.data;
  OrderedJson block = OrderedJson::object();
  block["type"] = "image";
  block["source"] = std::move(source);
  return block;
}

ImageSource ImageSource::from_process() {
  return ImageSource{resolve_app_data_dir(), MimeTable::system(), worker_log()};
}

Result<EncodedImage> read_and_encode_image(const ImageSource& source, std::string_view file_path) {
  auto image = read_image(source, file_path);
  if (!image) {
    const std::string path(file_path);
    source.log.warning("⚠️ [Vision] Failed to read image " + path + ": " + image.error());
    // The log line above carries the bare cause, and the returned error adds the path frame.
    return Failure{"Failed to read image from " + path + ": " + image.error()};
  }
  return image;
}

Result<EncodedImage> read_and_encode_image(std::string_view file_path) {
  return read_and_encode_image(ImageSource::from_process(), file_path);
}

OrderedJson format_openai_vision_message(const ImageSource& source, std::string_view text,
                                  std::span<const std::string> image_paths) {
  // OpenAI content always starts with the text part, even when the text is empty.
  OrderedJson content = OrderedJson::array({text_part(text)});
  for_each_image(source, image_paths, "OpenAI",
                 [&](const EncodedImage& image) { content.push_back(openai_image_part(image)); });
  return user_message(std::move(content));
}

OrderedJson format_openai_vision_message(std::string_view text, std::span<const std::string> image_paths) {
  return format_openai_vision_message(ImageSource::from_process(), text, image_paths);
}

OrderedJson format_anthropic_vision_message(const ImageSource& source, std::string_view text,
                                     std::span<const std::string> image_paths) {
  OrderedJson content = OrderedJson::array();
  for_each_image(source, image_paths, "Anthropic",
                 [&](const EncodedImage& image) { content.push_back(anthropic_image_block(image)); });
  // Anthropic content puts the images first and adds the text after them, leaving it out when it
  // is empty.
  if (!text.empty()) content.push_back(text_part(text));
  return user_message(std::move(content));
}

OrderedJson format_anthropic_vision_message(std::string_view text, std::span<const std::string> image_paths) {
  return format_anthropic_vision_message(ImageSource::from_process(), text, image_paths);
}

}  // namespace morvane::worker::image_utils
