// The benchmark's plain Winsock 1.1 receive loop, the yardstick of the
// Windows program under Wine: connects to 127.0.0.1 PORT and writes what
// arrives to standard output, one 8 KiB recv at a time, until the peer
// closes.
//   plainrecv PORT
#include <winsock.h>

#include <windows.h>

#include <cstdlib>

int main(int argc, char** argv) {
    WSADATA wsa;
    if (argc < 2 || WSAStartup(MAKEWORD(1, 1), &wsa) != 0)
        return 2;
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<u_short>(std::atoi(argv[1])));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0)
        return 1;
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    static char buf[8192];
    for (;;) {
        int n = recv(s, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        DWORD done = 0;
        while (done < static_cast<DWORD>(n)) {
            DWORD wrote = 0;
            if (!WriteFile(out, buf + done, static_cast<DWORD>(n) - done, &wrote, nullptr))
                return 1;
            done += wrote;
        }
    }
    closesocket(s);
    WSACleanup();
    return 0;
}
