# Shared build helpers: one static library per module, GoogleTest executables, warnings and sanitizers.

set(ORVEL_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual -Wnull-dereference
    -Wimplicit-fallthrough)
# Designated initializers that leave fields at their defaults are intended.
list(APPEND ORVEL_WARNINGS -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND ORVEL_WARNINGS -Wno-missing-designated-field-initializers)
endif()

if(ORVEL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# With fuzzing on, every library carries coverage instrumentation so libFuzzer sees into the modules.
if(ORVEL_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

function(orvel_add_subdirectories)
  foreach(pattern IN LISTS ARGN)
    file(GLOB found RELATIVE "${CMAKE_SOURCE_DIR}" CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${pattern}")
    list(SORT found)
    foreach(list_file IN LISTS found)
      get_filename_component(dir "${list_file}" DIRECTORY)
      add_subdirectory("${dir}")
    endforeach()
  endforeach()
endfunction()

# orvel_module(<name> SOURCES ... [DEPS ...] [PKG ...] [PUBLIC_DEPS ...])
# Creates target orvel_<name> (alias orvel::<name>) whose public headers live in include/.
function(orvel_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PUBLIC_DEPS;PKG" ${ARGN})
  add_library(orvel_${name} STATIC ${M_SOURCES})
  add_library(orvel::${name} ALIAS orvel_${name})
  target_include_directories(orvel_${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
                                           PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
  target_compile_options(orvel_${name} PRIVATE ${ORVEL_WARNINGS})
  target_link_libraries(orvel_${name} PUBLIC ${M_PUBLIC_DEPS} PRIVATE ${M_DEPS})
  foreach(pkg IN LISTS M_PKG)
    string(MAKE_C_IDENTIFIER "${pkg}" pkg_id)
    if(NOT TARGET PkgConfig::${pkg_id})
      pkg_check_modules(${pkg_id} REQUIRED IMPORTED_TARGET GLOBAL ${pkg})
    endif()
    target_link_libraries(orvel_${name} PUBLIC PkgConfig::${pkg_id})
  endforeach()
endfunction()

# orvel_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT seconds])
# One GoogleTest executable; each test case becomes its own CTest test so `ctest -j` spreads them.
function(orvel_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(test_${name} ${T_SOURCES})
  target_compile_options(test_${name} PRIVATE ${ORVEL_WARNINGS} -Wno-conversion -Wno-old-style-cast)
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  include(GoogleTest)
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST)
  # Labels and the time limit are set by a file CTest reads after the discovered cases exist:
  # a list passed through gtest_discover_tests' PROPERTIES loses its semicolons.
  set(labels ${name} ${T_LABELS})
  set(props "${CMAKE_CURRENT_BINARY_DIR}/test_${name}_properties.cmake")
  file(WRITE "${props}"
    "if(DEFINED test_${name}_TESTS)\n"
    "  set_tests_properties(\${test_${name}_TESTS} PROPERTIES LABELS \"${labels}\" TIMEOUT ${T_TIMEOUT})\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${props}")
endfunction()

# orvel_real_app_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT seconds])
# A test that runs the real application in process under the virtual display: it links the
# application and WebKit, knows the stand-in service's folder (STANDIN_DIR), finds the stand-in
# beside its executable where the program looks for its local service, and has the shipped
# companions beside it.
function(orvel_real_app_test name)
  cmake_parse_arguments(R "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT R_TIMEOUT)
    set(R_TIMEOUT 90)
  endif()
  orvel_pkg(webkit webkit2gtk-4.1)
  orvel_test(${name} SOURCES ${R_SOURCES} DEPS orvel::app ${webkit} ${R_DEPS} LABELS gui ${R_LABELS}
             TIMEOUT ${R_TIMEOUT})
  target_compile_definitions(test_${name} PRIVATE
    STANDIN_DIR="${CMAKE_SOURCE_DIR}/tools/standin-service")
  add_custom_command(TARGET test_${name} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -E make_directory "$<TARGET_FILE_DIR:test_${name}>/orvel-sidecar"
    COMMAND "${CMAKE_COMMAND}" -E create_symlink "${CMAKE_SOURCE_DIR}/tools/standin-service/orvel-sidecar"
            "$<TARGET_FILE_DIR:test_${name}>/orvel-sidecar/orvel-sidecar"
    VERBATIM)
  orvel_link_shipped_companions(test_${name})
endfunction()

# Pick up pkg-config modules once under a stable target name.
function(orvel_pkg target_var pkg)
  string(MAKE_C_IDENTIFIER "${pkg}" pkg_id)
  if(NOT TARGET PkgConfig::${pkg_id})
    pkg_check_modules(${pkg_id} REQUIRED IMPORTED_TARGET GLOBAL ${pkg})
  endif()
  set(${target_var} PkgConfig::${pkg_id} PARENT_SCOPE)
endfunction()

# orvel_fuzz(<name> SOURCES ... [DEPS ...] [CORPUS dir] [SECONDS n])
# A libFuzzer target, built only with ORVEL_FUZZ=ON (clang), run briefly as a CTest test.
function(orvel_fuzz name)
  if(NOT ORVEL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "CORPUS;SECONDS" "SOURCES;DEPS" ${ARGN})
  if(NOT F_SECONDS)
    set(F_SECONDS 30)
  endif()
  add_executable(fuzz_${name} ${F_SOURCES})
  target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz_${name} PRIVATE ${F_DEPS})
  set(work "${CMAKE_CURRENT_BINARY_DIR}/fuzz_${name}_corpus")
  set(seeds "")
  if(F_CORPUS)
    set(seeds "${F_CORPUS}")
  endif()
  add_test(NAME fuzz_${name}
    COMMAND ${CMAKE_COMMAND} -E env bash -c
      "mkdir -p '${work}' && exec '$<TARGET_FILE:fuzz_${name}>' -max_total_time=${F_SECONDS} -print_final_stats=1 '${work}' ${seeds}")
  set_tests_properties(fuzz_${name} PROPERTIES LABELS "fuzz" TIMEOUT 600)
endfunction()
