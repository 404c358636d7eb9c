include(CMakeFindDependencyMacro)
find_dependency(Threads)
include(${CMAKE_CURRENT_LIST_DIR}/MbedTLSTargets.cmake)
set(MbedTLS_VERSION 3.6.6)
