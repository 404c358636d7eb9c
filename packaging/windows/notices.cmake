# Writes THIRD-PARTY-NOTICES.txt for the Windows program: this project's licence, then each
# library linked into LumaroServer.exe with its licence as its own source tree gives it.
#   cmake -DSOURCE_DIR=<top of the clone> -DOUT=<file> -P notices.cmake
# Run on the Linux host that cross-builds, whose Debian packages give zlib and mingw-w64.
set(tp ${SOURCE_DIR}/third_party)
# name | version | licence | where its source is | licence files (separated by commas)
set(libraries
  "TagLib|1.13|LGPL-2.1 or MPL-1.1|https://github.com/taglib/taglib|${tp}/windows/taglib/COPYING.LGPL,${tp}/windows/taglib/COPYING.MPL"
  "libsodium|1.0.18|ISC|https://github.com/jedisct1/libsodium|${tp}/windows/libsodium/LICENSE"
  "libcurl|7.88.1|curl|https://github.com/curl/curl|${tp}/windows/curl/COPYING"
  "fmt|9.1.0|MIT|https://github.com/fmtlib/fmt|${tp}/windows/fmt/LICENSE.rst"
  "libdeflate|1.14|MIT|https://github.com/ebiggers/libdeflate|${tp}/windows/libdeflate/COPYING"
  "RE2|2022-06-01|BSD-3-Clause|https://github.com/google/re2|${tp}/windows/re2/LICENSE"
  "simdjson|3.0.1|Apache-2.0|https://github.com/simdjson/simdjson|${tp}/windows/simdjson/LICENSE"
  "nlohmann/json|3.11.2|MIT|https://github.com/nlohmann/json|${tp}/windows/nlohmann_json/LICENSE.MIT"
  "Mbed TLS|3.6.6|Apache-2.0 (chosen of Apache-2.0 or GPL-2.0-or-later)|https://github.com/Mbed-TLS/mbedtls|${tp}/windows/mbedtls/LICENSE"
  "libdatachannel|0.24.5, with the changes in third_party/patches|MPL-2.0|https://github.com/paullouisageneau/libdatachannel|${tp}/libdatachannel/LICENSE"
  "libjuice|1.7.2, with the changes in third_party/patches|MPL-2.0|https://github.com/paullouisageneau/libjuice|${tp}/libjuice/LICENSE"
  "usrsctp|as pinned by libdatachannel 0.24.5|BSD-3-Clause|https://github.com/paullouisageneau/usrsctp|${tp}/usrsctp/LICENSE.md"
  "plog|1.1.10|MIT|https://github.com/SergiusTheBest/plog|${tp}/plog/LICENSE"
  "Boost (Asio and Beast, headers only)|Debian 12's|BSL-1.0|https://www.boost.org|${SOURCE_DIR}/packaging/licenses/BSL-1.0.txt"
  "zlib|Debian 12's libz-mingw-w64-dev|Zlib|https://zlib.net|/usr/share/doc/libz-mingw-w64-dev/copyright"
  "mingw-w64 runtime (winpthreads)|Debian 12's mingw-w64|MIT and others|https://www.mingw-w64.org|/usr/share/doc/mingw-w64-common/copyright"
)

string(JOIN "\n" text
  "Lumaro Server"
  "============="
  ""
  "Lumaro Server is free software under the MIT licence below. LumaroServer.exe also contains"
  "the libraries listed after it, each under its own licence, whose texts follow."
  ""
  "TagLib is linked statically, and its licence (LGPL-2.1) lets you replace it: the source of"
  "Lumaro Server, with the scripts that build this program and its libraries"
  "(tools/build-windows.sh, cmake/windows-libraries/ and third_party/), is published with each"
  "release, so you can build LumaroServer.exe again with a changed TagLib. On request"
  "(support@lumaro.app) we also give the object files of a release for relinking. The GCC"
  "runtime (libstdc++, libgcc) is linked under the GCC Runtime Library Exception, which asks"
  "for no notice."
  ""
  "")
file(READ ${SOURCE_DIR}/LICENSE own)
string(APPEND text "${own}\n")
foreach(entry IN LISTS libraries)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 name)
  list(GET fields 1 version)
  list(GET fields 2 licence)
  list(GET fields 3 source)
  list(GET fields 4 files)
  string(REPLACE "," ";" files "${files}")
  string(APPEND text "\n\n================================================================\n"
    "${name} ${version}\nLicence: ${licence}\nSource: ${source}\n"
    "================================================================\n\n")
  foreach(f IN LISTS files)
    if(NOT EXISTS ${f})
      message(FATAL_ERROR "the licence ${f} of ${name} is missing")
    endif()
    file(READ ${f} body)
    string(APPEND text "${body}\n")
  endforeach()
endforeach()
file(WRITE ${OUT} "${text}")
