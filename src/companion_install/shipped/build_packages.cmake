# Builds the two shipped companion packages at build time and writes the header that carries the
# digests of the files. They are signed with the key trust_key.cmake settled on (run first): the
# file ORVEL_SHIPPED_COMPANIONS_KEY_FILE names, else this build tree's throw-away key.
#
# Arguments (-D): TOOL ART SOURCE WORK OUT HEADER
cmake_minimum_required(VERSION 3.25)

set(key_file "$ENV{ORVEL_SHIPPED_COMPANIONS_KEY_FILE}")
if(key_file STREQUAL "")
  set(key_file "${WORK}/throwaway-signing-key.hex")
endif()
file(READ "${key_file}" seed)
string(STRIP "${seed}" seed)
# Children inherit it; it never appears on a command line.
set(ENV{ORVEL_COMPANION_SIGNING_KEY_HEX} "${seed}")
unset(seed)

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

file(WRITE "${HEADER}.tmp"
"#pragma once
// Generated at build time with the shipped packages; not edited by hand.
#include <string_view>

namespace companion_install::generated {
inline constexpr std::string_view dorune_sha256 = \"${digest_dorune}\";
inline constexpr std::string_view borvanis_sha256 = \"${digest_borvanis}\";
}  // namespace companion_install::generated
")
file(COPY_FILE "${HEADER}.tmp" "${HEADER}" ONLY_IF_DIFFERENT)
file(REMOVE "${HEADER}.tmp")
