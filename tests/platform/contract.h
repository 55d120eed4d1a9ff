// The platform layer's contract suite: one list of checks of what the program
// above the layer relies on, written once and run against both backends.
// Natively the contracts are GoogleTest tests (ctest runs them against the
// POSIX backend); in the Windows build they are enrolled with the small
// runner of contract_runner.cc, which runs each in a process of its own
// (scripts/test-wine.sh runs it under Wine).
//
// A contract is a function body:
//   CONTRACT(Group, Name) { ... }
//   CONTRACT_STDIN(Group, Name, input) { ... }
// The second runs in a process of its own whose standard input is input:
// pipein(data), a pipe holding data and then its end, or nullin(), the null
// device. Inside, CHECK(cond) and CHECK_EQ, CHECK_NE, CHECK_LT, CHECK_LE,
// CHECK_GT, CHECK_GE (a, b) report a failure and go on; REQUIRE(cond) ends the
// contract on failure; SKIP_CONTRACT(reason) ends it as skipped.
#pragma once

#include <string>

#include "fixtures.h"
#include "platform/socket.h"

namespace contract {

/// Standard input of a contract that runs in a process of its own.
struct Input {
    bool pipe = false; // false: the null device
    std::string data;  // what the pipe holds before its end
};

inline Input pipein(std::string data) {
    return Input{true, std::move(data)};
}

inline Input nullin() {
    return Input{};
}

/// The system error number that goes with a failed socket call: the socket
/// library's code itself on Windows, the errno value on POSIX.
inline int syserror(int code, int posixerr) {
#ifdef _WIN32
    (void)posixerr;
    return code;
#else
    (void)code;
    return posixerr;
#endif
}

/// The path of a new empty file in the temporary directory; the caller
/// removes it.
std::string temppath();

/// A path whose file cannot be created: its folders do not exist.
inline const char* unmakeablepath() {
#ifdef _WIN32
    return "Z:\\no\\such\\dir\\x";
#else
    return "/no/such/dir/x";
#endif
}

} // namespace contract

#ifndef _WIN32

// Natively: GoogleTest.
#include <gtest/gtest.h>

namespace contract {
/// Runs body in a child process whose standard input is input; the test
/// fails when a check failed there and is skipped when the body skipped.
void inchild(const Input& input, void (*body)());
} // namespace contract

#define CONTRACT(group, name) TEST(group, name)
#define CONTRACT_STDIN(group, name, input)                                                         \
    static void group##_##name##_body();                                                           \
    TEST(group, name) {                                                                            \
        contract::inchild(input, group##_##name##_body);                                           \
    }                                                                                              \
    static void group##_##name##_body()

#define CHECK(c) EXPECT_TRUE(c)
#define CHECK_EQ(a, b) EXPECT_EQ(a, b)
#define CHECK_NE(a, b) EXPECT_NE(a, b)
#define CHECK_LT(a, b) EXPECT_LT(a, b)
#define CHECK_LE(a, b) EXPECT_LE(a, b)
#define CHECK_GT(a, b) EXPECT_GT(a, b)
#define CHECK_GE(a, b) EXPECT_GE(a, b)
#define REQUIRE(c) ASSERT_TRUE(c)
#define SKIP_CONTRACT(reason) GTEST_SKIP() << (reason)

#else

// The Windows program: the runner of contract_runner.cc.
#include <cstdio>
#include <type_traits>

namespace contract {

using Body = void (*)();
using InputFn = Input (*)();

/// Adds a contract to the runner's list; input is null for one that needs
/// no standard input of its own. Returns true.
bool enrol(const char* group, const char* name, Body body, InputFn input);
/// Reports a failed check of the running contract.
void fail(const char* file, int line, const std::string& what);
/// Marks the running contract skipped, with the reason.
void skip(const char* reason);

template <typename T> std::string show(const T& v) {
    if constexpr (std::is_same_v<T, bool>)
        return v ? "true" : "false";
    else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>)
        return std::to_string(static_cast<long long>(v));
    else if constexpr (std::is_convertible_v<const T&, std::string>) {
        const std::string s = v;
        std::string text(1, '"');
        text.append(s, 0, 60);
        text.push_back('"');
        if (s.size() > 60)
            text.append("... (" + std::to_string(s.size()) + " bytes)");
        return text;
    } else if constexpr (std::is_pointer_v<T>) {
        char text[32];
        std::snprintf(text, sizeof text, "%p", static_cast<const void*>(v));
        return text;
    } else
        return "?";
}

inline bool truth(bool ok, const char* file, int line, const char* text) {
    if (!ok)
        fail(file, line, text);
    return ok;
}

template <typename A, typename B>
bool compare(bool ok, const char* file, int line, const char* text, const A& a, const B& b) {
    if (!ok)
        fail(file, line, std::string(text) + ", got " + show(a) + " and " + show(b));
    return ok;
}

} // namespace contract

