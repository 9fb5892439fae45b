// winsock2.h before windows.h (through win32.h), which would bring the old
// winsock.h; tlhelp32.h and iphlpapi.h need windows.h's types.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "win32.h"

#include <aclapi.h>
#include <iphlpapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <deque>
#include <exception>
#include <thread>

#include "command/options.h"
#include "command/services.h"
#include "command/system.h"
#include "oserror.h"
#include "owners/owner.h"
#include "owners/services_win32.h"
#include "owners/sysproc.h"
#include "systools/toolrun.h"

namespace freeport {

namespace {

using Clock = System::Clock;
using std::chrono::milliseconds;

// How long a listing or a termination tool may take, from its start to its
// end, reading included: one that hangs must not hold the run.
constexpr std::chrono::seconds kToolBound{30};

std::uint64_t fromFiletime(const FILETIME& time) {
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

std::optional<std::uint64_t> creationTime(HANDLE process) {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) {
        return std::nullopt;
    }
    return fromFiletime(created);
}

// A SID as text (S-1-5-...); empty where it cannot be written.
std::string sidText(PSID sid) {
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) {
        return {};
    }
    win32::Owned<HLOCAL, LocalFree, nullptr> freed(text);
    return win32::wideToUtf8(text);
}

// The name of account `sid`, as the system knows it; nothing where it knows
// none.
std::optional<std::string> accountName(PSID sid) {
    std::wstring name(257, L'\0');
    std::wstring domain(257, L'\0');
    for (int tries = 0; tries < 2; ++tries) {
        auto nameSize = static_cast<DWORD>(name.size());
        auto domainSize = static_cast<DWORD>(domain.size());
        SID_NAME_USE use{};
        if (LookupAccountSidW(nullptr, sid, name.data(), &nameSize, domain.data(), &domainSize,
                              &use)) {
            name.resize(nameSize);
            return win32::wideToUtf8(name);
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
            break;
        }
        name.resize(nameSize);
        domain.resize(domainSize);
    }
    return std::nullopt;
}

// What another process was started with, read from its own memory: the
// command line and the working folder of its process parameters, where the
// rights allow. The layout is x64's (freeport is 64-bit only; a 32-bit
// process keeps a 64-bit copy too); winternl.h shows only part of it.
struct StartedWith {
    std::wstring commandLine;
    std::wstring cwd;
};
std::optional<StartedWith> startedWith(unsigned long pid) {
    win32::Handle process(
        OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, static_cast<DWORD>(pid)));
    if (!process) {
        return std::nullopt;
    }
    using Query = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
    static const auto query = reinterpret_cast<Query>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    PROCESS_BASIC_INFORMATION basic{};
    if (!query ||
        query(process.get(), ProcessBasicInformation, &basic, sizeof basic, nullptr) != 0 ||
        !basic.PebBaseAddress) {
        return std::nullopt;
    }
    auto read = [&](const void* at, void* into, SIZE_T size) {
        SIZE_T got = 0;
        return ReadProcessMemory(process.get(), at, into, size, &got) && got == size;
    };
    PEB peb{};
    if (!read(basic.PebBaseAddress, &peb, sizeof peb) || !peb.ProcessParameters) {
        return std::nullopt;
    }
    constexpr std::size_t kCurrentDirectory = 0x38;
    constexpr std::size_t kCommandLine = 0x70;
    const auto* parameters = reinterpret_cast<const unsigned char*>(peb.ProcessParameters);
    auto text = [&](std::size_t offset, std::wstring& out) {
        UNICODE_STRING string{};
        if (!read(parameters + offset, &string, sizeof string) || !string.Buffer) {
            return false;
        }
        out.assign(string.Length / sizeof(wchar_t), L'\0');
        return out.empty() || read(string.Buffer, out.data(), out.size() * sizeof(wchar_t));
    };
    StartedWith with;
    if (!text(kCommandLine, with.commandLine)) {
        return std::nullopt;
    }
    if (!text(kCurrentDirectory, with.cwd)) {
        with.cwd.clear();
    }
    // "C:\\dir\\" as a folder is named: without the backslash, but for a root.
    if (with.cwd.size() > 3 && with.cwd.back() == L'\\') {
        with.cwd.pop_back();
    }
    return with;
}

