// Listens on 127.0.0.1:PORT, starts the sleeper beside it with the socket
// inherited, says "OWN_PID CHILD_PID" and exits: the socket lives on in the
// child, while a listing on Windows still names its creator. With "stay"
// after the port, it sleeps instead of exiting.
#include <winsock2.h>

#include <string>

#include "helper.h"

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    WSADATA data;
    if (argc < 2 || WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        return 2;
    }
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = htons(static_cast<u_short>(_wtoi(argv[1])));
    if (s == INVALID_SOCKET || bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        listen(s, 1) != 0 ||
        !SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT,
                              HANDLE_FLAG_INHERIT)) {
        return 1;
    }
    std::wstring command = L"\"" + helper::ownDir() + L"sleeper.exe\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &child)) {
        return 1;
    }
    helper::writeAll(GetStdHandle(STD_OUTPUT_HANDLE), std::to_string(GetCurrentProcessId()) + " " +
                                                          std::to_string(child.dwProcessId) + "\n");
    if (argc > 2 && std::wstring(argv[2]) == L"stay") {
        Sleep(INFINITE);
    }
    return 0;
}
