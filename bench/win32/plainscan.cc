// The benchmark's plain Winsock 1.1 scan loop, the yardstick of the Windows
// program's zero-I/O scan under Wine: for every port from TOP down to 1 of
// 127.0.0.1, a socket, a blocking connect and a close.
//   plainscan TOP
#include <winsock.h>

#include <cstdlib>

int main(int argc, char** argv) {
    WSADATA wsa;
    if (argc < 2 || WSAStartup(MAKEWORD(1, 1), &wsa) != 0)
        return 2;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int port = std::atoi(argv[1]); port >= 1; --port) {
        SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
        sin.sin_port = htons(static_cast<u_short>(port));
        connect(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
        closesocket(s);
    }
    WSACleanup();
    return 0;
}