// Milliseconds for a wait until `deadline`, short of INFINITE.
DWORD waitFor(Clock::time_point deadline) {
    auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
    return static_cast<DWORD>(std::clamp<long long>(left, 0, INFINITE - 1));
}

// Calls visit(entry) for every process there is now.
template <class Visit>
void forEachProcess(Visit&& visit) {
    win32::Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) {
        win32::throwLastError();
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry)) {
        visit(entry);
    }
}

// Set when the console asks us to stop; waits end on it. It stays set: a
// run that was interrupted does not wait again.
HANDLE interruption() {
    static win32::Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    return event.get();
}

BOOL WINAPI onConsoleControl(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
            SetEvent(interruption());
            return TRUE;
        default:
            return FALSE;
    }
}

// With --end-with-parent: the end of the process that started us, and the
// end of standard input where that is a pipe (the npm package's API closes
// it to interrupt: a kill would end us before the report), come as an
// interrupt.
class ParentWatch {
public:
    ParentWatch() {
        watchParent();
        HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
        if (in != nullptr && in != INVALID_HANDLE_VALUE && GetFileType(in) == FILE_TYPE_PIPE) {
            reader_.reset(CreateThread(nullptr, 0, readToEnd, in, 0, nullptr));
        }
    }
    ~ParentWatch() {
        if (wait_ != nullptr) {
            UnregisterWaitEx(wait_, INVALID_HANDLE_VALUE);
        }
        if (reader_) {
            // A read not yet begun misses the cancel: asked again a while.
            stopping.store(true);
            for (int tries = 0; tries < 50; ++tries) {
                CancelSynchronousIo(reader_.get());
                if (WaitForSingleObject(reader_.get(), 20) != WAIT_TIMEOUT) {
                    break;
                }
            }
        }
    }
    ParentWatch(const ParentWatch&) = delete;
    ParentWatch& operator=(const ParentWatch&) = delete;

private:
    void watchParent() {
        DWORD self = GetCurrentProcessId();
        DWORD parentPid = 0;
        forEachProcess([&](const PROCESSENTRY32W& entry) {
            if (entry.th32ProcessID == self) {
                parentPid = entry.th32ParentProcessID;
            }
        });
        // None (Wine's, started from the host): nothing to watch.
        if (parentPid == 0) {
            return;
        }
        parent_.reset(
            OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parentPid));
        if (!parent_) {
            // One we may not watch is still there; any other refusal is of a
            // PID that names nothing now.
            if (GetLastError() != ERROR_ACCESS_DENIED) {
                SetEvent(interruption());
            }
            return;
        }
        // Windows keeps the PID of a parent that has gone, and may give it to
        // a process started after us: that one is no parent of ours.
        auto born = creationTime(GetCurrentProcess());
        auto parentBorn = creationTime(parent_.get());
        if (born && parentBorn && *parentBorn > *born) {
            SetEvent(interruption());
            return;
        }
        if (!RegisterWaitForSingleObject(&wait_, parent_.get(), onParentEnd, nullptr, INFINITE,
                                         WT_EXECUTEONLYONCE)) {
            wait_ = nullptr;
            win32::throwLastError();
        }
    }

    static VOID CALLBACK onParentEnd(PVOID, BOOLEAN) { SetEvent(interruption()); }

    static DWORD WINAPI readToEnd(LPVOID in) {
        char buffer[512];
        DWORD read = 0;
        while (ReadFile(static_cast<HANDLE>(in), buffer, sizeof buffer, &read, nullptr) &&
               read > 0) {
        }
        if (!stopping.load()) {
            SetEvent(interruption());
        }
        return 0;
    }

    static inline std::atomic<bool> stopping{false};
    win32::Handle parent_;
    HANDLE wait_ = nullptr;
    win32::Handle reader_;
};

// Waits until `process` (if any) has ended or `deadline` has come; false
// when the console's interrupt came first.
bool waitInterruptible(HANDLE process, Clock::time_point deadline) {
    HANDLE handles[2] = {interruption(), process};
    DWORD count = process ? 2 : 1;
    for (;;) {
        DWORD waited = WaitForMultipleObjects(count, handles, FALSE, waitFor(deadline));
        if (waited == WAIT_OBJECT_0) {
            return false;
        }
        if (waited == WAIT_FAILED) {
            win32::throwLastError();
        }
        // A deadline beyond INFINITE comes in more than one wait.
        if (waited != WAIT_TIMEOUT || Clock::now() >= deadline) {
            return true;
        }
    }
}

