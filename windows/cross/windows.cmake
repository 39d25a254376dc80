# The Windows program, in the mingw-w64 build that cross/CMakeLists.txt starts: Corvelle.exe and a
# Windows test program of the core and the Win32 back end. The packed tables come from the main build
# (QUILLET_HOST_GENERATED), the Brotli decoder from its reference sources (QUILLET_BROTLI_SOURCE).
set(host_generated ${QUILLET_HOST_GENERATED})

add_library(quillet_brotli_dec STATIC
  ${QUILLET_BROTLI_SOURCE}/common/dictionary.c
  ${QUILLET_BROTLI_SOURCE}/common/transform.c
  ${QUILLET_BROTLI_SOURCE}/dec/bit_reader.c
  ${QUILLET_BROTLI_SOURCE}/dec/decode.c
  ${QUILLET_BROTLI_SOURCE}/dec/huffman.c
  ${QUILLET_BROTLI_SOURCE}/dec/state.c)
target_include_directories(quillet_brotli_dec PUBLIC ${QUILLET_BROTLI_SOURCE}/include)

# nlohmann/json is header-only: its directory alone, never the build machine's other headers.
find_path(QUILLET_JSON_INCLUDE nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH REQUIRED)
set(json_include ${CMAKE_CURRENT_BINARY_DIR}/json-include)
file(MAKE_DIRECTORY ${json_include})
file(CREATE_LINK ${QUILLET_JSON_INCLUDE}/nlohmann ${json_include}/nlohmann SYMBOLIC)

set(windows_flags -Wall -Wextra)
set(windows_definitions UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00 WINVER=0x0A00)

add_library(quillet_windows_core STATIC ${quillet_windows_core_sources})
target_include_directories(quillet_windows_core PUBLIC src ${generated})
target_include_directories(quillet_windows_core SYSTEM PUBLIC ${json_include})
target_compile_options(quillet_windows_core PRIVATE ${windows_flags})
target_compile_definitions(quillet_windows_core PUBLIC ${windows_definitions})
target_link_libraries(quillet_windows_core PUBLIC quillet_brotli_dec)
add_dependencies(quillet_windows_core quillet_windows_description)

# The Win32 back end; the web view is WebView2 when its SDK was restored, else a stand-in that reports it.
set(shell_sources src/lib.cpp src/platform/win32/win32_backend.cpp src/platform/win32/text.cpp
    src/platform/win32/later.cpp
    ${host_generated}/icon_files.cpp)
if(QUILLET_WEBVIEW2_SDK)
  list(APPEND shell_sources src/platform/webview2/webview2_view.cpp src/platform/webview2/environment_options.cpp)
  # The SDK includes "EventToken.h"; mingw-w64 names that header eventtoken.h.
  set(webview2_shim ${CMAKE_CURRENT_BINARY_DIR}/webview2-shim)
  file(WRITE ${webview2_shim}/EventToken.h "#include <eventtoken.h>\n")
  # The runtime version this SDK was made for: the oldest runtime the environment accepts.
  file(STRINGS ${QUILLET_WEBVIEW2_SDK}/include/WebView2EnvironmentOptions.h target_version
       REGEX "#define CORE_WEBVIEW_TARGET_PRODUCT_VERSION L\"[0-9.]+\"")
  string(REGEX MATCH "[0-9.]+" webview2_target_version "${target_version}")
  # The loader ships beside Corvelle.exe, which loads it at run time.
  configure_file(${QUILLET_WEBVIEW2_SDK}/x64/WebView2Loader.dll ${CMAKE_CURRENT_BINARY_DIR}/WebView2Loader.dll COPYONLY)
else()
  # The main build has said why (no dotnet).
  list(APPEND shell_sources src/platform/win32/no_web_view.cpp)
endif()
# LoadIconWithScaleDown is missing from mingw-w64's comctl32 import library: a small one of our own.
find_program(QUILLET_DLLTOOL x86_64-w64-mingw32-dlltool REQUIRED)
set(comctl32_extra ${CMAKE_CURRENT_BINARY_DIR}/libcomctl32_extra.a)
add_custom_command(OUTPUT ${comctl32_extra}
  COMMAND ${QUILLET_DLLTOOL} -d ${CMAKE_CURRENT_SOURCE_DIR}/cross/comctl32-extra.def -l ${comctl32_extra}
  DEPENDS cross/comctl32-extra.def
  VERBATIM)
