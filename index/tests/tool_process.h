// Runs the built tool as a separate process, for what only a real process
// shows: its exit status or the signal that ended it, a full or closed
// standard output, a file size limit, another user, several at once.
#ifndef SONMARK_INDEX_TESTS_TOOL_PROCESS_H
#define SONMARK_INDEX_TESTS_TOOL_PROCESS_H

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace sonmark::index::testing {

// The user the tests run the tool as when they need permissions to count:
// root ignores them, so as root the tool runs as nobody.
inline constexpr uid_t kUnprivilegedId = 65534;

// Whether that user can run the tool at all: every folder above it must let
// others through (a build inside a private folder, such as one mktemp -d
// made, does not).
inline bool unprivilegedCanRun(const std::filesystem::path& tool) {
    namespace fs = std::filesystem;
    const auto lets = [](const fs::path& p) {
        return (fs::status(p).permissions() & fs::perms::others_exec) != fs::perms::none;
    };
    if (!lets(tool)) return false;
    for (fs::path p = fs::absolute(tool).parent_path();; p = p.parent_path()) {
        if (!lets(p)) return false;
        if (p == p.root_path()) return true;
    }
}

struct ToolOptions {
    std::string stdinFile = {};   // empty: /dev/null
    std::string stdoutFile = {};  // empty: captured
    bool closedStdout = false;  // a pipe whose reader is gone
    long fileSizeLimit = 0;     // bytes; writes beyond it fail (EFBIG)
    long addressSpaceLimit = 0; // bytes; allocations and threads beyond it fail
    bool unprivileged = false;  // as nobody when running as root
    std::string workingDirectory = {};
    std::vector<std::string> environment = {};  // NAME=VALUE added
};

struct ToolResult {
    int status = -1;  // exit status, or -1 when a signal ended it
    int signal = 0;
    std::string out, err;
};

inline std::string readWhole(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class ToolProcess {
public:
    ToolProcess(const std::string &tool, const std::vector<std::string> &args, const ToolOptions &options,
                const std::string &scratchPrefix)
        : outPath_(scratchPrefix + ".out"), errPath_(scratchPrefix + ".err"), captured_(options.stdoutFile.empty())
    {
        int closedPipe[2] = {-1, -1};
        if (options.closedStdout && pipe(closedPipe) != 0)
            return;
        pid_ = fork();
        if (pid_ != 0) {
            if (closedPipe[0] >= 0) {
                close(closedPipe[0]);
                close(closedPipe[1]);
            }
            return;
        }
        const auto redirect = [](const std::string &path, int flags, int fd) {
            const int f = open(path.c_str(), flags, 0644);
            if (f < 0)
                _exit(126);
            dup2(f, fd);
            close(f);
        };
        redirect(options.stdinFile.empty() ? "/dev/null" : options.stdinFile, O_RDONLY, STDIN_FILENO);
        if (options.closedStdout) {
            close(closedPipe[0]);
            dup2(closedPipe[1], STDOUT_FILENO);
            close(closedPipe[1]);
        } else {
            redirect(captured_ ? outPath_ : options.stdoutFile, O_WRONLY | O_CREAT | O_TRUNC, STDOUT_FILENO);
        }
        redirect(errPath_, O_WRONLY | O_CREAT | O_TRUNC, STDERR_FILENO);
        signal(SIGPIPE, SIG_DFL);  // as a shell starts a program
        if (options.fileSizeLimit > 0) {
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{static_cast<rlim_t>(options.fileSizeLimit), static_cast<rlim_t>(options.fileSizeLimit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (options.addressSpaceLimit > 0) {
            const rlimit limit{static_cast<rlim_t>(options.addressSpaceLimit),
                               static_cast<rlim_t>(options.addressSpaceLimit)};
            setrlimit(RLIMIT_AS, &limit);
        }
        if (options.unprivileged && geteuid() == 0 && (setgid(kUnprivilegedId) != 0 || setuid(kUnprivilegedId) != 0))
            _exit(125);
        if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0)
            _exit(124);
        for (const std::string &e : options.environment)
            putenv(const_cast<char *>(e.c_str()));
        std::vector<std::string> all = {tool};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    ToolProcess(const ToolProcess &) = delete;
    ToolProcess &operator=(const ToolProcess &) = delete;
    ToolProcess(ToolProcess &&other) noexcept
        : pid_(other.pid_), outPath_(std::move(other.outPath_)), errPath_(std::move(other.errPath_)),
          captured_(other.captured_)
    {
        other.pid_ = -1;
    }
    ~ToolProcess()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }

    ToolResult wait()
    {
        ToolResult r;
        int status = 0;
        if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) {
            if (WIFEXITED(status))
                r.status = WEXITSTATUS(status);
            else if (WIFSIGNALED(status))
                r.signal = WTERMSIG(status);
        }
        pid_ = -1;
        if (captured_)
            r.out = readWhole(outPath_);
        r.err = readWhole(errPath_);
        return r;
    }

private:
    pid_t pid_ = -1;
    std::string outPath_, errPath_;
    bool captured_;
};

} // namespace sonmark::index::testing

#endif
