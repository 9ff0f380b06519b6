# Build-time settings of the product. Each one is a cache entry so a preset or a `-D` can set it.

# The HTTPS origin of the VPN service: the API base, the update endpoint, the only accepted
# download, the renewal web site, the flag images and the tunnel probes all derive from it.
set(ORVEL_SERVICE_URL "https://orvel-vpn.example" CACHE STRING "Service base address (HTTPS origin)")
set(ORVEL_AUTH_API "" CACHE STRING "Service API base; empty means the service base address")
set(ORVEL_RENEWAL_URL "" CACHE STRING "Web site opened to renew access; empty means the service base address")
set(ORVEL_FLAG_BASE "" CACHE STRING "Flag image base; empty means <service>/flags")
set(ORVEL_SUPPORT_URL "https://t.me/orvel_support" CACHE STRING "Support chat link")
set(ORVEL_DOH_PRIMARY "cloudflare-dns.com" CACHE STRING "Host name of the primary DNS-over-HTTPS resolver")
set(ORVEL_DOH_SECONDARY "dns.google" CACHE STRING "Host name of the secondary DNS-over-HTTPS resolver")
set(ORVEL_LINUX_PACKAGE "orvel-vpn_amd64.deb" CACHE STRING "File name of the Linux package under /downloads/")
set(ORVEL_APP_ID "example.orvel_vpn.OrvelVPN" CACHE STRING "Desktop application id (Linux: desktop entry, icon, AppStream component)")
set(ORVEL_DEV_CA_FILE "" CACHE FILEPATH "Development CA the product trusts besides the system's (demo builds only)")
option(ORVEL_STOCK_CORE "Leave out the TUN members that only the product's own core knows" OFF)
option(ORVEL_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

if(ORVEL_AUTH_API STREQUAL "")
  set(ORVEL_AUTH_API_EFFECTIVE "${ORVEL_SERVICE_URL}")
else()
  set(ORVEL_AUTH_API_EFFECTIVE "${ORVEL_AUTH_API}")
endif()
if(ORVEL_RENEWAL_URL STREQUAL "")
  set(ORVEL_RENEWAL_URL_EFFECTIVE "${ORVEL_SERVICE_URL}")
else()
  set(ORVEL_RENEWAL_URL_EFFECTIVE "${ORVEL_RENEWAL_URL}")
endif()
if(ORVEL_FLAG_BASE STREQUAL "")
  set(ORVEL_FLAG_BASE_EFFECTIVE "${ORVEL_SERVICE_URL}/flags")
else()
  set(ORVEL_FLAG_BASE_EFFECTIVE "${ORVEL_FLAG_BASE}")
endif()

if(ORVEL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()

if(NOT WIN32 AND NOT ORVEL_SANITIZE AND NOT ORVEL_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  # The hardening Debian builds its packages with (the compiler already makes PIE and RELRO).
  # Fortified functions need optimisation, so debug builds go without; the sanitizer and fuzz
  # builds check memory their own way.
  set(optimised "$<NOT:$<CONFIG:Debug>>")
  add_compile_options("$<${optimised}:-fstack-protector-strong>")
  add_compile_definitions("$<${optimised}:_FORTIFY_SOURCE=2>")
  add_link_options("$<${optimised}:LINKER:-z,now>")
  # Only the shared libraries a program uses are loaded when it starts, and code nothing calls
  # is left out: both are start-up time and resident memory.
  add_link_options("$<${optimised}:LINKER:--as-needed>" "$<${optimised}:LINKER:--gc-sections>")
  add_compile_options("$<${optimised}:-ffunction-sections>" "$<${optimised}:-fdata-sections>")
endif()

if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  # Designated initialisers leave fields to their defaults on purpose.
  set(ORVEL_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
endif()

string(REGEX REPLACE "^https?://([^/:]+).*$" "\\1" ORVEL_SERVICE_HOST "${ORVEL_SERVICE_URL}")
if(ORVEL_STOCK_CORE)
  set(ORVEL_STOCK_CORE_VALUE true)
else()
  set(ORVEL_STOCK_CORE_VALUE false)
endif()
include(OrvelVersion)
configure_file("${CMAKE_CURRENT_LIST_DIR}/build_config.h.in" "${PROJECT_BINARY_DIR}/generated/orvel/build_config.h" @ONLY)
