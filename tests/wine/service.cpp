// A Windows service for the tests: installed with
//   sc create NAME binPath= "C:\...\service.exe PORT [MODE]"
// and started with sc start NAME, it listens on 127.0.0.1:PORT (TCP) and
// writes its process ID to NAME.pid beside its exe once it runs.
//
// MODE says how it takes a stop:
//   (none)    stops at once: the socket closes, then STOPPED
//   refuses   accepts no stop at all
//   hangs     the control handler never returns
//   lingers   says STOP_PENDING and never gets further
#include <winsock2.h>

#include <string>

#include "helper.h"

namespace {

std::wstring gMode;
u_short gPort = 0;
SERVICE_STATUS_HANDLE gStatusHandle = nullptr;
SERVICE_STATUS gStatus{};
SOCKET gSocket = INVALID_SOCKET;
HANDLE gStopped = nullptr;

void report(DWORD state, DWORD waitHint = 0) {
    gStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    gStatus.dwCurrentState = state;
    gStatus.dwControlsAccepted =
        state == SERVICE_RUNNING && gMode != L"refuses" ? SERVICE_ACCEPT_STOP : 0;
    gStatus.dwWin32ExitCode = NO_ERROR;
    gStatus.dwWaitHint = waitHint;
    if (state == SERVICE_STOP_PENDING) {
        ++gStatus.dwCheckPoint;
    }
    SetServiceStatus(gStatusHandle, &gStatus);
}

DWORD WINAPI onControl(DWORD control, DWORD, void*, void*) {
    if (control != SERVICE_CONTROL_STOP) {
        return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
    }
    if (gMode == L"hangs") {
        Sleep(INFINITE);
    }
    report(SERVICE_STOP_PENDING, 3000);
    if (gMode != L"lingers") {
        SetEvent(gStopped);
    }
    return NO_ERROR;
}

bool listenOnPort() {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        return false;
    }
    gSocket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = htons(gPort);
    return gSocket != INVALID_SOCKET &&
           bind(gSocket, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
           listen(gSocket, 1) == 0;
}

void WINAPI serviceMain(DWORD argc, wchar_t** argv) {
    std::wstring name = argc > 0 ? argv[0] : L"service";
    gStatusHandle = RegisterServiceCtrlHandlerExW(name.c_str(), onControl, nullptr);
    if (gStatusHandle == nullptr) {
        return;
    }
    gStopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    report(SERVICE_START_PENDING, 3000);
    if (!listenOnPort()) {
        gStatus.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
        gStatus.dwServiceSpecificExitCode = 1;
        report(SERVICE_STOPPED);
        return;
    }
    report(SERVICE_RUNNING);
    // The port is held before the test is told the process ID.
    HANDLE file = CreateFileW((helper::ownDir() + name + L".pid").c_str(), GENERIC_WRITE, 0,
                              nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        helper::writeAll(file, std::to_string(GetCurrentProcessId()) + "\n");
        CloseHandle(file);
    }
    WaitForSingleObject(gStopped, INFINITE);
    closesocket(gSocket);
    report(SERVICE_STOPPED);
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argc < 2) {
        return 2;
    }
    gPort = static_cast<u_short>(_wtoi(argv[1]));
    gMode = argc > 2 ? argv[2] : L"";
    LocalFree(argv);
    // The name is the one the manager gives; one service in this process.
    wchar_t any[] = L"";
    SERVICE_TABLE_ENTRYW table[] = {{any, serviceMain}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
