# nlohmann-json (header only) from Debian's nlohmann-json3-dev, as the target
# nlohmann_json::nlohmann_json. Natively it is the package's own CMake
# package. A cross build cannot search /usr/include, which holds this
# machine's C library headers: the package's headers alone are copied into
# the build tree and taken from there.
if(TARGET nlohmann_json::nlohmann_json)
  return()
endif()
if(NOT CMAKE_CROSSCOMPILING)
  find_package(nlohmann_json 3.10 REQUIRED)
  return()
endif()
set(QZ_NLOHMANN_JSON_INCLUDE /usr/include CACHE PATH "the folder that holds nlohmann/json.hpp")
if(NOT EXISTS ${QZ_NLOHMANN_JSON_INCLUDE}/nlohmann/json.hpp)
  message(FATAL_ERROR "nlohmann/json.hpp is not in ${QZ_NLOHMANN_JSON_INCLUDE}: install nlohmann-json3-dev "
    "(scripts/install-deps.sh)")
endif()
set(copied ${CMAKE_BINARY_DIR}/_nlohmann_json/include)
file(COPY ${QZ_NLOHMANN_JSON_INCLUDE}/nlohmann DESTINATION ${copied})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
# An imported target's folders are system folders: its warnings are not ours.
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${copied})
