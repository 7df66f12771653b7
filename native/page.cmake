# Builds the page (web/ -> dist/) with Vite and embeds every file of dist/ into a C++ table.
set(VOCALITH_WEB_DIR ${PROJECT_SOURCE_DIR}/web)
set(VOCALITH_DIST_DIR ${PROJECT_SOURCE_DIR}/dist)

# The page's tooling runs on the Node.js that web/package.json's engines field names. Looked up
# anew at every configure (no cache), so a changed PATH is seen.
file(READ ${VOCALITH_WEB_DIR}/package.json VOCALITH_WEB_PACKAGE)
string(JSON VOCALITH_NODE_RANGE GET "${VOCALITH_WEB_PACKAGE}" engines node)
if(NOT VOCALITH_NODE_RANGE MATCHES "^>=([0-9]+(\\.[0-9]+)*)$")
  message(FATAL_ERROR "web/package.json: engines.node must read \">=VERSION\", not \"${VOCALITH_NODE_RANGE}\"")
endif()
set(VOCALITH_NODE_MIN ${CMAKE_MATCH_1})
find_program(VOCALITH_NODE node NO_CACHE)
set(VOCALITH_NODE_VERSION "")
if(VOCALITH_NODE)
  execute_process(COMMAND ${VOCALITH_NODE} --version OUTPUT_VARIABLE VOCALITH_NODE_VERSION
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  string(REGEX REPLACE "^v" "" VOCALITH_NODE_VERSION "${VOCALITH_NODE_VERSION}")
endif()
if(NOT VOCALITH_NODE_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+"
   OR VOCALITH_NODE_VERSION VERSION_LESS VOCALITH_NODE_MIN)
  if(VOCALITH_NODE)
    set(found "Node.js ${VOCALITH_NODE_VERSION} (${VOCALITH_NODE})")
  else()
    set(found "no node on PATH")
  endif()
  message(FATAL_ERROR
    "Building the page needs Node.js ${VOCALITH_NODE_MIN} or newer; found ${found}.\n"
    "Run scripts/install-deps.sh (it installs Debian's Node.js), or put a Node.js "
    "${VOCALITH_NODE_MIN} or newer first on PATH, then configure again.")
endif()

# The page's npm packages are installed by scripts/install-deps.sh, never by the build: a build
# that reaches the network or replaces node_modules on its own would surprise. npm ci writes
# node_modules/.package-lock.json; the packages are stale only when the lock file is strictly newer
# than it, the rule of install-deps.sh too (copies that keep time stamps, cache restores and
# tarballs make ties). Both files are configure inputs, so a new lock file or a removed
# node_modules is seen again.
set(VOCALITH_WEB_LOCK ${VOCALITH_WEB_DIR}/package-lock.json)
set(VOCALITH_WEB_INSTALLED ${VOCALITH_WEB_DIR}/node_modules/.package-lock.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VOCALITH_WEB_LOCK} ${VOCALITH_WEB_INSTALLED})
find_program(VOCALITH_NPM npm)
# IS_NEWER_THAN is true on a tie, hence the test from the installed side.
if(NOT VOCALITH_NPM OR NOT EXISTS ${VOCALITH_WEB_INSTALLED}
   OR NOT ${VOCALITH_WEB_INSTALLED} IS_NEWER_THAN ${VOCALITH_WEB_LOCK})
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