// Whether a turn's mutex was made by a run we wait for: our own user's, an
// administrator's or the system's. Any user may make the name first, and
// would otherwise hold an administrator's run for its whole wait.
bool madeByOneOfUs(HANDLE mutex) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(mutex, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                        nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    win32::Owned<HLOCAL, LocalFree, nullptr> freed(descriptor);
    // No owner at all (Wine keeps none): no user to tell from another.
    if (owner == nullptr || IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
        IsWellKnownSid(owner, WinLocalSystemSid)) {
        return true;
    }
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
        return false;
    }
    win32::Handle token(raw);
    alignas(TOKEN_USER) unsigned char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    if (!GetTokenInformation(token.get(), TokenUser, buffer, sizeof buffer, &size)) {
        return false;
    }
    return EqualSid(owner, reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid) != FALSE;
}

// A run's turn at a port is a named mutex of its own, in the global
// namespace: ports are the whole machine's, whichever session a run is in (a
// service's, another user's remote desktop). The system frees the name with
// the last handle; a turn whose run ended holding it is abandoned, and ours.
class WinTurn final : public PortTurn {
public:
    // A run on more ports takes no turn, as on Linux.
    static constexpr std::size_t kMostPorts = 256;

    WinTurn() = default;
    ~WinTurn() override {
        for (win32::Handle& mutex : held_) {
            ReleaseMutex(mutex.get());
        }
    }
    WinTurn(const WinTurn&) = delete;
    WinTurn& operator=(const WinTurn&) = delete;

    // Waits for `port`'s mutex until `deadline` or an interrupt; false where
    // it did not come. One that no run of ours holds is not waited for.
    bool take(unsigned port, Clock::time_point deadline) {
        std::wstring name = L"Global\\freeport-port-" + std::to_wstring(port);
        win32::Handle mutex(CreateMutexW(nullptr, FALSE, name.c_str()));
        if (!mutex) {
            // Another user made it, with rights that keep it from us: the
            // probes look again instead.
            return GetLastError() == ERROR_ACCESS_DENIED;
        }
        if (GetLastError() == ERROR_ALREADY_EXISTS && !madeByOneOfUs(mutex.get())) {
            return true;
        }
        HANDLE handles[2] = {interruption(), mutex.get()};
        for (;;) {
            DWORD waited = WaitForMultipleObjects(2, handles, FALSE, waitFor(deadline));
            if (waited == WAIT_OBJECT_0 + 1 || waited == WAIT_ABANDONED_0 + 1) {
                held_.push_back(std::move(mutex));
                return true;
            }
            // A deadline beyond INFINITE comes in more than one wait.
            if (waited != WAIT_TIMEOUT || Clock::now() >= deadline) {
                return false;
            }
        }
    }

private:
    std::deque<win32::Handle> held_;
};

class WinProcess : public ProcessHandle {
public:
    // `process` may lack PROCESS_TERMINATE or SYNCHRONIZE where the system
    // would not grant them: force then fails with the system's words, and
    // its end is looked for instead of waited for.
    WinProcess(win32::Handle process, unsigned long pid, bool mayTerminate, bool mayWait)
        : process_(std::move(process)), pid_(pid), mayTerminate_(mayTerminate), mayWait_(mayWait) {}

    Sent signal(bool force) override {
        Sent sent;
        if (exited()) {
            sent.gone = true;
            return sent;
        }
        if (!force) {
            return ask();
        }
        if (!mayTerminate_) {
            sent.error = win32::systemMessage(ERROR_ACCESS_DENIED);
            return sent;
        }
        if (TerminateProcess(process_.get(), 1)) {
            sent.ok = true;
            return sent;
        }
        DWORD error = GetLastError();
        // It may have ended on its own meanwhile, which denies the end.
        if (exited()) {
            sent.gone = true;
            return sent;
        }
        sent.error = win32::systemMessage(error);
        return sent;
    }

    bool exited() override {
        if (mayWait_) {
            return WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0;
        }
        DWORD code = 0;
        return GetExitCodeProcess(process_.get(), &code) && code != STILL_ACTIVE;
    }

