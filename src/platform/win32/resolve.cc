// Host lookups, which are the library's own, the address lookups of the
// system's newer library (ws2_32: getaddrinfo, getnameinfo, freeaddrinfo),
// found at run time so that the program needs nothing that Windows Sockets
// 1.1 lacks, and service lookups: the library's own for the first two ports
// of a run, then over one table of the services file, read once a run asks
// for more and kept for the run. The library has no call that lists its
// services, and each of its lookups reads and searches the whole file again
// (under Wine, with several round trips to Wine's server): a scan that names
// every port would spend most of its time there, where a connection to one
// port would only pay for a table it never uses.
//
// The file is the one the library reads: "services" in the folder that the
// registry's DataBasePath names (Tcpip's parameters), the system folder's
// drivers\etc when that is not set. Where the file cannot be read, every
// lookup asks the library, as before.
//
// How the library matches a name (by its aliases too or not, whatever its
// case or not) and a protocol differs between its versions (Wine's matches
// a name only, in any case): it is asked once for each rule, with a name or
// protocol of the file for which the rule alone decides, and the table
// follows its answers. A port is the low 16 bits of the number given;
// Wine's own lookup finds a port whose value in network
// order is 0x8000 or more (443 among them) only when given that value
// sign-extended, so the library is asked so.
#include <winsock.h>

#include <windows.h>

#include <string>

#include "platform/services.h"
#include "platform/socket.h"
#include "platform/win32/internal.h"