#define CONTRACT_ENTRY(group, name, input)                                                         \
    static void group##_##name##_body();                                                           \
    static const bool group##_##name##_enrolled =                                                  \
        contract::enrol(#group, #name, group##_##name##_body, input);                              \
    static void group##_##name##_body()
#define CONTRACT(group, name) CONTRACT_ENTRY(group, name, nullptr)
#define CONTRACT_STDIN(group, name, input)                                                         \
    static contract::Input group##_##name##_input() {                                              \
        return input;                                                                              \
    }                                                                                              \
    CONTRACT_ENTRY(group, name, group##_##name##_input)

// Each operand is evaluated once.
#define CONTRACT_COMPARE(a, op, b)                                                                 \
    [&](const auto& x, const auto& y) {                                                            \
        return contract::compare(x op y, __FILE__, __LINE__, #a " " #op " " #b, x, y);             \
    }(a, b)
#define CHECK(c) contract::truth(static_cast<bool>(c), __FILE__, __LINE__, #c)
#define CHECK_EQ(a, b) CONTRACT_COMPARE(a, ==, b)
#define CHECK_NE(a, b) CONTRACT_COMPARE(a, !=, b)
#define CHECK_LT(a, b) CONTRACT_COMPARE(a, <, b)
#define CHECK_LE(a, b) CONTRACT_COMPARE(a, <=, b)
#define CHECK_GT(a, b) CONTRACT_COMPARE(a, >, b)
#define CHECK_GE(a, b) CONTRACT_COMPARE(a, >=, b)
#define REQUIRE(c)                                                                                 \
    do {                                                                                           \
        if (!CHECK(c))                                                                             \
            return;                                                                                \
    } while (0)
#define SKIP_CONTRACT(reason) return contract::skip(reason)

#endif

// A contract whose body needs a fixture of fixtures.h (a started library, a
// connected TCP or UDP loopback pair) names it after its own name:
//   CONTRACT_WITH(Group, Name, Fixture, var) { ... }
//   CONTRACT_STDIN_WITH(Group, Name, input, Fixture, var) { ... }
// The fixture var is made before the body and ended after it; when it could
// not be made, the contract fails without running the body.
#define CONTRACT_FIXTURE(group, name, fixture, var)                                                \
    {                                                                                              \
        fixture var;                                                                               \
        REQUIRE(var.ready());                                                                      \
        group##_##name##_with(var);                                                                \
    }                                                                                              \
    static void group##_##name##_with([[maybe_unused]] fixture& var)
#define CONTRACT_WITH(group, name, fixture, var)                                                   \
    static void group##_##name##_with(fixture& var);                                               \
    CONTRACT(group, name)                                                                          \
    CONTRACT_FIXTURE(group, name, fixture, var)
#define CONTRACT_STDIN_WITH(group, name, input, fixture, var)                                      \
    static void group##_##name##_with(fixture& var);                                               \
    CONTRACT_STDIN(group, name, input)                                                             \
    CONTRACT_FIXTURE(group, name, fixture, var)
