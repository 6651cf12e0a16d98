#pragma once
// ORVEL_TRY(expr): the value of a std::expected, or its error returned at once from the enclosing
// function as std::unexpected. Keeps call sites flat where every step can fail. A statement
// expression (GCC and Clang); the value is moved out, so give it a call, not a variable you keep.
#include <expected>
#include <utility>

#define ORVEL_TRY(...)                                                                        \
    __extension__({                                                                           \
        auto&& orvel_try_result_ = (__VA_ARGS__);                                             \
        if (!orvel_try_result_) return std::unexpected(std::move(orvel_try_result_).error()); \
        std::move(orvel_try_result_).value();                                                 \
    })
