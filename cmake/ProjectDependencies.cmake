# Libraries from Debian's packages (scripts/install-deps.sh installs them).
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(pugixml REQUIRED)
find_package(SQLite3 REQUIRED)
# QUIET: FindICU lists its libraries at every configure otherwise; a missing one still fails.
find_package(ICU REQUIRED QUIET COMPONENTS uc i18n)
find_package(OpenSSL REQUIRED COMPONENTS Crypto SSL)
# The command server's HTTP parser and asynchronous sockets (header-only Beast and Asio).
find_package(Boost 1.74 REQUIRED)
# The console's HTTP client, also the tests' and the benchmarks'.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
# Icons of programs: PNG decoding and scaling, SVG rendering.
pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)
pkg_check_modules(RSVG REQUIRED IMPORTED_TARGET librsvg-2.0)
# Qt's Gui looks for xkbcommon for its private interface, which the console does not use;
# not looking keeps a "Could NOT find XKB" out of every configure.
set(CMAKE_DISABLE_FIND_PACKAGE_XKB ON)
