// A child process for end-to-end tests: started with arguments, its standard
// output and error captured, signalled, and waited for within a bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace testsupport {

using std::chrono::milliseconds;

// How a process ended.
struct ExitStatus {
    bool exited = false;  // by exit; otherwise killed by signal
    int code = 0;         // the exit status, when exited
    int signal = 0;       // the signal, when killed

    bool Exited(int c) const { return exited && code == c; }
    std::string String() const;  // "exit 1", "signal 9"
};

struct SpawnOptions {
    std::string cwd;               // working directory; empty: the test's own
    std::vector<std::string> env;  // "NAME=value" entries added to, or replacing in, the test's environment
};

class Process {
public:
    // Starts the program at path; its argv[0] is path. Standard input is
    // /dev/null; signal dispositions and the signal mask are reset to the
    // defaults. The child is killed if the thread that started it ends.
    // Throws std::system_error when the program can't be started.
    Process(const std::string& path, const std::vector<std::string>& args, const SpawnOptions& opts = {});

    // Kills the process with SIGKILL unless it has been waited for.
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t Pid() const { return pid_; }
    void Signal(int signo) const;

    // Waits for the process to end and for its output to close, at most
    // bound. Nothing on time-out (the process keeps running).
    std::optional<ExitStatus> Wait(milliseconds bound);

    // Output captured so far.
    std::string Stdout() const;
    std::string Stderr() const;

    // Wait until the captured output contains text, at most bound; with
    // from, text that starts at or after that offset of the output.
    bool WaitStdout(std::string_view text, milliseconds bound, size_t from = 0) const;
    bool WaitStderr(std::string_view text, milliseconds bound) const;

    // Waits until the process has a handler installed for signo, at most bound,
    // so that a signal sent then is handled rather than taking its default action.
    bool WaitCatching(int signo, milliseconds bound) const;

private:
    void readOutput();
    bool waitOutput(const std::string Process::*which, std::string_view text, milliseconds bound,
                    size_t from = 0) const;

    pid_t pid_ = -1;
    int pidfd_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    int wakeFds_[2] = {-1, -1};  // wakes the reader when the Process is destroyed
    std::optional<ExitStatus> status_;

    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    std::string out_;
    std::string err_;
    bool outputClosed_ = false;
    std::thread reader_;
};

// Result of a process run to its end.
struct RunResult {
    ExitStatus status;
    std::string out;
    std::string err;
};

// Runs the program to its end, at most bound; a process still running then is
// killed and the result's status tells so (killed by SIGKILL).
RunResult RunProcess(const std::string& path, const std::vector<std::string>& args, const SpawnOptions& opts = {},
              milliseconds bound = milliseconds(20000));

// Open descriptors of a process, -1 when it cannot be read.
int FdCount(pid_t pid);
// Resident memory of a process in kB (VmRSS), -1 when unknown.
long RssKb(pid_t pid);
// Whether every thread of a process has stopped (after SIGSTOP, which
// returns before the threads do).
bool AllThreadsStopped(pid_t pid);

// Checks that a TCP socket has the options of every connection of the
// program: Nagle off, keep-alive after 15 s idle, every 15 s, 9 probes.
void ExpectTcpOptions(int fd);

}  // namespace testsupport
