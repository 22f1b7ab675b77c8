#include "common/console.h"

#include <string>

#include "common/text.h"

namespace morvane {

void write_line(std::FILE* file, std::string_view line) {
  std::string text = cut_for_log(line);
  text.push_back('\n');
  // One fwrite holds the stream's lock for the whole line.
  std::fwrite(text.data(), 1, text.size(), file);
  std::fflush(file);
}

}  // namespace morvane
