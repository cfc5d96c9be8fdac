# Writes OUTPUT: the build's id for the run log, TARNWICK_BUILD_ID when set, else
# the source's git commit now (not when CMake configured), else "unknown". The
# file changes only when the id does, so an unchanged commit rebuilds nothing.
set(id "${BUILD_ID}")
if(id STREQUAL "")
    execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
                    OUTPUT_VARIABLE id OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
    if(failed OR id STREQUAL "")
        set(id "unknown")
    endif()
endif()
file(WRITE "${OUTPUT}.new" "#define TARNWICK_BUILD_ID \"${id}\"\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUTPUT}.new" "${OUTPUT}")
file(REMOVE "${OUTPUT}.new")
