# The libraries that this folder's project built for Windows (LUMARO_WINDOWS_LIBRARIES, its
# install prefix), under the target names that the project's CMake files use with Debian's
# packages on Linux. Included by the top CMakeLists.txt in place of the system's packages.
list(APPEND CMAKE_FIND_ROOT_PATH ${LUMARO_WINDOWS_LIBRARIES})
list(APPEND CMAKE_PREFIX_PATH ${LUMARO_WINDOWS_LIBRARIES})

find_package(Threads REQUIRED)
find_package(fmt CONFIG REQUIRED)
find_package(nlohmann_json CONFIG REQUIRED)
find_package(CURL CONFIG REQUIRED)
find_package(re2 CONFIG REQUIRED)
find_package(sodium CONFIG REQUIRED)
find_package(libdeflate CONFIG REQUIRED)
find_package(MbedTLS CONFIG REQUIRED)  # the WebRTC stack's DTLS (third_party/CMakeLists.txt)

# Boost's header-only Asio and Beast from Debian's headers, through a folder that holds nothing
# but a link to them: the rest of /usr/include must never reach the Windows compiler.
find_path(LUMARO_BOOST_HEADERS boost/version.hpp PATHS /usr/include NO_DEFAULT_PATH
  NO_CMAKE_FIND_ROOT_PATH)
if(NOT LUMARO_BOOST_HEADERS)
  message(FATAL_ERROR "Boost's headers are missing (Debian package libboost-dev)")
endif()
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/boost-headers)
file(CREATE_LINK ${LUMARO_BOOST_HEADERS}/boost ${CMAKE_BINARY_DIR}/boost-headers/boost SYMBOLIC)
add_library(Boost::boost INTERFACE IMPORTED)
target_include_directories(Boost::boost SYSTEM INTERFACE ${CMAKE_BINARY_DIR}/boost-headers)
target_link_libraries(Boost::boost INTERFACE ws2_32 mswsock)

# The names pkg-config gives these on Linux.
add_library(PkgConfig::SODIUM INTERFACE IMPORTED)
target_link_libraries(PkgConfig::SODIUM INTERFACE sodium::sodium)
add_library(PkgConfig::DEFLATE INTERFACE IMPORTED)
target_link_libraries(PkgConfig::DEFLATE INTERFACE libdeflate::libdeflate)
add_library(PkgConfig::RE2 INTERFACE IMPORTED)
target_link_libraries(PkgConfig::RE2 INTERFACE re2::re2)
# TagLib installs no CMake package; its headers are included without the folder's name, as
# with its pkg-config file.
add_library(PkgConfig::TAGLIB STATIC IMPORTED)
set_target_properties(PkgConfig::TAGLIB PROPERTIES
  IMPORTED_LOCATION ${LUMARO_WINDOWS_LIBRARIES}/lib/libtag.a
  INTERFACE_INCLUDE_DIRECTORIES ${LUMARO_WINDOWS_LIBRARIES}/include/taglib
  INTERFACE_COMPILE_DEFINITIONS TAGLIB_STATIC
  INTERFACE_LINK_LIBRARIES /usr/x86_64-w64-mingw32/lib/libz.a)
