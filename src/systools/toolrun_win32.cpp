#include <algorithm>
#include <vector>

#include "oserror.h"
#include "systools/cmdline.h"
#include "systools/inherit.h"
#include "systools/toolrun.h"
#include "win32.h"

namespace freeport {

using win32::Handle;

struct ToolRun::Process {
    Handle process;
    Handle output;  // our reading end of the tool's standard output
};

namespace {

// Tools come from the system directory only: a search would also look in the
// current directory, where anybody may have left a netstat.exe.
std::wstring toolPath(std::string_view tool) {
    wchar_t dir[MAX_PATH];
    UINT n = GetSystemDirectoryW(dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
        win32::throwLastError();
    }
    return std::wstring(dir, n) + L"\\" + win32::utf8ToWide(tool) + L".exe";
}

// An inheritable duplicate of one of our standard handles, for the child.
Handle inheritable(DWORD which) {
    HANDLE h = GetStdHandle(which);
    Handle dup;
    if (h == nullptr || h == INVALID_HANDLE_VALUE) {
        return dup;
    }
    HANDLE self = GetCurrentProcess();
    if (!DuplicateHandle(self, h, self, dup.out(), 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        win32::throwLastError();
    }
    return dup;
}

// Limits what the child inherits to the handles named here, whatever else of
// ours happens to be inheritable.
class HandleList {
public:
    explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
            win32::throwLastError();
        }
        list_ = list;
        if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                       handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            win32::throwLastError();
        }
    }
    ~HandleList() {
        if (list_ != nullptr) {
            DeleteProcThreadAttributeList(list_);
        }
    }
    HandleList(const HandleList&) = delete;
    HandleList& operator=(const HandleList&) = delete;

    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    std::vector<HANDLE> handles_;
    std::vector<char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

ToolRun::ToolRun(std::string_view tool, const std::vector<std::string>& args, Read read)
    : process_(std::make_unique<Process>()), read_(read) {
    std::wstring path = toolPath(tool);
    std::wstring wideCommandLine = win32::utf8ToWide(commandLine(win32::wideToUtf8(path), args));

    Handle writeEnd;
    if (!CreatePipe(process_->output.out(), writeEnd.out(), nullptr, 0)) {
        win32::throwLastError();
    }
    if (!SetHandleInformation(writeEnd.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        win32::throwLastError();
    }
    Handle input = inheritable(STD_INPUT_HANDLE);
    Handle other;  // standard error, or for Read::Stderr standard output
    if (read == Read::Stdout) {
        other = inheritable(STD_ERROR_HANDLE);
    } else {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        other.reset(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                OPEN_EXISTING, 0, nullptr));
        if (!other) {
            win32::throwLastError();
        }
    }
    std::vector<HANDLE> inherited{writeEnd.get()};
    for (const Handle* h : {&input, &other}) {
        if (*h && listableHandle(reinterpret_cast<std::uintptr_t>(h->get()),
                                 GetFileType(h->get()) == FILE_TYPE_CHAR)) {
            inherited.push_back(h->get());
        }
    }
    HandleList handleList(std::move(inherited));

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.get();
    bool toStdout = read == Read::Stdout;
    startup.StartupInfo.hStdOutput = toStdout ? writeEnd.get() : other.get();
    startup.StartupInfo.hStdError = toStdout ? other.get() : writeEnd.get();
    startup.lpAttributeList = handleList.get();

    PROCESS_INFORMATION info{};
    // A group of its own: a Ctrl+C meant for us does not stop it half-way.
    DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_NEW_PROCESS_GROUP;
    if (!CreateProcessW(path.c_str(), wideCommandLine.data(), nullptr, nullptr, TRUE, flags,
                        nullptr, nullptr, &startup.StartupInfo, &info)) {
        win32::throwLastError();
    }
    Handle thread(info.hThread);
    process_->process.reset(info.hProcess);
    // writeEnd closes here, so the pipe ends when the tool's copy does.
}

ToolRun::~ToolRun() = default;

std::string ToolRun::readChunk() {
    if (!process_->output) {
        return {};
    }
    char buf[65536];  // a long listing arrives in few reads
    HANDLE pipe = process_->output.get();
    HANDLE process = process_->process.get();
    if (read_ == Read::Stdout && !deadline_) {
        DWORD got = 0;
        // A zero-byte write on the other end reads as zero bytes, not as the end.
        while (got == 0) {
            if (!ReadFile(pipe, buf, sizeof buf, &got, nullptr)) {
                if (GetLastError() != ERROR_BROKEN_PIPE) {
                    win32::throwLastError();
                }
                return {};
            }
        }
        return {buf, got};
    }
    // A read from an anonymous pipe cannot be cut short: look before reading,
    // so that a deadline holds whatever the tool does.
    for (;;) {
        // A tool that keeps writing is bounded too.
        if (deadline_ && left({}).count() == 0) {
            expired_ = true;
            return {};
        }
        // Whether it had ended before the look: then all it wrote is there.
        bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
        DWORD waiting = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr)) {
            if (GetLastError() != ERROR_BROKEN_PIPE) {
                win32::throwLastError();
            }
            return {};
        }
        if (waiting > 0) {
            DWORD got = 0;
            if (!ReadFile(pipe, buf, std::min<DWORD>(waiting, sizeof buf), &got, nullptr)) {
                win32::throwLastError();
            }
            return {buf, got};
        }
        // A tool's message ends with the tool. Its standard error may live on
        // in a process it started (Wine's taskkill can start the desktop
        // process), so the end of the pipe may never come.
        if (ended && read_ == Read::Stderr) {
            return {};
        }
        auto wait = std::min(left(std::chrono::milliseconds(10)), std::chrono::milliseconds(10));
        if (ended) {
            Sleep(static_cast<DWORD>(wait.count()));
        } else {
            WaitForSingleObject(process, static_cast<DWORD>(wait.count()));
        }
    }
}

// The listing is read in the ANSI code page, as it always was; messages that
// console tools write to a pipe come in the OEM one.
void ToolRun::decode(std::string& line) {
    line = read_ == Read::Stdout ? win32::acpToUtf8(line)
                                 : win32::wideToUtf8(win32::toWide(line, CP_OEMCP));
}

void ToolRun::closeOutput() {
    process_->output.reset();
}

std::optional<unsigned long> ToolRun::wait(std::chrono::milliseconds limit) {
    HANDLE process = process_->process.get();
    DWORD waited = WaitForSingleObject(process, static_cast<DWORD>(limit.count()));
    if (waited == WAIT_TIMEOUT) {
        TerminateProcess(process, 1);
        WaitForSingleObject(process, INFINITE);
        return std::nullopt;
    }
    DWORD code;
    if (waited == WAIT_FAILED || !GetExitCodeProcess(process, &code)) {
        win32::throwLastError();
    }
    return code;
}

}  // namespace freeport
