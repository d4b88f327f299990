# The WebView2 SDK's header for the Windows window. It comes from NuGet at
# configure time, restored into the build tree by a project file whose only
# job is the download (`dotnet restore` of a PackageDownload item); nothing
# of it is kept in the repository. Gives the target wren_webview2_sdk.
set(WREN_WEBVIEW2_VERSION 1.0.2903.40)  # the one place the SDK's version is pinned

set(wv2_dir ${CMAKE_BINARY_DIR}/webview2)
set(wv2_include ${wv2_dir}/packages/microsoft.web.webview2/${WREN_WEBVIEW2_VERSION}/build/native/include)
if(NOT EXISTS ${wv2_include}/WebView2.h)
  find_program(WREN_DOTNET dotnet)
  set(wv2_log "the .NET SDK's dotnet command was not found")
  if(WREN_DOTNET)
    message(STATUS "Restoring Microsoft.Web.WebView2 ${WREN_WEBVIEW2_VERSION} from NuGet")
    file(WRITE ${wv2_dir}/restore.csproj
      "<Project Sdk=\"Microsoft.NET.Sdk\"><PropertyGroup><TargetFramework>net10.0</TargetFramework></PropertyGroup>"
      "<ItemGroup><PackageDownload Include=\"Microsoft.Web.WebView2\" Version=\"[${WREN_WEBVIEW2_VERSION}]\" />"
      "</ItemGroup></Project>\n")
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1
              ${WREN_DOTNET} restore ${wv2_dir}/restore.csproj --packages ${wv2_dir}/packages
      WORKING_DIRECTORY ${wv2_dir}
      RESULT_VARIABLE wv2_rc OUTPUT_VARIABLE wv2_out ERROR_VARIABLE wv2_out)
    set(wv2_log "dotnet restore ended with ${wv2_rc}:\n${wv2_out}")
  endif()
endif()
if(NOT EXISTS ${wv2_include}/WebView2.h)
  message(FATAL_ERROR
    "The Windows window needs the WebView2 SDK header (NuGet package Microsoft.Web.WebView2 ${WREN_WEBVIEW2_VERSION}), "
    "restored at configure time with the .NET SDK's `dotnet restore` into ${wv2_dir}; ${wv2_log}")
endif()

# The version of the runtime the SDK was made for, which the environment
# options report; read from the package rather than repeated here.
file(STRINGS ${wv2_include}/WebView2EnvironmentOptions.h wv2_target
  REGEX "#define CORE_WEBVIEW_TARGET_PRODUCT_VERSION L\"[0-9.]+\"")
string(REGEX REPLACE ".*L\"([0-9.]+)\".*" "\\1" wv2_target "${wv2_target}")
if(NOT wv2_target MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "The WebView2 SDK in ${wv2_include} names no target runtime version")
endif()

# The header includes EventToken.h, which MinGW-w64 has in lower case.
file(WRITE ${wv2_dir}/shim/EventToken.h "#include <eventtoken.h>\n")

add_library(wren_webview2_sdk INTERFACE)
target_include_directories(wren_webview2_sdk SYSTEM INTERFACE ${wv2_include} ${wv2_dir}/shim)
target_compile_definitions(wren_webview2_sdk INTERFACE WREN_WEBVIEW2_TARGET_VERSION=L"${wv2_target}")
# The header is MIDL's output, with MSVC pragmas.
target_compile_options(wren_webview2_sdk INTERFACE -Wno-unknown-pragmas)
