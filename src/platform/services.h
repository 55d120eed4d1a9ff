// The services database as one table, read once and kept for the run: every
// entry in the database's order (its name, aliases, port and protocol), with
// the lookups by name and by port that getservbyname and getservbyport make
// of it, and the reader of a services file's text, which does no I/O of its
// own. Each backend asks its system's own lookup for the first ports of a
// run and fills a table from the database only once a run asks for more.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/socket.h"

namespace plat {

/// How the system's own lookup matches a name and a protocol.
struct ServRules {
    bool aliases = true;    // a name also finds an entry by one of its aliases
    bool foldname = false;  // names match whatever their ASCII case
    bool foldproto = false; // protocols match whatever their ASCII case
};

/// An entry while the table is built: offsets into its text.
struct ServSlot {
    std::uint32_t name = 0, proto = 0;
    std::uint32_t firstalias = 0, naliases = 0; // into ServTable::aliasat
    std::uint16_t port = 0;                     // host order
};

struct ServTable {
    ServRules rules;
    std::string text;                   // every name and protocol, each ending in a NUL
    std::vector<ServSlot> slots;        // the entries as added
    std::vector<std::uint32_t> aliasat; // offsets of the aliases, each entry's in a row
    // Made by finishservices, from the above:
    std::vector<ServEnt> entries;      // in the database's order
    std::vector<char*> aliaslists;     // every entry's aliases, each list ending in null
    std::vector<std::uint32_t> byport; // entry indexes by port, the database's order within one
};

/// The ports a run has looked up while its lookups go to the system. A run
/// that names one or two ports (a connection, a listener, a local port) is
/// answered by the system's own lookup: the table holds the whole database,
/// which only a run of many lookups (a scan) repays in speed.
struct ServAsked {
    std::array<std::uint16_t, 2> ports{}; // host order
    std::size_t count = 0;
    bool many = false; // a third port was asked for: the table answers from then on
};

/// Notes a lookup of port (host order); true once the run has asked for
/// more ports than the two the system answers directly.
bool askedmany(ServAsked& a, std::uint16_t port);

/// Adds an entry at the end of the table (port in host order).
void addservice(ServTable& t, std::string_view name, std::uint16_t port, std::string_view proto);
/// Adds an alias to the entry added last.
void addalias(ServTable& t, std::string_view alias);
/// Makes the entries and the index of a table that is complete; the table
/// is not added to afterwards.
void finishservices(ServTable& t);

/// Reads the text of a services file into the table, and finishes it. A
/// line is a name, a port and protocol joined by '/' (the port 0 to 65535,
/// in decimal digits), then any aliases, the fields parted by blanks; '#'
/// begins a comment to the end of the line. Lines of any other shape are
/// passed over. Reads only the size bytes of the text, which need not end
/// in a NUL.
void readservices(ServTable& t, std::string_view text);

/// The first entry whose name (or alias, as the rules say) is name and
/// whose protocol is proto (any protocol when proto is null); null when none.
ServEnt* findservbyname(ServTable& t, const char* name, const char* proto);
/// The first entry of port (network byte order, its low 16 bits) with
/// protocol proto (any when null); null when none.
ServEnt* findservbyport(ServTable& t, int port, const char* proto);

} // namespace plat