    // Something to wait on until it ends; nothing where it cannot be waited for.
    HANDLE waitable() const { return mayWait_ ? process_.get() : nullptr; }

private:
    // The close request is what taskkill without /f sends. While we hold the
    // handle, the PID cannot go to another process, so it reaches this one.
    Sent ask() {
        Sent sent;
        ToolRun taskkill("taskkill", {"/pid", std::to_string(pid_)}, ToolRun::Read::Stderr);
        taskkill.setDeadline(Clock::now() + kToolBound);
        auto add = [&sent](const std::string& line) {
            if (!line.empty()) {
                sent.error += sent.error.empty() ? line : "\n" + line;
            }
        };
        std::string line;
        while (taskkill.readLine(line)) {
            add(line);
        }
        if (auto last = taskkill.unterminated(); last && !taskkill.expired()) {
            add(*last);
        }
        taskkill.closeOutput();
        bool expired = taskkill.expired();
        auto status = taskkill.wait(taskkill.left({}));
        sent.ok = !expired && status == 0ul;
        if (sent.ok) {
            sent.error.clear();
        } else if (!status) {
            sent.error = "the termination tool did not end within " +
                         std::to_string(kToolBound.count()) + " s";
        } else if (sent.error.empty()) {
            sent.error = "the termination tool exited with status " + std::to_string(*status);
        }
        return sent;
    }

    win32::Handle process_;
    unsigned long pid_;
    bool mayTerminate_;
    bool mayWait_;
};

// One socket of a port, for a bind that tells what the system thinks of it.
using Socket = win32::Owned<SOCKET, closesocket, INVALID_SOCKET>;

Probe bindProbe(int family, unsigned port, Protocol protocol) {
    bool tcp = protocol == Protocol::Tcp;
    Socket s(socket(family, tcp ? SOCK_STREAM : SOCK_DGRAM, tcp ? IPPROTO_TCP : IPPROTO_UDP));
    if (s.get() == INVALID_SOCKET) {
        // A system without this family has nothing bound in it.
        return WSAGetLastError() == WSAEAFNOSUPPORT ? Probe::Free : Probe::Unknown;
    }
    // Exclusive: a bind that sharing would let through says nothing of the
    // port, and a wildcard bind that is exclusive fails on any holder.
    BOOL on = TRUE;
    if (setsockopt(s.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                   sizeof on) != 0) {
        return Probe::Unknown;
    }
    int rc;
    if (family == AF_INET) {
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        any.sin_port = htons(static_cast<u_short>(port));
        rc = bind(s.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any);
    } else {
        // Only IPv6, as each family is asked on its own.
        setsockopt(s.get(), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on),
                   sizeof on);
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        any.sin6_addr = in6addr_any;
        any.sin6_port = htons(static_cast<u_short>(port));
        rc = bind(s.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any);
    }
    if (rc == 0) {
        return Probe::Free;
    }
    switch (WSAGetLastError()) {
        case WSAEADDRINUSE:
            return Probe::InUse;
        // An excluded port range (Hyper-V, WSL, WinNAT), or a port we may not
        // bind at all.
        case WSAEACCES:
            return Probe::Reserved;
        default:
            return Probe::Unknown;
    }
}

// What both families say: the port is held where either holds it.
Probe bothFamilies(unsigned port, Protocol protocol) {
    Probe v4 = bindProbe(AF_INET, port, protocol);
    Probe v6 = bindProbe(AF_INET6, port, protocol);
    for (Probe answer : {Probe::InUse, Probe::Reserved, Probe::Unknown}) {
        if (v4 == answer || v6 == answer) {
            return answer;
        }
    }
    return Probe::Free;
}

bool isLiveTcp(DWORD state) {
    // TIME_WAIT and the closed ones have no process behind them.
    return state != MIB_TCP_STATE_CLOSED && state != MIB_TCP_STATE_TIME_WAIT &&
           state != MIB_TCP_STATE_DELETE_TCB;
}

