# Configures and builds the macos-arm64 and macos-x64 presets, for the npm
# packages of those platforms: cmake -DSOURCE=<source tree> -P build_macos.cmake
foreach(preset macos-arm64 macos-x64)
    execute_process(COMMAND ${CMAKE_COMMAND} --preset ${preset}
        WORKING_DIRECTORY ${SOURCE} OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND ${CMAKE_COMMAND} --build --preset ${preset}
        WORKING_DIRECTORY ${SOURCE} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
