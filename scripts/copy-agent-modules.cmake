# Copies the agent host's installed packages next to the executable, only when
# `npm ci` has changed them since the last copy. Run by the build with
# -DSRC=<agent-host/node_modules> -DDST=<exe dir>/agent-host/node_modules.
if(NOT EXISTS "${SRC}/.package-lock.json")
  message(STATUS "agent host: ${SRC} is not installed (scripts/setup runs npm ci); the host will report the SDK missing")
  return()
endif()
if(EXISTS "${DST}/.package-lock.json" AND NOT "${SRC}/.package-lock.json" IS_NEWER_THAN "${DST}/.package-lock.json")
  return()
endif()
file(REMOVE_RECURSE "${DST}")
file(COPY "${SRC}/" DESTINATION "${DST}")
