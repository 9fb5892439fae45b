#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "fd_posix.h"
#include "oserror.h"
#include "toolrun.h"

extern char** environ;

namespace freeport {

namespace {

[[noreturn]] void throwErrno(int code = errno) {
    throw OsError(static_cast<unsigned long>(code));
}

// Tools live beside the program, in ../libexec/freeport: never found through
// PATH or the current directory, where anybody may have left a netstat.
std::string toolPath(std::string_view tool) {
    char self[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n < 0) {
        throwErrno();
    }
    std::string path(self, static_cast<std::size_t>(n));
    path.erase(path.rfind('/') + 1);
    return path + "../libexec/freeport/" + std::string(tool);
}

class FileActions {
public:
    FileActions() {
        if (int rc = posix_spawn_file_actions_init(&actions_)) {
            throwErrno(rc);
        }
    }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;

    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

}  // namespace

struct ToolRun::Process {
    pid_t pid = -1;
    Fd output;  // our reading end of the tool's standard output
};

ToolRun::ToolRun(std::string_view tool, const std::vector<std::string>& args)
    : process_(std::make_unique<Process>()) {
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
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throwErrno();
    }
    process_->output.reset(ends[0]);
    Fd writeEnd(ends[1]);

    FileActions actions;
    if (int rc = posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO)) {
        throwErrno(rc);
    }
    // Descriptors that whoever started us left open are no business of the
    // tool's either: it gets standard input, output and error only.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1)) {
        throwErrno(rc);
    }
    if (int rc = posix_spawn(&process_->pid, path.c_str(), actions.get(), nullptr, argv.data(),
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

void ToolRun::wait() {
    int status;
    while (::waitpid(process_->pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throwErrno();
        }
    }
}

}  // namespace freeport
