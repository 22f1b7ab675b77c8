// What a process has cost so far, read from /proc: for benches that drive a
// child process and report its share.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

//! A process's processor time (user and system, in clock ticks) and its
//! threads' context switches, voluntary and not, read from /proc.
struct ProcessCost {
  double cpu_seconds = 0;
  long switches = 0;
};

inline ProcessCost process_cost(pid_t pid) {
  ProcessCost cost;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // Fields after the command's closing parenthesis: utime and stime are the
  // 12th and 13th of them.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int field_idx = 1; fields >> field; ++field_idx) {
    if (field_idx == 12) utime = std::stoull(field);
    if (field_idx == 13) {
      stime = std::stoull(field);
      break;
    }
  }
  cost.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        cost.switches += std::stol(line.substr(line.find(':') + 1));
      }
    }
  }
  return cost;
}

//! A field of /proc/<pid>/status given in kB ("VmRSS", "VmHWM"), in MB.
inline double status_mb(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':') {
      return std::stod(line.substr(field.size() + 1)) / 1024.0;
    }
  }
  return 0;
}

//! VmRSS of `pid` in MB.
inline double resident_mb(pid_t pid) { return status_mb(pid, "VmRSS"); }

//! VmHWM of `pid` in MB: the most it was resident since it started.
inline double peak_resident_mb(pid_t pid) { return status_mb(pid, "VmHWM"); }
