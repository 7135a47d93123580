// This PC's addresses on Windows: `ipconfig /all` without a console window, and the classic
// host lookup (thread-safe there: Winsock keeps its result per thread).
#include "scan/device_scan.h"

#include <boost/asio/ip/host_name.hpp>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <thread>

namespace kc::scan {

std::set<std::string> _ips_from_ipconfig() {
    wchar_t system_dir[MAX_PATH];
    const UINT n = GetSystemDirectoryW(system_dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return {};
    // By its full path, so no folder on the search path can stand in for it.
    std::wstring command = L"\"" + std::wstring(system_dir) + L"\\ipconfig.exe\" /all";

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return {};
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    HANDLE null_err = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_WRITE, &inherit,
                                  OPEN_EXISTING, 0, nullptr);

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nullptr;
    si.hStdOutput = write_end;
    si.hStdError = null_err != INVALID_HANDLE_VALUE ? null_err : nullptr;
    PROCESS_INFORMATION pi{};
    const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
    CloseHandle(write_end);
    if (null_err != INVALID_HANDLE_VALUE) CloseHandle(null_err);
    if (!started) {
        CloseHandle(read_end);
        return {};
    }

    // The output is read on a thread of its own so the time limit holds even if the tool
    // writes nothing and never ends.
    std::string output;
    std::thread reader([&] {
        char buf[4096];
        DWORD got = 0;
        while (ReadFile(read_end, buf, sizeof buf, &got, nullptr) && got > 0)
            output.append(buf, got);
    });
    const DWORD waited =
        WaitForSingleObject(pi.hProcess, static_cast<DWORD>(IPCONFIG_TIMEOUT.count()));
    DWORD code = 1;
    if (waited == WAIT_OBJECT_0) {
        GetExitCodeProcess(pi.hProcess, &code);
    } else {
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, 1000);
    }
    reader.join();  // the pipe ends with the process
    CloseHandle(read_end);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    if (waited != WAIT_OBJECT_0 || code != 0) return {};
    return ips_from_ipconfig_output(output);
}

std::vector<std::string> _host_by_name() {
    std::vector<std::string> out;
    const std::string name = boost::asio::ip::host_name();
    const hostent* found = gethostbyname(name.c_str());
    if (found == nullptr || found->h_addrtype != AF_INET) return out;
    for (char** a = found->h_addr_list; a && *a; ++a) {
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, *a, text, sizeof text)) out.emplace_back(text);
    }
    return out;
}

}  // namespace kc::scan
