# Configures and builds the linux-arm64 preset, for the npm package of that
# platform: cmake -DSOURCE=<source tree> -P build_arm64.cmake
execute_process(COMMAND ${CMAKE_COMMAND} --preset linux-arm64
    WORKING_DIRECTORY ${SOURCE} OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --build --preset linux-arm64
    WORKING_DIRECTORY ${SOURCE} COMMAND_ERROR_IS_FATAL ANY)
