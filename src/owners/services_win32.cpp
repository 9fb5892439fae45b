#include "owners/services_win32.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <system_error>
#include <thread>

#include "owners/owner.h"
#include "owners/services.h"

namespace freeport {

namespace scm {

namespace {

using std::chrono::milliseconds;

using ServiceHandle = win32::Owned<SC_HANDLE, CloseServiceHandle, nullptr>;

// How long the dialogue, which has no --wait, lets the manager take.
constexpr std::chrono::seconds kDialogueBound{10};
// What the manager has to answer a look or take a request, even where the
// wait is over (--wait 0): without it, nothing could be asked at all.
constexpr std::chrono::seconds kLeast{2};

// The pace of the looks at a stopping service: quick at first, as most stop
// within a few hundred milliseconds, then slower.
constexpr milliseconds kFirstPace{10};
constexpr milliseconds kLastPace{100};

// What a worker thread and the thread that waits for it share. The waiter
// may give up on the worker (a deadline, an interrupt) and leave it to
// finish alone: the manager's calls cannot be cut short. The worker sets
// `done` once `result` is written; the waiter reads `result` only then.
template <class Result>
struct Exchange {
    win32::Handle done{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    win32::Handle sent{CreateEventW(nullptr, TRUE, FALSE, nullptr)};  // a request went out
    std::atomic<bool> abandoned{false};
    Result result{};
};

enum class Waited { Done, Sent, Deadline, Interrupted };

// Waits for `done` (or `sent`, where not null) until `deadline`.
Waited waitFor(HANDLE done, HANDLE sent, Clock::time_point deadline, HANDLE interrupt) {
    HANDLE handles[3] = {done, interrupt, sent};
    Waited meaning[3] = {Waited::Done, Waited::Interrupted, Waited::Sent};
    if (!interrupt) {
        handles[1] = sent;
        meaning[1] = Waited::Sent;
    }
    DWORD count = 1 + (interrupt ? 1 : 0) + (sent ? 1 : 0);
    for (;;) {
        auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
        auto ms = static_cast<DWORD>(std::clamp<long long>(left, 0, INFINITE - 1));
        DWORD waited = WaitForMultipleObjects(count, handles, FALSE, ms);
        if (waited >= WAIT_OBJECT_0 && waited < WAIT_OBJECT_0 + count) {
            return meaning[waited - WAIT_OBJECT_0];
        }
        if (waited == WAIT_FAILED) {
            win32::throwLastError();
        }
        // A deadline beyond INFINITE comes in more than one wait.
        if (Clock::now() >= deadline) {
            return Waited::Deadline;
        }
    }
}

// Starts work(exchange) on a thread of its own; nothing where the system
// would not give one. A worker given up on keeps its share of the exchange
// alive until it ends.
template <class Result, class Work>
std::shared_ptr<Exchange<Result>> startWorker(Work work) {
    auto exchange = std::make_shared<Exchange<Result>>();
    if (!exchange->done || !exchange->sent) {
        return nullptr;
    }
    try {
        std::thread([exchange, work = std::move(work)] {
            exchange->result = work(*exchange);
            SetEvent(exchange->done.get());
        }).detach();
    } catch (const std::system_error&) {
        return nullptr;
    }
    return exchange;
}

// A name the manager gave, which may be none (Wine gives no display name
// to a service created without one).
std::string text(const wchar_t* name) {
    return name ? win32::wideToUtf8(name) : std::string();
}

ServiceHandle openManager(DWORD access) {
    return ServiceHandle(OpenSCManagerW(nullptr, nullptr, access));
}

Lookup listServicesOf(unsigned long pid) {
    Lookup lookup;
    ServiceHandle manager = openManager(SC_MANAGER_ENUMERATE_SERVICE);
    if (manager.get() == nullptr) {
        lookup.detail = win32::systemMessage(GetLastError());
        return lookup;
    }
    std::vector<char> buf(64 * 1024);
    DWORD resume = 0;
    for (;;) {
        DWORD needed = 0;
        DWORD count = 0;
        BOOL done = EnumServicesStatusExW(manager.get(), SC_ENUM_PROCESS_INFO, SERVICE_WIN32,
                                          SERVICE_ACTIVE, reinterpret_cast<BYTE*>(buf.data()),
                                          static_cast<DWORD>(buf.size()), &needed, &count, &resume,
                                          nullptr);
        DWORD error = done ? NO_ERROR : GetLastError();
        if (!done && error != ERROR_MORE_DATA) {
            lookup.services.clear();
            lookup.detail = win32::systemMessage(error);
            return lookup;
        }
        const auto* services = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buf.data());
        for (DWORD i = 0; i < count; ++i) {
            // Stopped services keep no process; a start under way may not
            // have one yet.
            if (services[i].ServiceStatusProcess.dwProcessId == pid &&
                services[i].ServiceStatusProcess.dwCurrentState != SERVICE_STOPPED) {
                lookup.services.push_back(
                    {text(services[i].lpServiceName), text(services[i].lpDisplayName)});
            }
        }
        if (done) {
            break;
        }
        if (count == 0) {
            // Not even one entry fits.
            buf.resize(std::max<std::size_t>(buf.size() * 2, needed));
        }
    }
    lookup.kind = Answer::Kind::Found;
    return lookup;
}

// The services that depend on `service` and run, by name.
std::string runningDependents(SC_HANDLE service) {
    std::string names;
    std::vector<char> buf(16 * 1024);
    for (int tries = 0; tries < 4; ++tries) {
        DWORD needed = 0;
        DWORD count = 0;
        if (EnumDependentServicesW(service, SERVICE_ACTIVE,
                                   reinterpret_cast<ENUM_SERVICE_STATUSW*>(buf.data()),
                                   static_cast<DWORD>(buf.size()), &needed, &count)) {
            const auto* services = reinterpret_cast<const ENUM_SERVICE_STATUSW*>(buf.data());
            for (DWORD i = 0; i < count; ++i) {
                names += names.empty() ? "" : ", ";
                names += text(services[i].lpServiceName);
            }
            return names;
        }
        if (GetLastError() != ERROR_MORE_DATA) {
            break;
        }
        buf.resize(std::max<std::size_t>(buf.size() * 2, needed));
    }
    return names;
}

bool query(SC_HANDLE service, SERVICE_STATUS_PROCESS& status) {
    DWORD needed = 0;
    return QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                sizeof status, &needed);
}

ServiceStop failed(DWORD code) {
    return {{code == ERROR_ACCESS_DENIED ? Answer::Kind::Denied : Answer::Kind::Failed,
             win32::systemMessage(code)}};
}

// Sends the stop and waits for STOPPED; gives up when the waiter does or
// `deadline` has come.
ServiceStop stopService(const std::wstring& name, Clock::time_point deadline,
                        Exchange<ServiceStop>& exchange) {
    ServiceHandle manager = openManager(SC_MANAGER_CONNECT);
    if (manager.get() == nullptr) {
        return failed(GetLastError());
    }
    ServiceHandle service(
        OpenServiceW(manager.get(), name.c_str(),
                     SERVICE_STOP | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS));
    if (service.get() == nullptr) {
        return failed(GetLastError());
    }
    SERVICE_STATUS_PROCESS status{};
    auto pace = std::chrono::duration_cast<milliseconds>(kFirstPace);
    // Until the stop is under way: one that is starting takes no request yet.
    for (bool sent = false; !sent;) {
        SERVICE_STATUS plain{};
        if (ControlService(service.get(), SERVICE_CONTROL_STOP, &plain)) {
            break;
        }
        DWORD error = GetLastError();
        switch (error) {
            case ERROR_SERVICE_NOT_ACTIVE:
                return {{Answer::Kind::Found}};
            case ERROR_DEPENDENT_SERVICES_RUNNING:
                return {{Answer::Kind::Refused, win32::systemMessage(error) + " (" +
                                                    runningDependents(service.get()) + ")"},
                        true};
            case ERROR_INVALID_SERVICE_CONTROL:
                return {{Answer::Kind::Refused, win32::systemMessage(error)}};
            case ERROR_SERVICE_CANNOT_ACCEPT_CTRL:
                if (!query(service.get(), status)) {
                    return failed(GetLastError());
                }
                if (status.dwCurrentState == SERVICE_STOPPED) {
                    return {{Answer::Kind::Found}};
                }
                if (status.dwCurrentState == SERVICE_STOP_PENDING) {
                    sent = true;  // someone else's stop is under way
                    break;
                }
                if (status.dwCurrentState != SERVICE_START_PENDING &&
                    status.dwCurrentState != SERVICE_CONTINUE_PENDING &&
                    status.dwCurrentState != SERVICE_PAUSE_PENDING) {
                    return {{Answer::Kind::Refused, win32::systemMessage(error)}};
                }
                if (Clock::now() >= deadline || exchange.abandoned) {
                    return {{Answer::Kind::TimedOut}};
                }
                Sleep(static_cast<DWORD>(pace.count()));
                pace = std::min(pace * 2, kLastPace);
                break;
            default:
                return failed(error);
        }
    }
    SetEvent(exchange.sent.get());
    pace = kFirstPace;
    for (;;) {
        if (!query(service.get(), status)) {
            return failed(GetLastError());
        }
        if (status.dwCurrentState == SERVICE_STOPPED) {
            return {{Answer::Kind::Found}};
        }
        if (Clock::now() >= deadline || exchange.abandoned) {
            return {{Answer::Kind::TimedOut}, false, true};
        }
        Sleep(static_cast<DWORD>(pace.count()));
        pace = std::min(pace * 2, kLastPace);
    }
}

}  // namespace

Lookup servicesOf(unsigned long pid, Clock::time_point deadline, HANDLE interrupt) {
    if (pid == 0) {
        return {{Answer::Kind::Found}};
    }
    auto exchange = startWorker<Lookup>([pid](Exchange<Lookup>&) { return listServicesOf(pid); });
    if (!exchange) {
        return {{Answer::Kind::Failed, win32::systemMessage(GetLastError())}};
    }
    Waited waited = waitFor(exchange->done.get(), nullptr,
                            std::max(deadline, Clock::now() + kLeast), interrupt);
    if (waited == Waited::Done) {
        return exchange->result;
    }
    exchange->abandoned = true;
    return {{waited == Waited::Interrupted ? Answer::Kind::Interrupted : Answer::Kind::TimedOut}};
}

ServiceStop stop(const std::string& name, Clock::time_point deadline, HANDLE interrupt) {
    auto exchange = startWorker<ServiceStop>(
        [name = win32::utf8ToWide(name), deadline](Exchange<ServiceStop>& exchange) {
            return stopService(name, deadline, exchange);
        });
    if (!exchange) {
        return {{Answer::Kind::Failed, win32::systemMessage(GetLastError())}};
    }
    // Until the request is out, at least a moment; then until `deadline`.
    Waited waited = waitFor(exchange->done.get(), exchange->sent.get(),
                            std::max(deadline, Clock::now() + kLeast), interrupt);
    if (waited == Waited::Sent) {
        waited = waitFor(exchange->done.get(), nullptr, deadline, interrupt);
    }
    if (waited == Waited::Done) {
        return exchange->result;
    }
    exchange->abandoned = true;
    if (waited == Waited::Interrupted) {
        return {{Answer::Kind::Interrupted}};
    }
    // The service said it was on its way, or the manager (or the service's
    // handler) never took the request.
    ServiceStop late{{Answer::Kind::TimedOut}};
    late.taken = WaitForSingleObject(exchange->sent.get(), 0) == WAIT_OBJECT_0;
    return late;
}

}  // namespace scm

bool isSharedServiceHost(std::string_view pid) {
    auto number = pidNumber(pid);
    if (!number) {
        return false;
    }
    scm::Lookup lookup = scm::servicesOf(*number, scm::Clock::now() + scm::kDialogueBound, nullptr);
    return lookup.kind == Answer::Kind::Found && lookup.services.size() > 1;
}

}  // namespace freeport