// One of the system's socket tables, whole: it may grow between the call
// that sizes it and the one that fills it.
template <class Get>
std::vector<char> socketTable(Get&& get) {
    std::vector<char> table;
    DWORD size = 0;
    for (;;) {
        DWORD rc = get(table.empty() ? nullptr : table.data(), &size);
        if (rc == NO_ERROR) {
            return table;
        }
        if (rc == ERROR_NOT_SUPPORTED) {
            // A family the system has no stack for holds nothing.
            return {};
        }
        if (rc != ERROR_INSUFFICIENT_BUFFER) {
            throw ListingFailed({ListingFailure::What::SocketTables, rc, win32::systemMessage(rc)});
        }
        table.assign(size, 0);
    }
}

// Whether a row of `ports` is live in one table. Where the table names owners
// (Windows), a row that no process owns is an orphan on its way out: FIN_WAIT_2
// and the like. Wine names none, so there a live state has to do.
template <class Table, class Live>
bool anyLive(const Table& table, const PortSet& ports, Live&& live) {
    bool named = false;
    bool ownerless = false;
    bool owned = false;
    for (DWORD i = 0; i < table.dwNumEntries; ++i) {
        const auto& row = table.table[i];
        named = named || row.dwOwningPid != 0;
        if (!ports.test(ntohs(static_cast<u_short>(row.dwLocalPort))) || !live(row)) {
            continue;
        }
        (row.dwOwningPid != 0 ? owned : ownerless) = true;
    }
    return owned || (ownerless && !named);
}

template <class Table, class Live>
bool anyLiveIn(const std::vector<char>& bytes, const PortSet& ports, Live&& live) {
    return !bytes.empty() && anyLive(*reinterpret_cast<const Table*>(bytes.data()), ports, live);
}

