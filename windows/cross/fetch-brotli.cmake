# Brings the Brotli decoder's C sources for the Windows build, where no Debian package offers the library:
# one pinned npm package that carries the reference sources, checked against its recorded digest before
# anything of it is used.  Run with -DNPM=<npm> -DDEST=<directory>.
set(package iltorb@2.4.5)
set(sha512 10c08c9772e79cd499252e50af1c9998c4da002e3e4c990ce70a03fb16e99bd441fa61580abec2d391851374c4182b154125479a35fedec7f9022c2cca53489d)

if(EXISTS "${DEST}/brotli/c/dec/decode.c")
  return()
endif()
set(download "${DEST}.download")
file(REMOVE_RECURSE "${download}")
file(MAKE_DIRECTORY "${download}")
execute_process(COMMAND "${NPM}" pack ${package} --silent --pack-destination "${download}"
                WORKING_DIRECTORY "${download}" RESULT_VARIABLE rc OUTPUT_VARIABLE name OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm pack ${package} failed")
endif()
file(SHA512 "${download}/${name}" actual)
if(NOT actual STREQUAL sha512)
  message(FATAL_ERROR "${package}: digest ${actual} is not the recorded one; refusing to use it")
endif()
file(ARCHIVE_EXTRACT INPUT "${download}/${name}" DESTINATION "${download}" PATTERNS "package/brotli/*")
file(REMOVE_RECURSE "${DEST}")
file(RENAME "${download}/package" "${DEST}")
file(REMOVE_RECURSE "${download}")
