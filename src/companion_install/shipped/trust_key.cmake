# Writes the header that carries the publisher key of the shipped packages, from the signing key
# alone: what only verifies packages builds against it without waiting for them to be drawn.
#
# A release build signs with the key named from outside: the environment variable
# ORVEL_SHIPPED_COMPANIONS_KEY_FILE names a file holding the 64 hexadecimal digits of the signing
# seed. Without it a throw-away key is made once per build tree (never committed, mode 0600) and
# its public half goes into the trust store of that build.
#
# Arguments (-D): ART WORK HEADER
cmake_minimum_required(VERSION 3.25)

set(key_file "$ENV{ORVEL_SHIPPED_COMPANIONS_KEY_FILE}")
if(key_file STREQUAL "")
  set(key_file "${WORK}/throwaway-signing-key.hex")
  if(NOT EXISTS "${key_file}")
    file(MAKE_DIRECTORY "${WORK}")
    file(READ /dev/urandom seed LIMIT 32 HEX)
    string(LENGTH "${seed}" seed_length)
    if(NOT seed_length EQUAL 64)
      message(FATAL_ERROR "no randomness for the throw-away signing key")
    endif()
    file(WRITE "${key_file}.tmp" "${seed}\n")
    file(CHMOD "${key_file}.tmp" PERMISSIONS OWNER_READ OWNER_WRITE)
    file(RENAME "${key_file}.tmp" "${key_file}")
  endif()
endif()
file(READ "${key_file}" seed)
string(STRIP "${seed}" seed)
# Children inherit it; it never appears on a command line.
set(ENV{ORVEL_COMPANION_SIGNING_KEY_HEX} "${seed}")
unset(seed)

execute_process(COMMAND "${ART}" --public-key OUTPUT_VARIABLE public_key
                RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE)
unset(ENV{ORVEL_COMPANION_SIGNING_KEY_HEX})
if(failed)
  message(FATAL_ERROR "the signing key in ${key_file} is not usable")
endif()

set(words "")
foreach(offset 0 16 32 48)
  string(SUBSTRING "${public_key}" ${offset} 16 word)
  list(APPEND words "0x${word}ULL")
endforeach()
list(JOIN words ", " words)
file(WRITE "${HEADER}.tmp"
"#pragma once
// Generated at build time from the signing key of the shipped packages; not edited by hand.
#include <array>
#include <cstdint>

namespace companion_install::generated {
inline constexpr std::array<std::uint64_t, 4> publisher_key_words = {${words}};
}  // namespace companion_install::generated
")
file(COPY_FILE "${HEADER}.tmp" "${HEADER}" ONLY_IF_DIFFERENT)
file(REMOVE "${HEADER}.tmp")
