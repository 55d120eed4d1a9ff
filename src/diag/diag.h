// Messages, the fatal exit, the allocator and the socket error names.
#pragma once

#include <cstdint>

/// Prints a message line on standard error when verbose is on, ending it with
/// the socket library's pending error (name and numbers) when there is one.
void notify(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// The reason of the last failure: the socket library's code and the
/// system's number beside it.
struct Reason {
    int code;
    std::uint32_t system;
};

/// The last failure's reason, kept so that a notice (whose ending shows the
/// pending error) or another call may come between and putback restore it.
Reason lastreason();

/// Puts a reason kept by lastreason back as the last failure's.
void putback(const Reason& r);

/// Prints the message whatever the verbosity, closes netsock, pauses one
/// second and exits with status 1.
[[noreturn]] void fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// Zero-filled memory of the size rounded up to the next multiple of 4 above
/// it (so at least one zero byte follows); never returns null.
void* Hmalloc(std::int32_t size);

/// The short name of a socket library error code.
const char* errname(std::int32_t code);
