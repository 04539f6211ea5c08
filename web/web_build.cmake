# The web build, included by the top-level CMakeLists.txt under emscripten:
# the libraries of the player from the same sources as the native build,
# then the engine module and the page (web/CMakeLists.txt).

# Native wasm exceptions: the libraries report bad input by throwing, and the
# player's C API turns that into an error result, as natively. SIMD lets
# the renderer's loops vectorise as they do natively (same IEEE results).
add_compile_options(-fwasm-exceptions -msimd128)
add_link_options(-fwasm-exceptions)

# nlohmann_json is header-only, and Debian's headers serve WebAssembly as
# well; they are reached through a folder that holds only them, since all of
# /usr/include would shadow the WebAssembly C library's headers.
find_path(SPKDRV_JSON_INCLUDE nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(spkdrv_json_dir ${CMAKE_BINARY_DIR}/nlohmann_json)
file(MAKE_DIRECTORY ${spkdrv_json_dir}/include)
file(CREATE_LINK ${SPKDRV_JSON_INCLUDE}/nlohmann ${spkdrv_json_dir}/include/nlohmann SYMBOLIC)
file(WRITE ${spkdrv_json_dir}/nlohmann_jsonConfig.cmake "
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${spkdrv_json_dir}/include)
endif()
")
file(WRITE ${spkdrv_json_dir}/nlohmann_jsonConfigVersion.cmake "
set(PACKAGE_VERSION 3)
set(PACKAGE_VERSION_COMPATIBLE TRUE)
")
set(nlohmann_json_DIR ${spkdrv_json_dir} CACHE PATH "nlohmann_json for the web build" FORCE)

add_subdirectory(driver)
add_subdirectory(audio)
add_subdirectory(io)
add_subdirectory(host)
add_subdirectory(formats)
add_subdirectory(song)
add_subdirectory(player)
add_subdirectory(live)
add_subdirectory(web)
