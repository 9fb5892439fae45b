#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <thread>

#include "linux/fd.h"
#include "oserror.h"
#include "owners/sysproc.h"
#include "systools/spawn_posix.h"
#include "systools/toolrun.h"

extern char** environ;

namespace freeport {

[[noreturn]] void throwErrno(int code) {
    throw OsError(static_cast<unsigned long>(code));
}

namespace {

// Tools live beside the program, in ../libexec/freeport: never found through
// PATH or the current directory, where anybody may have left a netstat.
std::string toolPath(std::string_view tool) {
    std::string path = ownPath();
    path.erase(path.rfind('/') + 1);
    return path + "../libexec/freeport/" + std::string(tool);
}

// One of posix_spawn's attribute objects, destroyed on every path.
template <class T, int (*init)(T*), int (*destroy)(T*)>
class SpawnObject {
public:
    SpawnObject() {
        if (int rc = init(&object_)) {
            throwErrno(rc);
        }
    }
    ~SpawnObject() { destroy(&object_); }
    SpawnObject(const SpawnObject&) = delete;
    SpawnObject& operator=(const SpawnObject&) = delete;

    T* get() { return &object_; }

private:
    T object_;
};

using SpawnAttr = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;
using FileActions = SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init,
                                posix_spawn_file_actions_destroy>;

}  // namespace

struct ToolRun::Process {
    pid_t pid = -1;
    Fd output;  // our reading end of the tool's standard output
};

ToolRun::ToolRun(std::string_view tool, const std::vector<std::string>& args, Read read)
    : process_(std::make_unique<Process>()), read_(read) {
    std::string path = toolPath(tool);
    std::vector<char*> argv;
    argv.push_back(path.data());
    std::vector<std::string> copies(args);
    for (std::string& arg : copies) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    // Both ends close on exec; the child gets the write end as its standard
    // output through dup2, which clears the flag on the copy only.
    int ends[2];
    closeOnExecPipe(ends);
    process_->output.reset(ends[0]);
    Fd writeEnd(ends[1]);

    FileActions actions;
    int captured = read == Read::Stdout ? STDOUT_FILENO : STDERR_FILENO;
    if (int rc = posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), captured)) {
        throwErrno(rc);
    }
    if (read == Read::Stderr) {
        if (int rc = posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null",
                                                      O_WRONLY, 0)) {
            throwErrno(rc);
        }
    }
    // Descriptors that whoever started us left open are no business of the
    // tool's either: it gets standard input, output and error only.
    short only = standardStreamsOnly(actions.get(), read == Read::Stdout);
    // A group of its own: the terminal's Ctrl+C reaches our group, not the
    // tool's. Signals we block are no reason for the tool to block them.
    SpawnAttr attr;
    sigset_t none;
    sigemptyset(&none);
    if (int rc = posix_spawnattr_setflags(
            attr.get(),
            static_cast<short>(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | only))) {
        throwErrno(rc);
    }
    if (int rc = posix_spawnattr_setsigmask(attr.get(), &none)) {
        throwErrno(rc);
    }
    // Children are waited for: with SIGCHLD ignored, as some parents leave it,
    // the system would reap them first and the wait would fail.
    ::signal(SIGCHLD, SIG_DFL);
    if (int rc = posix_spawn(&process_->pid, path.c_str(), actions.get(), attr.get(), argv.data(),
                             environ)) {
        throwErrno(rc);
    }
    // writeEnd closes here, so the pipe ends when the tool's copy does.
}

// The tool is let go, not waited for; whatever becomes of it is the system's.
ToolRun::~ToolRun() = default;

std::string ToolRun::readChunk() {
    if (process_->output.get() < 0) {
        return {};
    }
    char buf[65536];  // a long listing arrives in few reads
    if (deadline_) {
        pollfd ready{process_->output.get(), POLLIN, 0};
        for (;;) {
            auto wait = left({});
            if (wait.count() == 0) {
                expired_ = true;
                return {};
            }
            int n = ::poll(&ready, 1, static_cast<int>(std::min<long long>(wait.count(), INT_MAX)));
            if (n > 0) {
                break;
            }
            if (n < 0 && errno != EINTR) {
                throwErrno();
            }
        }
    }
    ssize_t got = readSome(process_->output.get(), buf, sizeof buf);
    if (got < 0) {
        throwErrno();
    }
    return std::string(buf, static_cast<std::size_t>(got));
}

// The tools speak UTF-8 already.
void ToolRun::decode(std::string&) {}

void ToolRun::closeOutput() {
    process_->output.reset();
}

namespace {

// The child's status once it has ended; nothing while it runs.
std::optional<int> reap(pid_t pid, int flags) {
    int status;
    for (;;) {
        pid_t got = ::waitpid(pid, &status, flags);
        if (got == pid) {
            return status;
        }
        if (got == 0) {
            return std::nullopt;
        }
        if (errno != EINTR) {
            throwErrno();
        }
    }
}

// The child's status once it has ended, waiting for it `limit` at most.
std::optional<int> reapWithin(pid_t pid, std::chrono::milliseconds limit) {
    using namespace std::chrono;
    if (awaitExit(static_cast<unsigned long>(pid), limit)) {
        return reap(pid, WNOHANG);
    }
    // Not to be waited on (Linux before 5.3 has no process descriptors):
    // look now and then.
    auto deadline = steady_clock::now() + limit;
    auto status = reap(pid, WNOHANG);
    while (!status && steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(2));
        status = reap(pid, WNOHANG);
    }
    return status;
}

}  // namespace

std::optional<unsigned long> ToolRun::wait(std::chrono::milliseconds limit) {
    pid_t pid = process_->pid;
    auto status = reap(pid, WNOHANG);
    if (!status) {
        status = reapWithin(pid, limit);
    }
    if (!status) {
        // Still ours to end: a child that has not been reaped keeps its PID.
        ::kill(pid, SIGKILL);
        reap(pid, 0);
        return std::nullopt;
    }
    if (!WIFEXITED(*status)) {
        return std::nullopt;
    }
    return static_cast<unsigned long>(WEXITSTATUS(*status));
}

}  // namespace freeport
