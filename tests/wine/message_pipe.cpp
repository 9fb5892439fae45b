// Starts a program with its standard input on a message-mode pipe and sends
// it the messages given, in order: `message_pipe PROGRAM MESSAGE...`, where a
// message may be empty and \r \n stand for CR and LF. Exits with the
// program's exit status.
#include <string>

#include "helper.h"

namespace {

std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'r' || text[i + 1] == 'n')) {
            out += text[++i] == 'r' ? '\r' : '\n';
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        return 2;
    }
    const wchar_t* name = L"\\\\.\\pipe\\freeport-message-test";
    HANDLE server = CreateNamedPipeW(name, PIPE_ACCESS_OUTBOUND,
                                     PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1,
                                     65536, 65536, 0, nullptr);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE client = CreateFileW(name, GENERIC_READ | FILE_WRITE_ATTRIBUTES, 0, &inherit,
                                OPEN_EXISTING, 0, nullptr);
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (server == INVALID_HANDLE_VALUE || client == INVALID_HANDLE_VALUE ||
        !SetNamedPipeHandleState(client, &mode, nullptr, nullptr)) {
        return 3;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = client;
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    std::wstring commandLine = L"\"" + std::wstring(argv[1]) + L"\"";
    if (!CreateProcessW(argv[1], commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &info)) {
        return 4;
    }
    CloseHandle(client);
    for (int i = 2; i < argc; ++i) {
        std::string message = unescape(helper::toUtf8(argv[i]));
        DWORD done = 0;
        WriteFile(server, message.data(), static_cast<DWORD>(message.size()), &done, nullptr);
        Sleep(200);  // one message at a time reaches the reader
    }
    CloseHandle(server);
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    return static_cast<int>(code);
}
