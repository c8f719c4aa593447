# cmake -DSETTING=<HOLLYVANE_PACKAGE_PUBLIC_KEY> -DMODULE=<cmake/publickeys.cmake> -P publickeys.cmake
# Prints "KEYS=<the resolved list>", as the build would compile it in, or fails as the build would.
set(PROJECT_SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}")
include("${MODULE}")
hv_resolve_public_keys("${SETTING}" keys)
message("KEYS=${keys}")
