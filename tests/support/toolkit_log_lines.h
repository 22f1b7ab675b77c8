// Collects the toolkit's log lines while it lives, in place of the process's
// sink: `lines()` gives the texts, `leveled()` the texts behind their level
// ("WARNING text"). One at a time.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/utils/toolkit_log.h"

namespace morvane::testing {

class ToolkitLogLines {
 public:
  ToolkitLogLines() {
    toolkit::set_toolkit_log_sink([this](LogLevel level, std::string_view line) {
      std::lock_guard lock(mutex_);
      entries_.push_back({level, std::string(line)});
    });
  }
  ~ToolkitLogLines() { toolkit::set_toolkit_log_sink({}); }
  ToolkitLogLines(const ToolkitLogLines&) = delete;
  ToolkitLogLines& operator=(const ToolkitLogLines&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> texts;
    for (const auto& entry : entries_) texts.push_back(entry.text);
    return texts;
  }
  std::vector<std::string> leveled() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> texts;
    for (const auto& entry : entries_) texts.push_back(std::string(level_name(entry.level)) + " " + entry.text);
    return texts;
  }
  //! Whether some line contains `text`.
  bool has(std::string_view text) const {
    for (const auto& line : lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  struct Entry {
    LogLevel level;
    std::string text;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace morvane::testing
