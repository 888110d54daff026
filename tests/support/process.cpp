/*
 * Starts a child with fork and execve and follows it through a pipe that reports a failed start, a
 * reader thread that collects its output, and a pidfd that becomes readable when it ends. The
 * reader appends under mu_ and notifies changed_, on which the waits for output sleep. Wait reaps
 * the child and stores status_, which tells the destructor whether there is still a process to
 * kill; status_ has no lock, so Wait and destruction must not run concurrently. The remaining
 * helpers look at a process through /proc or at a socket's options.
 */
#include "support/process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

extern char** environ;

namespace testsupport {

namespace {

[[noreturn]] void throwErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// The test's environment with the entries of extra added or replaced.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    auto nameOf = [](const std::string& e) { return e.substr(0, e.find('=')); };
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        bool replaced = false;
        // Only names are compared: PATH=/a is dropped when extra holds PATH=/b. An entry without
        // '=' counts as a name in full.
        for (const std::string& x : extra) replaced = replaced || nameOf(x) == nameOf(entry);
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The result points into strings, which must stay alive and unchanged until execve has used it.
// The closing null is how execve finds the end.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

std::string ExitStatus::String() const {
    return exited ? "exit " + std::to_string(code) : "signal " + std::to_string(signal);
}

Process::Process(const std::string& path, const std::vector<std::string>& args, const SpawnOptions& opts) {
    // Everything the child needs is prepared here: after fork it may only
    // make async-signal-safe calls.
    std::vector<std::string> argvStrings{path};
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    std::vector<std::string> envStrings = childEnvironment(opts.env);
    std::vector<char*> argv = pointers(argvStrings);
    std::vector<char*> envp = pointers(envStrings);
    const char* cwd = opts.cwd.empty() ? nullptr : opts.cwd.c_str();

    // Close-on-exec keeps the original pipe ends out of the new program. For execPipe it is also
    // the success signal: exec closes the child's write end and the parent reads end of file.
    int outPipe[2], errPipe[2], execPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) throwErrno("pipe2");
    if (::pipe2(errPipe, O_CLOEXEC) != 0) throwErrno("pipe2");
    if (::pipe2(execPipe, O_CLOEXEC) != 0) throwErrno("pipe2");
    if (::pipe2(wakeFds_, O_CLOEXEC) != 0) throwErrno("pipe2");
    int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devNull < 0) throwErrno("open /dev/null");
    pid_t parent = ::getpid();

    pid_ = ::fork();
    if (pid_ < 0) throwErrno("fork");
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal would ever come; a changed
        // parent pid reveals that case.
        if (::getppid() != parent) ::_exit(127);
        // Blocked and ignored signals survive execve, so without this reset the program would
        // inherit the test's settings.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
        // The copies made by dup2 lack close-on-exec and so reach the program. The chain stops at
        // the first failure, leaving its errno for the report below. As chdir comes before execve,
        // a relative program path is resolved against the new directory.
        bool ok = ::dup2(devNull, 0) >= 0 && ::dup2(outPipe[1], 1) >= 0 && ::dup2(errPipe[1], 2) >= 0 &&
                  (cwd == nullptr || ::chdir(cwd) == 0);
        if (ok) ::execve(argv[0], argv.data(), envp.data());
        int err = errno;
        [[maybe_unused]] ssize_t n = ::write(execPipe[1], &err, sizeof err);
        ::_exit(127);
    }

    ::close(devNull);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    ::close(execPipe[1]);
    outFd_ = outPipe[0];
    errFd_ = errPipe[0];

    // The exec pipe closes on a successful exec, or carries the child's errno.
    int childErr = 0;
    ssize_t n;
    // Blocks until the child has exec'd or failed. The parent's own write end had to be closed
    // first, or end of file would never arrive.
    do n = ::read(execPipe[0], &childErr, sizeof childErr);
    while (n < 0 && errno == EINTR);
    ::close(execPipe[0]);
    // A constructor that throws runs no destructor, so the child is reaped and the descriptors are
    // closed here.
    if (n > 0) {
        ::waitpid(pid_, nullptr, 0);
        status_ = ExitStatus{true, 127, 0};
        closeFd(outFd_);
        closeFd(errFd_);
        closeFd(wakeFds_[0]);
        closeFd(wakeFds_[1]);
        throw std::system_error(childErr, std::generic_category(), "start " + path);
    }

    // A pidfd can be polled with a time-out, which waitpid does not offer.
    pidfd_ = int(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd_ < 0) {
        int err = errno;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        throw std::system_error(err, std::generic_category(), "pidfd_open");
    }
    // Started last, because the thread uses the descriptors set above.
    reader_ = std::thread([this] { readOutput(); });
}