add_custom_target(quillet_comctl32_extra DEPENDS ${comctl32_extra})

add_library(quillet_windows_shell STATIC ${shell_sources})
add_dependencies(quillet_windows_shell quillet_comctl32_extra)
target_compile_options(quillet_windows_shell PRIVATE ${windows_flags})
target_link_libraries(quillet_windows_shell PUBLIC quillet_windows_core ${comctl32_extra} comctl32 shell32 ole32 dwmapi)
if(QUILLET_WEBVIEW2_SDK)
  target_include_directories(quillet_windows_shell SYSTEM PRIVATE ${QUILLET_WEBVIEW2_SDK}/include ${webview2_shim})
  target_compile_definitions(quillet_windows_shell PRIVATE QUILLET_WEBVIEW2_TARGET_VERSION="${webview2_target_version}")
  target_link_libraries(quillet_windows_shell PUBLIC shlwapi comdlg32)
endif()

# The resource script includes these; the generator does not see through it.
set_source_files_properties(resources/corvelle.rc PROPERTIES
  OBJECT_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/resources/corvelle.manifest;${CMAKE_CURRENT_SOURCE_DIR}/icons/corvelle.ico")

# A GUI-subsystem program with the C and C++ runtimes linked in: one file, no DLLs beside it.
set(windows_link_options -static -static-libgcc -static-libstdc++)

if(QUILLET_PACKAGED)
  add_executable(Corvelle WIN32 src/main.cpp ${host_generated}/packaged_files.cpp resources/corvelle.rc)
  target_link_libraries(Corvelle PRIVATE quillet_windows_shell)
  target_link_options(Corvelle PRIVATE ${windows_link_options})
endif()

# The core's tests and the Win32 back end's, run under Wine by windows/tests/wine.test.mjs.
if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
  set(gtest_disable_pthreads OFF)
  set(INSTALL_GTEST OFF)
  add_subdirectory(/usr/src/googletest/googletest ${CMAKE_CURRENT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # The program's resources too, so the window shows its icon as in Corvelle.exe.
  add_executable(quillet_windows_win32_test tests/core_test.cpp tests/win32_test.cpp
                 ${host_generated}/test_site_files.cpp resources/corvelle.rc)
  target_compile_options(quillet_windows_win32_test PRIVATE ${windows_flags})
  target_compile_definitions(quillet_windows_win32_test PRIVATE
    QUILLET_TEST_SITE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/site"
    QUILLET_MANIFEST_FILE="${CMAKE_CURRENT_SOURCE_DIR}/resources/corvelle.manifest")
  target_link_libraries(quillet_windows_win32_test PRIVATE quillet_windows_shell gtest_main version)
  target_link_options(quillet_windows_win32_test PRIVATE ${windows_link_options})

  # Answers the program's message box in the tests (tests/answer_dialog.c).
  add_executable(quillet_answer_dialog tests/answer_dialog.c)
  target_link_options(quillet_answer_dialog PRIVATE -static)

  if(QUILLET_WEBVIEW2_SDK)
    # The program as Corvelle.exe is made, with the test site packed in instead of the interface.
    add_executable(quillet_windows_test_site WIN32 src/main.cpp ${host_generated}/test_site_files.cpp
                   resources/corvelle.rc)
    target_link_libraries(quillet_windows_test_site PRIVATE quillet_windows_shell)
    target_link_options(quillet_windows_test_site PRIVATE ${windows_link_options})

    # A stand-in for WebView2Loader.dll that drives the web view unit under Wine (tests/webview2_stand_in.cpp).
    add_library(quillet_webview2_stand_in SHARED tests/webview2_stand_in.cpp)
    set_target_properties(quillet_webview2_stand_in PROPERTIES OUTPUT_NAME WebView2Loader PREFIX ""
                          RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/stand-in)
    target_include_directories(quillet_webview2_stand_in SYSTEM PRIVATE ${QUILLET_WEBVIEW2_SDK}/include ${webview2_shim}
                               ${json_include})
    target_compile_options(quillet_webview2_stand_in PRIVATE ${windows_flags})
    target_compile_definitions(quillet_webview2_stand_in PRIVATE ${windows_definitions})
    target_link_options(quillet_webview2_stand_in PRIVATE ${windows_link_options})
    target_link_libraries(quillet_webview2_stand_in PRIVATE ole32 shlwapi)
  endif()
endif()
