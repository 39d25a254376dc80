# Turns the shell's fixed description (one JSON file) into C++ constants.
# Usage: cmake -DINPUT=description.json -DOUTPUT=app_description.hpp -P describe.cmake
cmake_minimum_required(VERSION 3.25)

file(READ "${INPUT}" json)

# Reads one member; a missing member or one of the wrong type stops the build with its JSON path.
function(member out type)
  string(JSON value ERROR_VARIABLE err GET "${json}" ${ARGN})
  if(err)
    message(FATAL_ERROR "${INPUT}: ${ARGN}: ${err}")
  endif()
  string(JSON kind TYPE "${json}" ${ARGN})
  if(NOT kind STREQUAL type)
    message(FATAL_ERROR "${INPUT}: ${ARGN}: expected ${type}, found ${kind}")
  endif()
  if(type STREQUAL "STRING")
    if(value MATCHES "[\"\\\\]")
      message(FATAL_ERROR "${INPUT}: ${ARGN}: quotes and backslashes are not allowed")
    endif()
    set(value "\"${value}\"")
  elseif(type STREQUAL "NUMBER")
    if(NOT value MATCHES "^[1-9][0-9]*$")
      message(FATAL_ERROR "${INPUT}: ${ARGN}: expected a positive whole number, found ${value}")
    endif()
  elseif(type STREQUAL "BOOLEAN")
    if(value)
      set(value true)
    else()
      set(value false)
    endif()
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# A JSON array of strings as the body of a C++ array initialiser.
function(string_list out)
  member(ignored ARRAY ${ARGN})
  string(JSON count LENGTH "${json}" ${ARGN})
  if(count EQUAL 0)
    message(FATAL_ERROR "${INPUT}: ${ARGN}: must not be empty")
  endif()
  math(EXPR last "${count} - 1")
  set(items "")
  foreach(i RANGE ${last})
    member(item STRING ${ARGN} ${i})
    list(APPEND items "${item}")
  endforeach()
  list(JOIN items ", " joined)
  set(${out} "${joined}" PARENT_SCOPE)
endfunction()

foreach(key displayName identifier version company description packageName)
  member(identity_${key} STRING identity ${key})
endforeach()
foreach(key scheme host)
  member(origin_${key} STRING origin ${key})
endforeach()
foreach(key label page title)
  member(window_${key} STRING window ${key})
endforeach()
foreach(key width height minWidth minHeight)
  member(window_${key} NUMBER window ${key})
endforeach()
member(window_centred BOOLEAN window centred)
member(permissions_window STRING permissions window)
string_list(permissions_operations permissions operations)
string_list(permissions_schemes permissions openUrlSchemes)

# The version resource wants "0.1.5" as four numbers.
string(REPLACE "\"" "" version_text "${identity_version}")
string(REPLACE "." ";" version_parts "${version_text}")
list(LENGTH version_parts version_count)
if(NOT version_text MATCHES "^[0-9]+(\\.[0-9]+)*$" OR version_count GREATER 4)
  message(FATAL_ERROR "${INPUT}: identity version: expected up to four numbers, found ${version_text}")
endif()
while(version_count LESS 4)
  list(APPEND version_parts 0)
  math(EXPR version_count "${version_count} + 1")
endwhile()
list(JOIN version_parts "," version_numbers)

set(text "// Generated from description.json by cmake/describe.cmake; edit that file instead.
#pragma once

// For the Windows resource script, which reads only macros.
#define QUILLET_DISPLAY_NAME ${identity_displayName}
#define QUILLET_COMPANY ${identity_company}
#define QUILLET_DESCRIPTION ${identity_description}
#define QUILLET_PACKAGE_NAME ${identity_packageName}
#define QUILLET_VERSION_TEXT ${identity_version}
#define QUILLET_VERSION_NUMBERS ${version_numbers}

#ifndef RC_INVOKED
#include \"core/app_description.hpp\"

namespace quillet {

inline constexpr std::string_view kGrantedOperations[] = {${permissions_operations}};
inline constexpr std::string_view kOpenUrlSchemes[] = {${permissions_schemes}};

inline constexpr AppDescription kAppDescription{
    .identity = {
        .displayName = ${identity_displayName},
        .identifier = ${identity_identifier},
        .version = ${identity_version},
        .company = ${identity_company},
        .description = ${identity_description},
        .packageName = ${identity_packageName},
    },
    .origin = {.scheme = ${origin_scheme}, .host = ${origin_host}},
    .window = {
        .label = ${window_label},
        .page = ${window_page},
        .title = ${window_title},
        .width = ${window_width},
        .height = ${window_height},
        .minWidth = ${window_minWidth},
        .minHeight = ${window_minHeight},
        .centred = ${window_centred},
    },
    .permissions = {
        .window = ${permissions_window},
        .operations = kGrantedOperations,
        .openUrlSchemes = kOpenUrlSchemes,
    },
};

}  // namespace quillet
#endif  // RC_INVOKED
")

# Rewrite only on change, so a touched but unchanged description rebuilds nothing.
file(WRITE "${OUTPUT}.tmp" "${text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
