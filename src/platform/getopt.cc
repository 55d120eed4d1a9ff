// The option parser. Operands met while options are still to come are
// skipped and kept together in one block; each time a new element is about to
// be read, the options read since that block are moved in front of it, so
// that when the options run out the operands stand last, in their order. A
// long option is one whole element (or two, with its value apart) and moves
// as one.
#include "platform/getopt.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace plat {

int optind = 1;
int opterr = 1;
int optopt = '?';
char* optarg = nullptr;

namespace {

bool started = false;     // the state below belongs to the current scan
bool posixly = false;     // POSIXLY_CORRECT: stop at the first operand
bool finished = false;    // -1 was returned; stays so until a restart
char* nextchar = nullptr; // the rest of the option group being read
int firstskipped = 1;     // the skipped operands are argv[firstskipped, lastskipped)
int lastskipped = 1;

/// True when the element is an operand: it does not begin with a dash, or is
/// a lone dash.
bool isoperand(const char* arg) {
    return arg[0] != '-' || arg[1] == '\0';
}

void restart() {
    optind = 1;
    started = true;
    posixly = std::getenv("POSIXLY_CORRECT") != nullptr;
    finished = false;
    nextchar = nullptr;
    firstskipped = 1;
    lastskipped = 1;
}

/// Moves the elements read since the skipped block, argv[lastskipped,
/// optind), in front of it.
void moveoptionsforward(char** argv) {
    std::rotate(argv + firstskipped, argv + lastskipped, argv + optind);
    firstskipped += optind - lastskipped;
    lastskipped = optind;
}

/// Ends the options: optind indexes the first operand from now on.
int endofoptions(int at) {
    optind = at;
    finished = true;
    nextchar = nullptr;
    return -1;
}

/// Finds the next option element and points nextchar into it; returns false
/// when the options are exhausted (optind then set to the first operand).
bool nextelement(int argc, char** argv) {
    if (!posixly) {
        moveoptionsforward(argv);
        while (optind < argc && isoperand(argv[optind]))
            ++optind;
        lastskipped = optind;
    } else {
        firstskipped = lastskipped = optind;
    }
    if (optind < argc && std::strcmp(argv[optind], "--") == 0) {
        // Drop "--" in front of the skipped operands; all after it are operands.
        ++optind;
        moveoptionsforward(argv);
        endofoptions(firstskipped);
        return false;
    }
    if (optind >= argc || isoperand(argv[optind])) {
        endofoptions(firstskipped);
        return false;
    }
    nextchar = argv[optind] + 1;
    return true;
}

/// Steps past the current element once its last letter has been read.
void endgroupifdone() {
    if (*nextchar == '\0') {
        nextchar = nullptr;
        ++optind;
    }
}

/// Reads the long option of the element nextchar points into ("-name...",
/// past its first dash), steps past it and returns what getoptlong returns.
int readlong(int argc, char** argv, const LongOption* longopts, int count) {
    const char* element = argv[optind];
    const char* name = element + 2;
    const char* equals = std::strchr(name, '=');
    std::size_t length =
        equals != nullptr ? static_cast<std::size_t>(equals - name) : std::strlen(name);
    nextchar = nullptr;
    ++optind;
    optopt = 0;
    int found = -1;
    for (int i = 0; i < count && found < 0; ++i)
        if (std::strlen(longopts[i].name) == length &&
            std::strncmp(longopts[i].name, name, length) == 0)
            found = i;
    const char* problem = nullptr;
    if (found < 0)
        problem = "%s: unrecognized option '%s'\n";
    else if (!longopts[found].argument && equals != nullptr)
        problem = "%s: option '%.*s' doesn't allow an argument\n";
    else if (longopts[found].argument && equals != nullptr)
        optarg = const_cast<char*>(equals + 1);
    else if (longopts[found].argument && optind < argc)
        optarg = argv[optind++];
    else if (longopts[found].argument)
        problem = "%s: option '%.*s' requires an argument\n";
    if (problem == nullptr)
        return longoption + found;
    if (opterr != 0 && found < 0)
        std::fprintf(stderr, problem, argv[0], element);
    else if (opterr != 0)
        std::fprintf(stderr, problem, argv[0], static_cast<int>(length + 2), element);
    return '?';
}

/// Reads the next letter of the group nextchar points into.
int readletter(int argc, char** argv, const char* optstring) {
    int letter = static_cast<unsigned char>(*nextchar++);
    const char* spec = letter == ':' ? nullptr : std::strchr(optstring, letter);
    if (spec == nullptr) {
        optopt = letter;
        if (opterr != 0)
            std::fprintf(stderr,
                         posixly ? "%s: illegal option -- %c\n" : "%s: invalid option -- %c\n",
                         argv[0], letter);
        endgroupifdone();
        return '?';
    }
    if (spec[1] != ':') {
        endgroupifdone();
        return letter;
    }
    // The argument is the rest of this element, or else the whole next one,
    // whatever it begins with.
    if (*nextchar != '\0') {
        optarg = nextchar;
        ++optind;
    } else if (optind + 1 < argc) {
        optarg = argv[optind + 1];
        optind += 2;
    } else {
        nextchar = nullptr;
        ++optind;
        optopt = letter;
        if (opterr != 0)
            std::fprintf(stderr, "%s: option requires an argument -- %c\n", argv[0], letter);
        return '?';
    }
    nextchar = nullptr;
    return letter;
}

} // namespace

int getoptlong(int argc, char** argv, const char* optstring, const LongOption* longopts,
               int count) {
    if (optind == 0 || !started)
        restart();
    optarg = nullptr;
    if (finished)
        return -1;
    if ((nextchar == nullptr || *nextchar == '\0') && !nextelement(argc, argv))
        return -1;
    // Without long options, "--name" is read as letters, the first a '-'.
    if (longopts != nullptr && nextchar == argv[optind] + 1 && *nextchar == '-')
        return readlong(argc, argv, longopts, count);
    return readletter(argc, argv, optstring);
}

int getopt(int argc, char** argv, const char* optstring) {
    return getoptlong(argc, argv, optstring, nullptr, 0);
}

} // namespace plat
