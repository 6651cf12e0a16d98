# Builds the two shipped companion packages at build time and writes the header that carries the
# publisher key and the digests of the files.
#
# A release build signs with the key named from outside: the environment variable
# ORVEL_SHIPPED_COMPANIONS_KEY_FILE names a file holding the 64 hexadecimal digits of the signing
# seed. Without it a throw-away key is made once per build tree (never committed, mode 0600) and
# its public half goes into the trust store of that build.
#
# Arguments (-D): TOOL ART SOURCE WORK OUT HEADER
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
if(failed)
  message(FATAL_ERROR "the signing key in ${key_file} is not usable")
endif()

file(MAKE_DIRECTORY "${OUT}")
foreach(name Dorune Borvanis)
  string(TOLOWER "${name}" style)
  set(source "${WORK}/${name}")
  file(REMOVE_RECURSE "${source}")
  file(COPY "${SOURCE}/${name}/" DESTINATION "${source}")
  execute_process(COMMAND "${ART}" "${style}" "${source}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "drawing the images of ${name} failed")
  endif()
  set(package "${OUT}/${name}-0.8.0.orvel-companion")
  file(REMOVE "${package}")
  execute_process(COMMAND "${TOOL}" build --source "${source}" --output "${package}"
                          --app-version 0.6.0
                  RESULT_VARIABLE failed OUTPUT_QUIET ERROR_VARIABLE error)
  if(failed)
    message(FATAL_ERROR "building ${name} failed: ${error}")
  endif()
  file(SHA256 "${package}" digest_${style})
endforeach()
unset(ENV{ORVEL_COMPANION_SIGNING_KEY_HEX})

set(words "")
foreach(offset 0 16 32 48)
  string(SUBSTRING "${public_key}" ${offset} 16 word)
  list(APPEND words "0x${word}ULL")
endforeach()
list(JOIN words ", " words)
file(WRITE "${HEADER}.tmp"
"#pragma once
// Generated at build time with the shipped packages; not edited by hand.
#include <array>
#include <cstdint>
#include <string_view>

namespace companion_install::generated {
inline constexpr std::array<std::uint64_t, 4> publisher_key_words = {${words}};
inline constexpr std::string_view dorune_sha256 = \"${digest_dorune}\";
inline constexpr std::string_view borvanis_sha256 = \"${digest_borvanis}\";
}  // namespace companion_install::generated
")
file(COPY_FILE "${HEADER}.tmp" "${HEADER}" ONLY_IF_DIFFERENT)
file(REMOVE "${HEADER}.tmp")
