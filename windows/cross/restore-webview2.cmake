# Restores the WebView2 SDK, the NuGet package Microsoft.Web.WebView2 at one pinned version, with the
# machine's dotnet: a download-only project in the build tree, the package unpacked under DEST/packages.
# Run with -DDOTNET=<dotnet> -DVERSION=<version> -DDEST=<directory>.
string(TOLOWER "Microsoft.Web.WebView2" id)
if(EXISTS "${DEST}/packages/${id}/${VERSION}/build/native/include/WebView2.h")
  return()
endif()

# The project must name a target framework; the installed SDK's own needs nothing else downloaded.
execute_process(COMMAND "${DOTNET}" --version OUTPUT_VARIABLE sdk RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0 OR NOT sdk MATCHES "^([0-9]+)\\.")
  message(FATAL_ERROR "dotnet --version failed (${rc}): ${sdk}")
endif()
set(framework "net${CMAKE_MATCH_1}.0")

file(MAKE_DIRECTORY "${DEST}")
file(WRITE "${DEST}/restore.csproj" "<Project Sdk=\"Microsoft.NET.Sdk\">
  <PropertyGroup>
    <TargetFramework>${framework}</TargetFramework>
  </PropertyGroup>
  <ItemGroup>
    <PackageDownload Include=\"Microsoft.Web.WebView2\" Version=\"[${VERSION}]\" />
  </ItemGroup>
</Project>
")
set(ENV{DOTNET_CLI_TELEMETRY_OPTOUT} 1)
set(ENV{DOTNET_NOLOGO} 1)
set(ENV{DOTNET_SKIP_FIRST_TIME_EXPERIENCE} 1)
execute_process(COMMAND "${DOTNET}" restore "${DEST}/restore.csproj" --packages "${DEST}/packages"
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT EXISTS "${DEST}/packages/${id}/${VERSION}/build/native/include/WebView2.h")
  message(FATAL_ERROR "dotnet restore of Microsoft.Web.WebView2 ${VERSION} failed (${rc})")
endif()
