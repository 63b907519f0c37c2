// Test helper: a child process started from a test, with its standard
// output read line by line (or byte by byte) under a deadline, stopped by
// its pid.  Used by the integration tests that run the real services and
// real clients (openssl s_client, tarantool) on the loopback.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace jorvane::svc::testing {

class ChildProcess {
 public:
  // Starts `argv[0]` (looked up in PATH) with `env` added to the test's
  // environment.  Standard output (and standard error with `merge_stderr`)
  // is piped to the test (standard error goes to /dev/null otherwise); standard input is a pipe the test may write.
  ChildProcess(std::vector<std::string> argv, std::vector<std::string> env = {}, bool merge_stderr = true) {
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      if (merge_stderr) {
        dup2(out[1], 2);
      } else if (int null = open("/dev/null", O_WRONLY); null >= 0) {
        dup2(null, 2);
      }
      dup2(in[0], 0);
      for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> args;
      for (std::string& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(out[1]);
    close(in[0]);
    out_ = out[0];
    in_ = in[1];
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
    }
    if (out_ >= 0) close(out_);
    if (in_ >= 0) close(in_);
  }

  pid_t pid() const { return pid_; }
  void signal(int sig) { kill(pid_, sig); }
  void write_stdin(const std::string& s) { (void)!::write(in_, s.data(), s.size()); }
  void close_stdin() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }

  // The next line of output (without "\n"), or nullopt at end of output or
  // when the deadline passes.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        lines_.push_back(line);
        return line;
      }
      if (!fill(deadline)) return std::nullopt;
    }
  }

  // Reads lines until one contains `needle`; nullopt when none does in time.
  std::optional<std::string> wait_for(const std::string& needle,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      std::optional<std::string> line = read_line(left);
      if (!line) return std::nullopt;
      if (line->find(needle) != std::string::npos) return line;
    }
  }

  // Up to `n` bytes of output, waiting at most `timeout` for them.
  std::string read_bytes(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (buf_.size() < n && fill(deadline)) {
    }
    std::string out = buf_.substr(0, std::min(n, buf_.size()));
    buf_.erase(0, out.size());
    return out;
  }

  // Everything until the end of output (or the deadline).
  std::string read_all(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fill(deadline)) {
    }
    std::string out = std::move(buf_);
    buf_.clear();
    return out;
  }

  // Waits for the exit; the exit status, or nullopt on timeout or a signal.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = st;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      usleep(10000);
    }
    if (!WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }

  // Every line read so far.
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline) {
    if (out_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[4096];
    ssize_t n = ::read(out_, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::string buf_;
  std::vector<std::string> lines_;
  std::optional<int> status_;
};

}  // namespace jorvane::svc::testing
