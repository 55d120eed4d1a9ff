// The benchmark's plain Winsock 1.1 send loop, the yardstick of the Windows
// program under Wine: connects to 127.0.0.1 PORT and sends its standard input
// (a file or a pipe), one 128 KiB read at a time; at the input's end it keeps
// the connection until the peer closes, as the program does.
//   plainsend PORT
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
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    static char buf[131072];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(in, buf, sizeof buf, &got, nullptr) || got == 0)
            break;
        DWORD done = 0;
        while (done < got) {
            int n = send(s, buf + done, static_cast<int>(got - done), 0);
            if (n <= 0)
                return 1;
            done += static_cast<DWORD>(n);
        }
    }
    while (recv(s, buf, sizeof buf, 0) > 0) {
    }
    closesocket(s);
    WSACleanup();
    return 0;
}
