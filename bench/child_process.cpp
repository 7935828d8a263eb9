/*
 * Forks and executes a command, collects its stdout through a pipe until it closes, then reaps it
 * for its exit status and resource use. Reading has to come before waiting: a child that filled
 * the pipe would block while the parent waited for it to end.
 */
#include "bench/child_process.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace sonmark::bench {

ChildResult runChild(const std::vector<std::string>& argv, bool discardOutput, bool quiet) {
    std::vector<char*> args;
    // The pointers borrow from argv, which outlives the exec; execvp doesn't change the strings.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int pipeFds[2];
    if (pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        close(pipeFds[0]);
        const int target = discardOutput ? open("/dev/null", O_WRONLY) : pipeFds[1];
        dup2(target, STDOUT_FILENO);
        if (quiet) dup2(open("/dev/null", O_WRONLY), STDERR_FILENO);
        execvp(args[0], args.data());
        // Reached only when execvp fails. _exit skips the parent's copied stdio buffers and exit
        // handlers.
        _exit(127);
    }
    // While the parent held this write end, read would never report the end.
    close(pipeFds[1]);
    ChildResult result;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(pipeFds[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, static_cast<size_t>(got));
    close(pipeFds[0]);

    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    // A child killed by a signal gives -1.
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    result.peakRssKb = usage.ru_maxrss;
    return result;
}

}  // namespace sonmark::bench
