# Finds every library the agent is built from. A missing one stops the
# configure step with the Debian package that provides it.

function(vl_require found package)
  if(NOT ${found})
    message(FATAL_ERROR "missing build dependency: install the Debian package '${package}' (scripts/install-deps.sh does this)")
  endif()
endfunction()

find_package(PkgConfig QUIET)
vl_require(PKG_CONFIG_FOUND pkg-config)

find_package(Threads REQUIRED)

find_package(GTest QUIET)
vl_require(GTest_FOUND "libgtest-dev libgmock-dev")

find_package(fmt QUIET)
vl_require(fmt_FOUND libfmt-dev)

find_package(nlohmann_json 3.10 QUIET)
vl_require(nlohmann_json_FOUND nlohmann-json3-dev)

find_package(ZLIB QUIET)
vl_require(ZLIB_FOUND zlib1g-dev)

find_package(OpenSSL QUIET)
vl_require(OPENSSL_FOUND libssl-dev)

pkg_check_modules(SODIUM QUIET IMPORTED_TARGET libsodium)
vl_require(SODIUM_FOUND libsodium-dev)

find_package(Protobuf QUIET)
vl_require(Protobuf_FOUND "libprotobuf-dev protobuf-compiler")
find_program(VL_PROTOC protoc)
vl_require(VL_PROTOC protobuf-compiler)

find_package(gRPC CONFIG QUIET)
vl_require(gRPC_FOUND "libgrpc++-dev protobuf-compiler-grpc")
find_program(VL_GRPC_CPP_PLUGIN grpc_cpp_plugin)
vl_require(VL_GRPC_CPP_PLUGIN protobuf-compiler-grpc)

find_package(Boost 1.74 QUIET COMPONENTS system)
vl_require(Boost_FOUND "libboost-dev libboost-system-dev")

find_package(CLI11 QUIET)
vl_require(CLI11_FOUND libcli11-dev)

pkg_check_modules(MNL QUIET IMPORTED_TARGET libmnl)
vl_require(MNL_FOUND libmnl-dev)

# lwIP is compiled inside our build, from Debian's source package, with the
# user-space stack's own options (src/agent/netstack): the options of
# Debian's binary package fix a 64 KiB TCP window.
set(VL_LWIP_SOURCE_DIR /var/cache/veltrana/lwip CACHE PATH "Debian's lwIP source package, unpacked")
if(NOT EXISTS ${VL_LWIP_SOURCE_DIR}/src/core/tcp.c)
  message(FATAL_ERROR "missing build dependency: Debian's lwIP source package in ${VL_LWIP_SOURCE_DIR} "
    "(scripts/install-deps.sh unpacks it there; or set VL_LWIP_SOURCE_DIR)")
endif()
pkg_check_modules(LIBSSH QUIET IMPORTED_TARGET libssh)
vl_require(LIBSSH_FOUND libssh-dev)

pkg_check_modules(CURL QUIET IMPORTED_TARGET libcurl)
vl_require(CURL_FOUND libcurl4-openssl-dev)

# The sign-in callback server and the test identity provider.
pkg_check_modules(HTTPLIB QUIET IMPORTED_TARGET cpp-httplib)
vl_require(HTTPLIB_FOUND libcpp-httplib-dev)

# Unicode case folding (tenant names).
pkg_check_modules(ICU_UC QUIET IMPORTED_TARGET icu-uc)
vl_require(ICU_UC_FOUND libicu-dev)

pkg_check_modules(PCRE2 QUIET IMPORTED_TARGET libpcre2-8)
vl_require(PCRE2_FOUND libpcre2-dev)

# DNS: zone-file record lines for the peer zone, and a second DNS codec that
# tests check ours against.
pkg_check_modules(LDNS QUIET IMPORTED_TARGET ldns)
vl_require(LDNS_FOUND libldns-dev)

# sd-bus, for the host resolver's settings over D-Bus.
pkg_check_modules(SYSTEMD QUIET IMPORTED_TARGET libsystemd)
vl_require(SYSTEMD_FOUND libsystemd-dev)

# Tests only: an independent packet parser and builder to check ours against.
pkg_check_modules(TINS QUIET IMPORTED_TARGET libtins)
vl_require(TINS_FOUND libtins-dev)

# Tests only: reads the support archive back, independently of our writer.
pkg_check_modules(LIBZIP QUIET IMPORTED_TARGET libzip)
vl_require(LIBZIP_FOUND libzip-dev)

# Benchmarks only.
find_package(benchmark CONFIG QUIET)
vl_require(benchmark_FOUND libbenchmark-dev)
