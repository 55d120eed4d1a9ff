// The option parser. Operands met while options are still to come are
// skipped and kept together in one block; each time a new element is about to
// be read, the options read since that block are moved in front of it, so
// that when the options run out the operands stand last, in their order.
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

} // namespace

int getopt(int argc, char** argv, const char* optstring) {
    if (optind == 0 || !started)
        restart();
    optarg = nullptr;
    if (finished)
        return -1;
    if ((nextchar == nullptr || *nextchar == '\0') && !nextelement(argc, argv))
        return -1;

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

} // namespace plat
