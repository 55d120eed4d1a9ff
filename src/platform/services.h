// The services database as one table, read once and kept for the run: every
// entry in the database's order (its name, aliases, port and protocol), with
// the lookups by name and by port that getservbyname and getservbyport make
// of it, and the reader of a services file's text, which does no I/O of its
// own. Each backend fills a table from its system's database at the first
// lookup that needs one.
#pragma once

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
