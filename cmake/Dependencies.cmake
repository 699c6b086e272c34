# Libraries come from Debian's packages on Linux and from the cross prefix
# that scripts/install-windows-deps.sh fills for the Windows build.
find_package(PkgConfig)
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(fmt CONFIG REQUIRED)
find_package(simdjson CONFIG REQUIRED)
find_package(nlohmann_json CONFIG REQUIRED)

find_package(re2 CONFIG QUIET)
if(NOT TARGET re2::re2)
  pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
  add_library(re2::re2 ALIAS PkgConfig::RE2)
endif()

if(NOT WIN32)
  # TLS to the collector and the handshake's digests: OpenSSL on Linux;
  # Windows has its own TLS (SChannel) and digests (CNG).
  find_package(OpenSSL 3 REQUIRED)
  pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
endif()

# valijson is header-only; scripts/install-deps.sh downloads Debian's
# libvalijson-dev package and unpacks its headers into third_party/valijson
# (installing the package would drag in ~100 packages). The Windows build
# uses the same headers. They are a SYSTEM include so that warnings inside
# them do not fail our build.
set(VALIJSON_INCLUDE_DIR "${PROJECT_SOURCE_DIR}/third_party/valijson/include" CACHE PATH "valijson headers")
if(NOT EXISTS "${VALIJSON_INCLUDE_DIR}/valijson/validator.hpp")
  message(FATAL_ERROR "valijson headers missing at ${VALIJSON_INCLUDE_DIR}: run scripts/install-deps.sh")
endif()
add_library(valijson INTERFACE)
target_include_directories(valijson SYSTEM INTERFACE ${VALIJSON_INCLUDE_DIR})

# msgpack-cxx is header-only. Its CMake config would pull in Boost, which
# MSGPACK_NO_BOOST makes needless; the headers alone are found instead (for
# the Windows build, a copy in the MinGW prefix). SYSTEM: warnings inside them
# must not fail our build.
find_path(MSGPACK_INCLUDE_DIR msgpack.hpp REQUIRED)
add_library(msgpack_headers INTERFACE)
target_include_directories(msgpack_headers SYSTEM INTERFACE ${MSGPACK_INCLUDE_DIR})
target_compile_definitions(msgpack_headers INTERFACE MSGPACK_NO_BOOST MSGPACK_DEFAULT_API_VERSION=3)

if(PELTO_TESTS)
  find_package(GTest CONFIG REQUIRED)
endif()
if(PELTO_BENCH AND NOT CMAKE_CROSSCOMPILING)
  find_package(benchmark CONFIG REQUIRED)
endif()

# cpp-httplib is the tests' and benchmarks' HTTP client. On Linux, Debian's package: its header
# declares, its library implements. The Windows build uses the library's
# single header, which holds both, from Debian's source package: the
# binary package's header alone cannot be used there, and /usr/include must
# not reach the MinGW include path. scripts/install-windows-deps.sh puts it
# in third_party/cpp-httplib.
if(WIN32)
  set(CPP_HTTPLIB_INCLUDE_DIR "${PROJECT_SOURCE_DIR}/third_party/cpp-httplib/include"
      CACHE PATH "cpp-httplib single header")
  if(NOT EXISTS "${CPP_HTTPLIB_INCLUDE_DIR}/httplib.h")
    message(FATAL_ERROR "cpp-httplib header missing at ${CPP_HTTPLIB_INCLUDE_DIR}: run scripts/install-windows-deps.sh")
  endif()
  add_library(cpp_httplib INTERFACE)
  target_include_directories(cpp_httplib SYSTEM INTERFACE ${CPP_HTTPLIB_INCLUDE_DIR})
  target_link_libraries(cpp_httplib INTERFACE ws2_32)
else()
  pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  add_library(cpp_httplib INTERFACE)
  target_link_libraries(cpp_httplib INTERFACE PkgConfig::CPP_HTTPLIB)
endif()