Process::~Process() {
    if (!status_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // A descendant may still hold the output pipes open, so the reader can't be left to wait for
    // end of file. It is joined before the descriptors it polls are closed.
    [[maybe_unused]] ssize_t n = ::write(wakeFds_[1], "x", 1);
    if (reader_.joinable()) reader_.join();
    closeFd(pidfd_);
    closeFd(outFd_);
    closeFd(errFd_);
    closeFd(wakeFds_[0]);
    closeFd(wakeFds_[1]);
}

void Process::readOutput() {
    pollfd fds[3] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    std::string* sinks[2] = {&out_, &err_};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[2].revents != 0) break;
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, not just POLLIN: a pipe whose writers are gone may report
            // only POLLHUP, and the read then returns 0.
            if (fds[i].revents == 0) continue;
            char buf[4096];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            std::lock_guard lock(mu_);
            if (n <= 0) {
                fds[i].fd = -1;  // poll skips it from now on
                --open;
            } else {
                sinks[i]->append(buf, size_t(n));
            }
            changed_.notify_all();
        }
    }
    std::lock_guard lock(mu_);
    // Set however the loop ended, so Wait never sleeps on a reader that has gone.
    outputClosed_ = true;
    changed_.notify_all();
}

void Process::Signal(int signo) const { ::kill(pid_, signo); }

std::optional<ExitStatus> Process::Wait(milliseconds bound) {
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + bound;
    pollfd p{pidfd_, POLLIN, 0};
    for (;;) {
        auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        // Once the deadline has passed the time-out is 0, which still polls once, so a zero bound
        // finds a child that has already ended. After EINTR the remaining time is computed afresh.
        int r = ::poll(&p, 1, int(std::max<int64_t>(left.count(), 0)));
        if (r > 0) break;
        if (r == 0) return std::nullopt;
        if (errno != EINTR) throwErrno("poll");
    }
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0) {
        if (errno != EINTR) throwErrno("waitpid");
    }
    status_ = WIFEXITED(st) ? ExitStatus{true, WEXITSTATUS(st), 0} : ExitStatus{false, 0, WTERMSIG(st)};

    // The output ends when the last holder of the pipes exits; a descendant
    // that keeps them open is not waited for beyond the bound.
    std::unique_lock lock(mu_);
    // Both phases share one deadline: with a bound of 5 s and an exit after 3 s, the output gets 2
    // s more. The status is returned even if the output stays open.
    changed_.wait_until(lock, deadline, [this] { return outputClosed_; });
    return status_;
}

std::string Process::Stdout() const {
    std::lock_guard lock(mu_);
    return out_;
}

std::string Process::Stderr() const {
    std::lock_guard lock(mu_);
    return err_;
}

bool Process::waitOutput(const std::string Process::*which, std::string_view text, milliseconds bound,
                         size_t from) const {
    std::unique_lock lock(mu_);
    // The whole capture is searched after each change, so text split across two reads is found. A
    // from past the end matches nothing until the output has grown that far.
    return changed_.wait_for(lock, bound, [&] { return (this->*which).find(text, from) != std::string::npos; });
}

bool Process::WaitStdout(std::string_view text, milliseconds bound, size_t from) const {
    return waitOutput(&Process::out_, text, bound, from);
}

bool Process::WaitStderr(std::string_view text, milliseconds bound) const { return waitOutput(&Process::err_, text, bound); }

bool Process::WaitCatching(int signo, milliseconds bound) const {
    // The kernel shows the caught signals as a hex mask on the SigCgt line;
    // there is no event to wait on, so the line is read again every few ms.
    auto deadline = std::chrono::steady_clock::now() + bound;
    // Signal 1 is bit 0, so SIGTERM (15) is 1 << 14, or 0x4000.
    const uint64_t bit = uint64_t(1) << (signo - 1);
    for (;;) {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("SigCgt:", 0) == 0 && (std::stoull(line.substr(7), nullptr, 16) & bit)) return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(2));
    }
}

RunResult RunProcess(const std::string& path, const std::vector<std::string>& args, const SpawnOptions& opts,
              milliseconds bound) {
    Process p(path, args, opts);
    std::optional<ExitStatus> st = p.Wait(bound);
    if (!st) {
        p.Signal(SIGKILL);
        // SIGKILL takes effect asynchronously, so the child is waited for again to get its real
        // status.
        st = p.Wait(milliseconds(10000));
    }
    return {st.value_or(ExitStatus{}), p.Stdout(), p.Stderr()};
}

int FdCount(pid_t pid) {
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) return -1;
    int n = 0;
    while (auto* e = readdir(d)) {
        // Skips "." and "..". For the calling process the count includes the descriptor opendir
        // holds.
        if (e->d_name[0] != '.') n++;
    }
    closedir(d);
    return n;
}

long RssKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

bool AllThreadsStopped(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(tasks.c_str());
    if (!d) return false;
    bool stopped = true;
    while (auto* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        // The state follows the command name, which is in parentheses.
        std::ifstream in(tasks + "/" + e->d_name + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t close = stat.rfind(')');
        // The last ')' is used because a name may contain one: in "12 (a) b) T 1" the state is two
        // characters after it. A thread that vanished meanwhile gives an empty text and does not
        // count as running.
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'T') stopped = false;
    }
    closedir(d);
    return stopped;
}

namespace {

int intOption(int fd, int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    // Differs from every value expected below, so a failed call fails the check.
    if (::getsockopt(fd, level, name, &v, &len) != 0) return -2;
    return v;
}

}  // namespace

void ExpectTcpOptions(int fd) {
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    // With these three values a silent peer is given up after about 15 + 9 * 15 = 150 s.
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 9);
}

}  // namespace testsupport