namespace plat {

namespace {

constexpr DWORD maxfile = 16u << 20; // a larger file is left to the library

ServTable servtable;
bool servread = false;
bool servtabled = false; // the file was read: the table answers
ServAsked servasked;

/// The folder that the registry's DataBasePath names, its environment
/// variables expanded, into dir; dir stays empty when it names none.
void databasefolder(char (&dir)[2 * MAX_PATH]) {
    HKEY key;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                        "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters", 0,
                        KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return;
    char value[2 * MAX_PATH];
    DWORD type = 0, len = sizeof value - 1;
    if (::RegQueryValueExA(key, "DataBasePath", nullptr, &type, reinterpret_cast<BYTE*>(value),
                           &len) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
        value[len] = '\0';
        if (type == REG_SZ) {
            std::string(value).copy(dir, sizeof dir - 1);
        } else {
            const DWORD n = ::ExpandEnvironmentStringsA(value, dir, sizeof dir);
            if (n == 0 || n > sizeof dir)
                dir[0] = '\0';
        }
    }
    ::RegCloseKey(key);
}

/// The path of the services file, empty when not even the system folder is
/// known.
std::string servicespath() {
    char dir[2 * MAX_PATH] = "";
    databasefolder(dir);
    if (dir[0] != '\0')
        return std::string(dir) + "\\services";
    const UINT n = ::GetSystemDirectoryA(dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return "";
    return std::string(dir) + "\\drivers\\etc\\services";
}

/// The whole file at path into *out; false when it cannot be read.
bool readfile(const std::string& path, std::string* out) {
    HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD high = 0;
    const DWORD size = ::GetFileSize(h, &high);
    bool ok = size != INVALID_FILE_SIZE && high == 0 && size <= maxfile;
    if (ok) {
        out->resize(size);
        DWORD total = 0, got = 0;
        while (total < size &&
               (ok = ::ReadFile(h, &(*out)[total], size - total, &got, nullptr) != 0) && got > 0)
            total += got;
        out->resize(total);
    }
    ::CloseHandle(h);
    return ok;
}

std::string swapcase(const char* s) {
    std::string t(s);
    for (char& c : t)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return t;
}

/// True when an entry of the table has the name text under rules r.
bool listed(ServRules r, const std::string& text) {
    const ServRules kept = servtable.rules;
    servtable.rules = r;
    const bool found = findservbyname(servtable, text.c_str(), nullptr) != nullptr;
    servtable.rules = kept;
    return found;
}

/// Whether the library found an entry for a probe; one it refused to look
/// for (it was not started) leaves the rule at what it was.
bool finds(const ::servent* e, bool rule) {
    return e != nullptr || (::WSAGetLastError() == WSANOTINITIALISED && rule);
}

/// Asks the library for its rules, each with the first name or protocol of
/// the table for which that rule alone decides the answer; a rule that no
/// entry can tell keeps its default.
void proberules() {
    ServRules& rules = servtable.rules;
    bool asked = false;
    for (const ServEnt& e : servtable.entries)
        for (char** a = e.s_aliases; *a != nullptr && !asked; ++a) {
            // An alias that is no entry's name, in any case.
            if (listed(ServRules{false, true, false}, *a))
                continue;
            rules.aliases = finds(::getservbyname(*a, e.s_proto), rules.aliases);
            asked = true;
        }
    for (const ServEnt& e : servtable.entries) {
        // The name in the other case, which no entry has as it stands.
        const std::string other = swapcase(e.s_name);
        if (other == e.s_name || listed(ServRules{true, false, false}, other))
            continue;
        rules.foldname = finds(::getservbyname(other.c_str(), e.s_proto), rules.foldname);
        break;
    }
    for (const ServEnt& e : servtable.entries) {
        const std::string other = swapcase(e.s_proto);
        bool known = other == e.s_proto;
        for (const ServEnt& f : servtable.entries)
            known = known || other == f.s_proto;
        if (known)
            continue;
        rules.foldproto = finds(::getservbyport(e.s_port, other.c_str()), rules.foldproto);
        break;
    }
}

/// True when the table answers: the services file was read, at the first
/// call.
bool servicetable() {
    if (!servread) {
        servread = true;
        std::string text;
        const std::string path = servicespath();
        if (!path.empty() && readfile(path, &text)) {
            readservices(servtable, text);
            proberules();
            servtabled = true;
        }
    }
    return servtabled;
}

/// An answer of the library; a failure is kept as the layer's last error.
ServEnt* libraryanswer(::servent* e) {
    if (e == nullptr)
        WSASetLastError(::WSAGetLastError());
    return reinterpret_cast<ServEnt*>(e);
}

/// The table's answer; none fails as the library's does.
ServEnt* tableanswer(ServEnt* e) {
    if (e == nullptr)
        WSASetLastError(wsanodata);
    return e;
}

} // namespace

HostEnt* gethostbyname(const char* name) {
    ::hostent* h = ::gethostbyname(name);
    if (h == nullptr)
        keepfailure();
    return reinterpret_cast<HostEnt*>(h);
}

HostEnt* gethostbyaddr(const char* addr, int len, int type) {
    ::hostent* h = ::gethostbyaddr(addr, len, type);
    if (h == nullptr)
        keepfailure();
    return reinterpret_cast<HostEnt*>(h);
}

ServEnt* getservbyname(const char* name, const char* proto) {
    if (name != nullptr && servasked.many && servicetable())
        return tableanswer(findservbyname(servtable, name, proto));
    ServEnt* e = libraryanswer(::getservbyname(name, proto));
    if (e != nullptr)
        askedmany(servasked, (ntohs)(static_cast<std::uint16_t>(e->s_port)));
    return e;
}

ServEnt* getservbyport(int port, const char* proto) {
    if (askedmany(servasked, (ntohs)(static_cast<std::uint16_t>(port))) && servicetable())
        return tableanswer(findservbyport(servtable, port, proto));
    // As the library's 16-bit entries hold it: Wine finds a port whose value
    // in network order is 0x8000 or more (443 among them) only so.
    return libraryanswer(::getservbyport(static_cast<short>(port), proto));
}

// The layout of the newer library's addrinfo on this 32-bit system.
static_assert(sizeof(void*) != 4 || sizeof(AddrInfo) == 32);

namespace {

using GetAddrInfoCall = int(WINAPI*)(const char*, const char*, const AddrInfo*, AddrInfo**);
using FreeAddrInfoCall = void(WINAPI*)(AddrInfo*);
using GetNameInfoCall = int(WINAPI*)(const SocketAddress*, int, char*, DWORD, char*, DWORD, int);

GetAddrInfoCall getaddrinfocall = nullptr;
FreeAddrInfoCall freeaddrinfocall = nullptr;
GetNameInfoCall getnameinfocall = nullptr;
bool looked = false;

/// A function of ws2_32 by name, or null.
FARPROC ws2call(HMODULE ws2, const char* name) {
    return ws2 != nullptr ? ::GetProcAddress(ws2, name) : nullptr;
}

/// Finds the three calls in the system's ws2_32 on the first call, and says
/// whether it has all of them. The library stays loaded for the run.
bool findlookups() {
    if (!looked) {
        looked = true;
        HMODULE ws2 = ::LoadLibraryA("ws2_32.dll");
        getaddrinfocall =
            reinterpret_cast<GetAddrInfoCall>(reinterpret_cast<void*>(ws2call(ws2, "getaddrinfo")));
        freeaddrinfocall = reinterpret_cast<FreeAddrInfoCall>(
            reinterpret_cast<void*>(ws2call(ws2, "freeaddrinfo")));
        getnameinfocall =
            reinterpret_cast<GetNameInfoCall>(reinterpret_cast<void*>(ws2call(ws2, "getnameinfo")));
        if (getaddrinfocall == nullptr || freeaddrinfocall == nullptr ||
            getnameinfocall == nullptr) {
            getaddrinfocall = nullptr;
            freeaddrinfocall = nullptr;
            getnameinfocall = nullptr;
        }
    }
    return getaddrinfocall != nullptr;
}

} // namespace

bool addrlookups() {
    return findlookups();
}

int getaddrinfo(const char* node, const char* service, const AddrInfo* hints, AddrInfo** res) {
    if (res != nullptr)
        *res = nullptr;
    if (!findlookups())
        return failcode(WSAEOPNOTSUPP), WSAEOPNOTSUPP;
    const int rc = getaddrinfocall(node, service, hints, res);
    if (rc != 0) {
        failcode(rc); // its code is the library's error, and the system's number
        if (res != nullptr)
            *res = nullptr;
    }
    return rc;
}

void freeaddrinfo(AddrInfo* list) {
    if (list != nullptr && findlookups())
        freeaddrinfocall(list);
}

int getnameinfo(const SocketAddress* sa, int salen, char* host, std::uint32_t hostlen, char* serv,
                std::uint32_t servlen, int flags) {
    if (!findlookups())
        return failcode(WSAEOPNOTSUPP), WSAEOPNOTSUPP;
    const int rc = getnameinfocall(sa, salen, host, hostlen, serv, servlen, flags);
    if (rc != 0)
        failcode(rc);
    return rc;
}

} // namespace plat
