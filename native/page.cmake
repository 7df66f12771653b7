# Builds the page (web/ -> dist/) with Vite and embeds every file of dist/ into a C++ table.
set(VOCALITH_WEB_DIR ${PROJECT_SOURCE_DIR}/web)
set(VOCALITH_DIST_DIR ${PROJECT_SOURCE_DIR}/dist)

# The page's npm packages are installed by scripts/install-deps.sh, never by the build: a build
# that reaches the network or replaces node_modules on its own would surprise. npm ci writes
# node_modules/.package-lock.json; older than the lock file means the packages are stale. Both
# files are configure inputs, so a new lock file or a removed node_modules is seen again.
set(VOCALITH_WEB_LOCK ${VOCALITH_WEB_DIR}/package-lock.json)
set(VOCALITH_WEB_INSTALLED ${VOCALITH_WEB_DIR}/node_modules/.package-lock.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VOCALITH_WEB_LOCK} ${VOCALITH_WEB_INSTALLED})
find_program(VOCALITH_NPM npm)
if(NOT VOCALITH_NPM OR NOT EXISTS ${VOCALITH_WEB_INSTALLED}
   OR ${VOCALITH_WEB_LOCK} IS_NEWER_THAN ${VOCALITH_WEB_INSTALLED})
  message(FATAL_ERROR
    "The page's npm packages are missing or older than web/package-lock.json.\n"
    "Run scripts/install-deps.sh (it installs them exactly as the lock file pins them), "
    "then configure again.")
endif()
file(GLOB_RECURSE VOCALITH_WEB_SOURCES CONFIGURE_DEPENDS
  ${VOCALITH_WEB_DIR}/src/* ${VOCALITH_WEB_DIR}/public/*)
set(VOCALITH_PAGE_STAMP ${CMAKE_CURRENT_BINARY_DIR}/page.stamp)
add_custom_command(OUTPUT ${VOCALITH_PAGE_STAMP}
  COMMAND ${VOCALITH_NPM} run --silent build
  COMMAND ${CMAKE_COMMAND} -E touch ${VOCALITH_PAGE_STAMP}
  WORKING_DIRECTORY ${VOCALITH_WEB_DIR}
  DEPENDS ${VOCALITH_WEB_SOURCES} ${VOCALITH_WEB_DIR}/index.html ${VOCALITH_WEB_DIR}/vite.config.js
          ${VOCALITH_WEB_DIR}/package.json ${VOCALITH_WEB_DIR}/package-lock.json
          ${VOCALITH_WEB_DIR}/tailwind.config.js ${VOCALITH_WEB_DIR}/postcss.config.js
  COMMENT "Building the page"
  VERBATIM)
set(VOCALITH_ASSETS_CPP ${CMAKE_CURRENT_BINARY_DIR}/embedded_assets.cpp)
add_custom_command(OUTPUT ${VOCALITH_ASSETS_CPP}
  COMMAND vocalith_embed ${VOCALITH_DIST_DIR} ${VOCALITH_ASSETS_CPP}
  DEPENDS vocalith_embed ${VOCALITH_PAGE_STAMP}
  COMMENT "Embedding the page"
  VERBATIM)
# The generated table only; the look-up and decompression live in the assets module.
add_library(vocalith_page STATIC ${VOCALITH_ASSETS_CPP})
target_link_libraries(vocalith_page PUBLIC vocalith_assets)