class WinSystem : public System {
public:
    explicit WinSystem(bool endWithParent) {
        interruption();
        SetConsoleCtrlHandler(onConsoleControl, TRUE);
        if (endWithParent) {
            parentWatch_ = std::make_unique<ParentWatch>();
        }
        WSADATA data;
        winsock_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~WinSystem() override {
        parentWatch_.reset();
        SetConsoleCtrlHandler(onConsoleControl, FALSE);
        if (winsock_) {
            WSACleanup();
        }
    }

    std::vector<PortSocket> sockets(const PortSet& ports, bool tcp, bool udp, bool) override {
        ToolRun netstat("netstat", {"-ano"});
        netstat.setDeadline(Clock::now() + kToolBound);
        std::vector<PortSocket> found;
        std::string line;
        while (netstat.readLine(line)) {
            auto socket = parseSocketLine(line, ports);
            if (!socket || !socket->owned()) {
                continue;
            }
            bool isTcp = socket->protocol == "TCP";
            if (!(isTcp ? tcp : udp)) {
                continue;
            }
            PortSocket& row = found.emplace_back();
            row.port = socket->port;
            row.protocol = isTcp ? Protocol::Tcp : Protocol::Udp;
            row.local = std::string(socket->local);
            if (auto pid = pidNumber(socket->owner)) {
                row.holders.push_back(*pid);
            } else {
                row.unseen = Unseen::NotAProcessId;
            }
        }
        netstat.closeOutput();
        bool expired = netstat.expired();
        auto status = netstat.wait(netstat.left({}));
        if (expired || !status) {
            throw ListingFailed({ListingFailure::What::ToolTimedOut,
                                 static_cast<unsigned long>(kToolBound.count())});
        }
        if (*status != 0) {
            throw ListingFailed(
                {ListingFailure::What::ToolExited, static_cast<unsigned long>(*status)});
        }
        return found;
    }

    bool held(const PortSet& ports, bool tcp, bool udp) override {
        auto tcpRow = [](const auto& row) { return isLiveTcp(row.dwState); };
        auto anyRow = [](const auto&) { return true; };
        if (tcp) {
            for (ULONG family : {AF_INET, AF_INET6}) {
                auto table = socketTable([family](char* buf, DWORD* size) {
                    return GetExtendedTcpTable(buf, size, FALSE, family, TCP_TABLE_OWNER_PID_ALL,
                                               0);
                });
                if (family == AF_INET ? anyLiveIn<MIB_TCPTABLE_OWNER_PID>(table, ports, tcpRow)
                                      : anyLiveIn<MIB_TCP6TABLE_OWNER_PID>(table, ports, tcpRow)) {
                    return true;
                }
            }
        }
        if (udp) {
            for (ULONG family : {AF_INET, AF_INET6}) {
                auto table = socketTable([family](char* buf, DWORD* size) {
                    return GetExtendedUdpTable(buf, size, FALSE, family, UDP_TABLE_OWNER_PID, 0);
                });
                if (family == AF_INET ? anyLiveIn<MIB_UDPTABLE_OWNER_PID>(table, ports, anyRow)
                                      : anyLiveIn<MIB_UDP6TABLE_OWNER_PID>(table, ports, anyRow)) {
                    return true;
                }
            }
        }
        return false;
    }

    ProcessView inspect(unsigned long pid) override {
        ProcessView view;
        forEachProcess([&](const PROCESSENTRY32W& entry) {
            if (entry.th32ProcessID == pid) {
                view.exists = true;
                view.name = win32::wideToUtf8(entry.szExeFile);
                view.parent = entry.th32ParentProcessID;
            }
        });
        if (!view.exists) {
            return view;
        }
        win32::Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
        if (!process) {
            return view;  // not ours to look into, but there
        }
        DWORD code = 0;
        view.exists = !GetExitCodeProcess(process.get(), &code) || code == STILL_ACTIVE;
        std::wstring path(32768, L'\0');
        DWORD size = static_cast<DWORD>(path.size());
        if (QueryFullProcessImageNameW(process.get(), 0, path.data(), &size)) {
            path.resize(size);
            view.path = win32::wideToUtf8(path);
            view.name = win32::wideToUtf8(path.substr(path.find_last_of(L'\\') + 1));
        }
        view.started = creationTime(process.get());
        return view;
    }

    std::vector<std::string> commandLine(unsigned long pid) override {
        std::vector<std::string> argv;
        std::optional<StartedWith> with = startedWith(pid);
        if (!with || with->commandLine.empty()) {
            return argv;
        }
        int count = 0;
        LPWSTR* args = CommandLineToArgvW(with->commandLine.c_str(), &count);
        if (!args) {
            return argv;
        }
        for (int i = 0; i < count; ++i) {
            argv.push_back(win32::wideToUtf8(args[i]));
        }
        LocalFree(static_cast<HLOCAL>(args));
        return argv;
    }

    ProcessFacts facts(unsigned long pid) override {
        ProcessFacts facts;
        if (std::optional<StartedWith> with = startedWith(pid); with && !with->cwd.empty()) {
            facts.cwd = win32::wideToUtf8(with->cwd);
        }
        win32::Handle process(
            OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
        if (process) {
            // FILETIME counts 100 ns from 1601.
            if (auto created = creationTime(process.get())) {
                facts.startedAt = static_cast<std::int64_t>(*created / 10000000) - 11644473600;
            }
            HANDLE raw = nullptr;
            if (OpenProcessToken(process.get(), TOKEN_QUERY, &raw)) {
                win32::Handle token(raw);
                alignas(
                    TOKEN_USER) unsigned char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
                DWORD size = 0;
                if (GetTokenInformation(token.get(), TokenUser, buffer, sizeof buffer, &size)) {
                    PSID sid = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
                    if (std::string text = sidText(sid); !text.empty()) {
                        facts.sid = std::move(text);
                        facts.account = accountName(sid);
                    }
                }
            }
        }
        return facts;
    }

    std::optional<std::string> accountSid(const std::string& name) override {
        std::wstring wide = win32::utf8ToWide(name);
        // A SID written out names itself.
        PSID given = nullptr;
        if (name.starts_with("S-") && ConvertStringSidToSidW(wide.c_str(), &given)) {
            win32::Owned<HLOCAL, LocalFree, nullptr> freed(given);
            return sidText(given);
        }
        DWORD sidSize = 0;
        DWORD domainSize = 0;
        SID_NAME_USE use{};
        LookupAccountNameW(nullptr, wide.c_str(), nullptr, &sidSize, nullptr, &domainSize, &use);
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || sidSize == 0) {
            return std::string();
        }
        std::vector<unsigned char> sid(sidSize);
        std::wstring domain(domainSize + 1, L'\0');
        if (!LookupAccountNameW(nullptr, wide.c_str(), sid.data(), &sidSize, domain.data(),
                                &domainSize, &use)) {
            return std::string();
        }
        // A group or an alias is no process's user (SYSTEM, LOCAL SERVICE
        // are well-known groups by this name, and users of processes).
        if (use != SidTypeUser && use != SidTypeWellKnownGroup) {
            return std::string();
        }
        return sidText(sid.data());
    }

    // The image path is what Windows has to tell: its names decide.
    containers::Executable executable(unsigned long pid) override {
        ProcessView view = inspect(pid);
        containers::Executable exe;
        exe.windows = true;
        exe.path = view.path.value_or(view.name.value_or(""));
        return exe;
    }

    // A snapshot's entry with its start, 0 where the process is not ours
    // to look into.
    static ProcessLink linkOf(const PROCESSENTRY32W& entry) {
        ProcessLink link;
        link.pid = entry.th32ProcessID;
        link.parent = entry.th32ParentProcessID;
        win32::Handle process(
            OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
        if (process) {
            link.started = creationTime(process.get()).value_or(0);
        }
        return link;
    }

    std::vector<ProcessLink> processes() override {
        std::vector<ProcessLink> links;
        forEachProcess([&links](const PROCESSENTRY32W& entry) { links.push_back(linkOf(entry)); });
        return links;
    }

    // The snapshot names every process's parent; only the children are
    // opened for their start.
    std::vector<ProcessLink> childrenOf(unsigned long pid, std::uint64_t since) override {
        std::vector<ProcessLink> links;
        forEachProcess([&links, pid](const PROCESSENTRY32W& entry) {
            if (entry.th32ParentProcessID != pid || entry.th32ProcessID == pid) {
                return;
            }
            links.push_back(linkOf(entry));
        });
        return childrenIn(std::move(links), pid, since);
    }

    std::vector<unsigned long> pids() override {
        std::vector<unsigned long> ids;
        forEachProcess(
            [&ids](const PROCESSENTRY32W& entry) { ids.push_back(entry.th32ProcessID); });
        return ids;
    }

    std::uint64_t stamp() override { return processClock(); }
    Clock::time_point now() override { return Clock::now(); }

    unsigned long self() override { return GetCurrentProcessId(); }

    SystemFacts systemFacts(unsigned long pid) override { return freeport::systemFacts(pid); }

    ManagedLookup managerOf(unsigned long pid, const PortSocket&,
                            Clock::time_point deadline) override {
        scm::Lookup lookup = scm::servicesOf(pid, deadline, interruption());
        switch (lookup.kind) {
            case Answer::Kind::Found:
                break;
            case Answer::Kind::Absent:
            case Answer::Kind::Denied:
            case Answer::Kind::Refused:
            case Answer::Kind::Failed: {
                ManagedLookup failed{Answer::Kind::Failed, std::nullopt, lookup.detail};
                failed.fact = ManagerFact::ServiceManager;
                return failed;
            }
            case Answer::Kind::TimedOut: {
                ManagedLookup late{Answer::Kind::Failed, std::nullopt};
                late.fact = ManagerFact::NoAnswerInTime;
                return late;
            }
            case Answer::Kind::Interrupted:
                return {Answer::Kind::Interrupted, std::nullopt, {}};
        }
        return serviceLookup(lookup.services, isSystemProcess(systemFacts(pid)));
    }

    std::unique_ptr<ProcessHandle> open(unsigned long pid, std::uint64_t started) override {
        // Less where more is denied: a hold still tells when it ends, and why
        // force fails. Without the query right it cannot be told from a
        // process that got its PID later, so there is no hold then.
        constexpr DWORD kQuery = PROCESS_QUERY_LIMITED_INFORMATION;
        // Ending it comes before waiting on it: one that denies the wait is
        // still ended, and its end looked for by its exit code.
        struct Rights {
            DWORD access;
            bool terminate;
            bool wait;
        };
        win32::Handle process;
        bool mayTerminate = false;
        bool mayWait = false;
        for (Rights rights :
             {Rights{kQuery | SYNCHRONIZE | PROCESS_TERMINATE, true, true},
              Rights{kQuery | PROCESS_TERMINATE, true, false},
              Rights{kQuery | SYNCHRONIZE, false, true}, Rights{kQuery, false, false}}) {
            process.reset(OpenProcess(rights.access, FALSE, pid));
            if (process || GetLastError() != ERROR_ACCESS_DENIED) {
                mayTerminate = rights.terminate;
                mayWait = rights.wait;
                break;
            }
        }
        if (!process) {
            return nullptr;
        }
        // A PID that has gone to another process since `started` names
        // something else now.
        if (creationTime(process.get()) != started) {
            return nullptr;
        }
        return std::make_unique<WinProcess>(std::move(process), pid, mayTerminate, mayWait);
    }

    bool await(const std::vector<ProcessHandle*>& processes, Clock::time_point deadline) override {
        // One at a time: all have ended when the last one waited for has, and
        // a wait never needs more than two handles, however many there are.
        for (ProcessHandle* process : processes) {
            auto* own = dynamic_cast<WinProcess*>(process);
            if (own == nullptr) {
                continue;
            }
            if (HANDLE h = own->waitable()) {
                if (!waitInterruptible(h, deadline)) {
                    return false;
                }
            }
            // One that cannot be waited for is looked at now and then.
            while (!own->exited() && Clock::now() < deadline) {
                if (!waitInterruptible(nullptr,
                                       std::min(deadline, Clock::now() + milliseconds(50)))) {
                    return false;
                }
            }
            if (Clock::now() >= deadline) {
                break;
            }
        }
        return WaitForSingleObject(interruption(), 0) != WAIT_OBJECT_0;
    }

    // A close request runs a tool and waits for it: one thread each, a
    // bounded number at a time.
    std::vector<ProcessHandle::Sent> askAll(const std::vector<ProcessHandle*>& processes) override {
        constexpr std::size_t kAtOnce = 64;
        std::vector<ProcessHandle::Sent> answers(processes.size());
        std::vector<std::exception_ptr> errors(processes.size());
        for (std::size_t first = 0; first < processes.size(); first += kAtOnce) {
            std::vector<std::thread> asking;
            for (std::size_t i = first; i < std::min(processes.size(), first + kAtOnce); ++i) {
                asking.emplace_back([&, i] {
                    try {
                        answers[i] = processes[i]->signal(false);
                    } catch (...) {
                        errors[i] = std::current_exception();
                    }
                });
            }
            for (std::thread& thread : asking) {
                thread.join();
            }
        }
        for (const std::exception_ptr& error : errors) {
            if (error) {
                std::rethrow_exception(error);
            }
        }
        return answers;
    }

    bool sleepUntil(Clock::time_point deadline) override {
        return waitInterruptible(nullptr, deadline);
    }

    bool interrupted() override { return WaitForSingleObject(interruption(), 0) == WAIT_OBJECT_0; }

    std::unique_ptr<PortTurn> takeTurn(const std::vector<unsigned>& ports,
                                       Clock::time_point deadline) override {
        return takeEach<WinTurn>(ports, deadline);
    }

    Probe probe(unsigned port, Protocol protocol) override {
        if (!winsock_) {
            return Probe::Unknown;
        }
        return bothFamilies(port, protocol);
    }

    // Docker Desktop's and WSL's forwarders are refused by name; their
    // engines are not asked here.
    containers::PublisherLookup findContainer(unsigned, Protocol, const std::string&,
                                              containers::Forwarder, Clock::time_point) override {
        return {};
    }
    // A service is only ever asked to stop: the manager has no force, and
    // its process is not ours to end. `seconds` of grace change nothing:
    // it has until the end of the wait.
    ManagerStop stop(const Managed& managed, unsigned, Clock::time_point deadline) override {
        if (managed.kind != Managed::Kind::Service) {
            return {{Answer::Kind::Failed, "no container engine is asked on Windows"}};
        }
        return managerStop(scm::stop(managed.name, deadline, interruption()));
    }

private:
    bool winsock_ = false;
    std::unique_ptr<ParentWatch> parentWatch_;
};

}  // namespace

Probe probePort(unsigned port, Protocol protocol) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        return Probe::Unknown;
    }
    Probe answer = bothFamilies(port, protocol);
    WSACleanup();
    return answer;
}

// A bind past Windows' lingering connections succeeds: none keeps a port.
unsigned lingeringAt(unsigned /*port*/) {
    return 0;
}

std::unique_ptr<System> makeSystem(bool endWithParent) {
    return std::make_unique<WinSystem>(endWithParent);
}

const ArgumentStyle kArgumentStyle = ArgumentStyle::Windows;

}  // namespace freeport
