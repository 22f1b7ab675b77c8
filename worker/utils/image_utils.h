// Attached images on their way to a language model: reading an image file of
// the data directory, encoding it, and the user message each provider expects
// (OpenAI content parts with data URLs, Anthropic base64 image blocks).
//
// Image paths are relative to the data directory ("image_uploads/<file
// name>") and confined to its image_uploads folder (common/storage/
// image_paths.h): absolute paths, "." or ".." steps and symbolic links that
// lead out of the folder are refused like a missing file.
//
// All functions are safe to call from several request threads at once.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.h"
#include "worker/json_encoding.h"
#include "worker/logging.h"

namespace morvane::worker::image_utils {

//! A table of media types by file extension, in the format of the system's
//! mime.types ("type ext1 ext2 ...", "#" comments); a later line wins.
class MimeTable {
 public:
  MimeTable() = default;
  static MimeTable parse(std::string_view text);
  //! An unreadable file gives an empty table.
  static MimeTable load(const std::filesystem::path& file);
  //! /etc/mime.types, read once.
  static const MimeTable& system();

  //! The type of `file_name`'s extension: matched as written first, then in
  //! lower case. std::nullopt when the table does not know it.
  std::optional<std::string> lookup(const std::filesystem::path& file_name) const;

 private:
  std::unordered_map<std::string, std::string> by_extension_;  // "png" -> "image/png"
};

//! The media type sent for an image: the table's type for the file name, else
//! by extension, case-insensitively: .jpg/.jpeg "image/jpeg", .png
//! "image/png", .gif "image/gif", .webp "image/webp", anything else
//! "image/jpeg".
std::string image_mime_type(const std::filesystem::path& file_name, const MimeTable& table = MimeTable::system());

//! An image file's bytes in standard base64, with its media type.
struct EncodedImage {
  std::string data;
  std::string mime_type;
};

//! "data:<mime type>;base64,<data>".
std::string data_url(const EncodedImage& image);
//! {"type": "image_url", "image_url": {"url": <data URL>}}
OrderedJson openai_image_part(const EncodedImage& image);
//! {"type": "image", "source": {"type": "base64", "media_type": .., "data": ..}}
OrderedJson anthropic_image_block(const EncodedImage& image);

//! Where images are read from and where reading troubles are logged.
struct ImageSource {
  //! The data directory, or why it could not be named.
  Result<std::filesystem::path> data_dir;
  const MimeTable& types;
  Logger& log;

  //! The worker's own: its data directory (common/data_dir.h), the system
  //! table and the worker log.
  static ImageSource from_process();
};

//! Reads the image that `file_path` names and encodes it. Fails (after
//! logging "⚠️ [Vision] Failed to read image <path>: <cause>") with "Failed to
//! read image from <path>: <cause>"; a missing file's cause is "Image file not
//! found: <full path>".
Result<EncodedImage> read_and_encode_image(const ImageSource& source, std::string_view file_path);
Result<EncodedImage> read_and_encode_image(std::string_view file_path);

//! {"role": "user", "content": [{"type": "text", "text": text}, image parts...]}
//! with one image part per readable image, in the given order. An image that
//! cannot be read is left out and logged; the text part always stays.
OrderedJson format_openai_vision_message(const ImageSource& source, std::string_view text,
                                  std::span<const std::string> image_paths);
OrderedJson format_openai_vision_message(std::string_view text, std::span<const std::string> image_paths);

//! {"role": "user", "content": [image blocks..., {"type": "text", "text": text}]}
//! with one block per readable image, in the given order, and the text block
//! only when the text is not empty.
OrderedJson format_anthropic_vision_message(const ImageSource& source, std::string_view text,
                                     std::span<const std::string> image_paths);
OrderedJson format_anthropic_vision_message(std::string_view text, std::span<const std::string> image_paths);

}  // namespace morvane::worker::image_utils
