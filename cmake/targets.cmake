# Helpers that declare the project's targets the same way everywhere.

set(TARNVALE_WARNINGS -Wall -Wextra -Wshadow -Wformat-security -Wundef -Wvla)
# Two of GCC 12's flow warnings misfire inside libstdc++'s own code once it is inlined at -O2
# and above, so the release build would fail on ordinary code: -Wrestrict on string assignment
# and concatenation (`s = "B"`, `"a" + std::string(...)`: GCC bugs 105329 and 105651, mended in
# GCC 13), and -Wmaybe-uninitialized on strings inside braced lists of aggregates (the
# sanitizer builds below keep that one as a warning that is no error). Off for that compiler
# only; -Wuninitialized, for what is certainly read uninitialised, stays.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND TARNVALE_WARNINGS -Wno-restrict)
  if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
    list(APPEND TARNVALE_WARNINGS -Wno-maybe-uninitialized)
  endif()
endif()
if(TARNVALE_WERROR)
  list(APPEND TARNVALE_WARNINGS -Werror)
  # GCC's maybe-uninitialized analysis misfires on sanitizer-instrumented code (its manual
  # advises against -Werror with sanitizers; GCC 12 flags Beast's and <regex>'s internals at
  # -O1 there): in those builds it stays a warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
    list(APPEND TARNVALE_WARNINGS -Wno-error=maybe-uninitialized)
  endif()
endif()

# C++23 without GNU extensions, and the project's warnings, for one target of ours.
function(tarnvale_compile_settings target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_compile_features(${target} PRIVATE cxx_std_23)
  else()
    target_compile_features(${target} PUBLIC cxx_std_23)
  endif()
  set_target_properties(${target} PROPERTIES CXX_EXTENSIONS OFF)
  target_compile_options(${target} PRIVATE ${TARNVALE_WARNINGS})
endfunction()

# Makes `link` a symbolic link to `target` (replacing the link only, never what it points to).
function(tarnvale_link target link)
  if(IS_SYMLINK ${link})
    file(READ_SYMLINK ${link} old)
    if(old STREQUAL target)
      return()
    endif()
    file(REMOVE ${link})
  endif()
  get_filename_component(parent ${link} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${target} ${link} SYMBOLIC)
endfunction()

# tarnvale_module(NAME DIR <folder under src> [HEADERS <files>] SOURCES <files>
#                 [PUBLIC <targets>] [PRIVATE <targets>])
#
# One static library per source folder. Sources keep including "folder/file.hpp" from the src
# root, but a target does not get src/ on its include path: it gets
# <build>/include/NAME/, which holds a link to its own folder only, and sees another folder's
# headers only by linking that folder's target. HEADERS names the headers when the folder is
# shared with the folders below it (the platform root): those are linked one by one instead.
# PUBLIC lists what the module's headers include, PRIVATE what only its .cpp files use.
function(tarnvale_module name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DIR" "HEADERS;SOURCES;PUBLIC;PRIVATE")
  if(NOT arg_DIR OR NOT arg_SOURCES OR arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tarnvale_module(${name}): needs DIR and SOURCES (${arg_UNPARSED_ARGUMENTS})")
  endif()
  set(src ${CMAKE_SOURCE_DIR}/src/${arg_DIR})
  set(inc ${CMAKE_BINARY_DIR}/include/${name})
  list(TRANSFORM arg_SOURCES PREPEND ${src}/)
  set(headers ${arg_HEADERS})
  list(TRANSFORM headers PREPEND ${src}/)
  add_library(${name} STATIC ${arg_SOURCES} ${headers})
  tarnvale_compile_settings(${name})

  if(arg_HEADERS)
    foreach(h ${arg_HEADERS})
      tarnvale_link(${src}/${h} ${inc}/${arg_DIR}/${h})
    endforeach()
  else()
    tarnvale_link(${src} ${inc}/${arg_DIR})
  endif()
  target_include_directories(${name} PUBLIC ${inc})
  target_link_libraries(${name} PUBLIC ${arg_PUBLIC} PRIVATE ${arg_PRIVATE})
endfunction()

# tarnvale_unit_tests(NAME SOURCES <files under tests/unit> LINK <targets>)
#
# One GoogleTest executable per module, linked to that module and the shared test doubles
# (tarnvale_testing) only, so a module's tests build even while another module is half-written.
function(tarnvale_unit_tests name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LINK")
  list(TRANSFORM arg_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/tests/unit/)
  add_executable(${name} ${arg_SOURCES})
  tarnvale_compile_settings(${name})
  target_link_libraries(${name} PRIVATE ${arg_LINK} tarnvale_testing GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
endfunction()
