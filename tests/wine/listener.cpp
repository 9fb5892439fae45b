// A Wine process that holds a real socket: listens on 127.0.0.1:PORT (TCP),
// or is bound there with "udp"; says its Windows process ID, then sleeps.
// With "guarded" after the protocol, its process object grants everyone only
// what it takes to watch it (query, wait), as another user's process does:
// opening it to end it is denied. With "nosync", it grants query and
// terminate but not the right to wait on it. With "tcp-bound ADDRESS", a TCP
// socket bound on ADDRESS:PORT that does not listen.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <sddl.h>

#include <string>

#include "helper.h"

namespace {

bool guard(const wchar_t* dacl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(dacl, SDDL_REVISION_1, &sd,
                                                              nullptr)) {
        return false;
    }
    bool set = SetKernelObjectSecurity(GetCurrentProcess(), DACL_SECURITY_INFORMATION, sd);
    LocalFree(sd);
    return set;
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argc < 2) {
        return 2;
    }
    auto port = static_cast<u_short>(_wtoi(argv[1]));
    bool udp = argc > 2 && std::wstring(argv[2]) == L"udp";
    bool boundOnly = argc > 3 && std::wstring(argv[2]) == L"tcp-bound";
    std::wstring extra = argc > 3 ? argv[3] : L"";
    // 0x101000: SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION; 0x1001:
    // PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE.
    if ((extra == L"guarded" && !guard(L"D:P(A;;0x101000;;;WD)")) ||
        (extra == L"nosync" && !guard(L"D:P(A;;0x1001;;;WD)"))) {
        return 1;
    }
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        return 1;
    }
    SOCKET s = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, udp ? IPPROTO_UDP : IPPROTO_TCP);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (boundOnly) {
        inet_pton(AF_INET, helper::toUtf8(extra.c_str()).c_str(), &local.sin_addr);
    }
    local.sin_port = htons(port);
    if (s == INVALID_SOCKET || bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        (!udp && !boundOnly && listen(s, 1) != 0)) {
        return 1;
    }
    helper::writeAll(GetStdHandle(STD_OUTPUT_HANDLE), std::to_string(GetCurrentProcessId()) + "\n");
    Sleep(INFINITE);
    return 0;
}
