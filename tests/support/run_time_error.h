// "Expect run-time error X": what a step raised, and assertions on it.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <utility>

#include "services/ground/run_time_error.h"

namespace lf {

/// Failure messages name the error, not its number alone.
inline void PrintTo(RunTimeError error, std::ostream* out) {
    *out << errorMessage(error) << " (" << static_cast<int>(error) << ')';
}

namespace test {

/// The ProgramError `body` raised, or nothing when it returned.
template <class Body>
std::optional<ProgramError> raisedBy(Body&& body) {
    try {
        body();
    } catch (const ProgramError& e) {
        return e;
    }
    return std::nullopt;
}

/// The kind of run-time error `body` raised, or nothing when it returned.
template <class Body>
std::optional<RunTimeError> errorOf(Body&& body) {
    const auto e = raisedBy(std::forward<Body>(body));
    return e ? std::optional(e->error()) : std::nullopt;
}

}  // namespace test
}  // namespace lf

/// Expects `statement` to raise the run-time error `kind`; `<<` adds context.
#define EXPECT_RUN_TIME_ERROR(statement, kind) \
    EXPECT_EQ(::lf::test::errorOf([&] { statement; }), std::optional<::lf::RunTimeError>(kind))
#define ASSERT_RUN_TIME_ERROR(statement, kind) \
    ASSERT_EQ(::lf::test::errorOf([&] { statement; }), std::optional<::lf::RunTimeError>(kind))
