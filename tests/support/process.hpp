#pragma once
// Runs the shipped binary as a child process in a directory of the test's choosing, with its
// standard output and standard error captured separately.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace marzipan::testing {

struct ExitStatus {
  int code = -1;   // exit code when exited normally, else -1
  int signal = 0;  // terminating signal, else 0
};

class ChildProcess {
 public:
  // Starts `program` with `arguments` in `working_directory`. The environment is the test's own
  // with `environment` applied on top (an empty value unsets the variable).
  ChildProcess(const std::filesystem::path& program, const std::filesystem::path& working_directory,
               const std::map<std::string, std::string>& environment = {},
               const std::vector<std::string>& arguments = {});
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const;
  void send_signal(int signal);
  // Waits up to `deadline` for the child to end.
  std::optional<ExitStatus> wait(std::chrono::milliseconds deadline);
  // Waits up to `deadline` until standard output contains `text`.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds deadline);
  std::string standard_output() const;  // everything captured so far
  std::string standard_error() const;
  // Both, labelled: what a failing test prints to show what the child said.
  std::string transcript() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A text no output of any child may hold: a credential a fake handed out. A child's output that
// holds one fails the running test when the child is destroyed. Any thread.
void forbid_in_output(std::string secret);

// A field of /proc/PID/status in kilobytes or as a count ("VmRSS", "Threads"); -1 when absent.
long process_status_field(pid_t pid, const std::string& name);
// The CPU seconds process `pid` has used so far, all its threads, user and system (from
// /proc/PID/stat); -1 when it cannot be read.
double process_cpu_seconds(pid_t pid);

// A fresh empty directory under the system's temporary directory, removed on destruction.
class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace marzipan::testing
