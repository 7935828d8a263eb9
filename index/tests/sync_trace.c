/* Preloaded into the tool by the durability test: logs, in order, every
 * write to and sync of the index's files, and every line the tool writes to
 * standard output, so the test can check that a line saying a change is
 * done comes after that change reached the disk.
 *
 *   SONMARK_SYNC_TRACE_LOG    the log file (lines "W", "S", "O <text>")
 *   SONMARK_SYNC_TRACE_INDEX  the index path; files starting with it count
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static int logFd = -1;
static const char *indexPrefix;

static ssize_t (*realWrite)(int, const void *, size_t);

/* dlsym returns an object pointer; copied, not cast, into a function pointer. */
#define LOOK_UP(pointer, name)                                                                                  \
    do {                                                                                                        \
        void *found = dlsym(RTLD_NEXT, name);                                                                   \
        memcpy(&(pointer), &found, sizeof found);                                                               \
    } while (0)

__attribute__((constructor)) static void start(void)
{
    LOOK_UP(realWrite, "write");
    const char *log = getenv("SONMARK_SYNC_TRACE_LOG");
    indexPrefix = getenv("SONMARK_SYNC_TRACE_INDEX");
    if (log && indexPrefix)
        logFd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

static void logText(const char *text, size_t n)
{
    realWrite(logFd, text, n);
}

static int isIndexFile(int fd)
{
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return 0;
    target[n] = 0;
    return strncmp(target, indexPrefix, strlen(indexPrefix)) == 0;
}

static void note(char kind, int fd, const void *buffer, size_t size)
{
    if (logFd < 0 || fd == logFd)
        return;
    if (fd == STDOUT_FILENO && kind == 'W') {
        /* One log line per output line. */
        const char *p = buffer, *end = p + size;
        while (p < end) {
            const char *eol = memchr(p, '\n', (size_t)(end - p));
            const size_t n = eol ? (size_t)(eol - p) : (size_t)(end - p);
            char line[256];
            const int m = snprintf(line, sizeof line, "O %.*s\n", (int)(n < 200 ? n : 200), p);
            logText(line, (size_t)m);
            p += n + 1;
        }
        return;
    }
    if (isIndexFile(fd))
        logText(kind == 'W' ? "W\n" : "S\n", 2);
}

#define FORWARD(name, type, params, args, kind, fd, buf, size)                                                \
    type name params                                                                                            \
    {                                                                                                           \
        static type(*real) params;                                                                              \
        if (!real)                                                                                              \
            LOOK_UP(real, #name);                                                                               \
        const type r = real args;                                                                               \
        if (r >= 0)                                                                                             \
            note(kind, fd, buf, size);                                                                          \
        return r;                                                                                               \
    }

FORWARD(write, ssize_t, (int fd, const void *b, size_t n), (fd, b, n), 'W', fd, b, (size_t)r)
FORWARD(pwrite, ssize_t, (int fd, const void *b, size_t n, off_t o), (fd, b, n, o), 'W', fd, b, (size_t)r)
FORWARD(pwrite64, ssize_t, (int fd, const void *b, size_t n, off64_t o), (fd, b, n, o), 'W', fd, b, (size_t)r)
FORWARD(fsync, int, (int fd), (fd), 'S', fd, NULL, 0)
FORWARD(fdatasync, int, (int fd), (fd), 'S', fd, NULL, 0)

ssize_t writev(int fd, const struct iovec *v, int count)
{
    static ssize_t (*real)(int, const struct iovec *, int);
    if (!real)
        LOOK_UP(real, "writev");
    const ssize_t r = real(fd, v, count);
    for (int i = 0; r >= 0 && i < count; ++i)
        note('W', fd, v[i].iov_base, v[i].iov_len);
    return r;
}
