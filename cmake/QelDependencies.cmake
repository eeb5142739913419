# The libraries the inspection library and its tools are built against,
# shared by the main build and the fuzzing build.

# 64-bit file sizes, inode numbers and file-system figures in every target,
# also on 32-bit ARM, where stat and statvfs fail with EOVERFLOW without it.
# No interface of the libraries used here changes with it.  time_t stays 32
# bits on Debian 12 armhf: its libraries are built that way.
add_compile_definitions(_FILE_OFFSET_BITS=64)

find_package(Boost 1.74 REQUIRED COMPONENTS system thread filesystem)
find_package(PkgConfig REQUIRED)
pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
find_package(SQLite3 REQUIRED)
find_package(Threads REQUIRED)
