# Makes the npm packages with `npm pack`: freeport-cli (the launcher),
# freeport-cli-linux-x64 from a Linux build tree and, when its executable is
# given, freeport-cli-win32-x64. The version is the build's.
#   cmake -DBUILD=build/linux [-DWINDOWS_EXE=build/windows/zip/freeport.exe]
#         -DOUT=dist -P packaging/npm/pack.cmake
cmake_minimum_required(VERSION 3.25)
foreach(required BUILD OUT)
    if(NOT ${required})
        message(FATAL_ERROR "pack.cmake needs -D${required}=...")
    endif()
endforeach()
find_program(NPM npm REQUIRED)
set(npm ${CMAKE_CURRENT_LIST_DIR})
file(REAL_PATH ${BUILD} BUILD)
file(STRINGS ${BUILD}/CPackConfig.cmake line REGEX "^set\\(CPACK_PACKAGE_VERSION \"")
string(REGEX REPLACE ".*\"(.*)\".*" "\\1" VERSION "${line}")
set(work ${BUILD}/npm-stage)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${OUT})

function(stage name)
    file(MAKE_DIRECTORY ${work}/${name})
    configure_file(${npm}/${name}/package.json.in ${work}/${name}/package.json @ONLY)
    configure_file(${npm}/../../LICENSE ${work}/${name}/LICENSE COPYONLY)
endfunction()

stage(freeport-cli)
file(COPY ${npm}/freeport-cli/bin ${npm}/freeport-cli/lib ${npm}/freeport-cli/README.md
    DESTINATION ${work}/freeport-cli)

# The same relative layout as the install, so that freeport finds its tools.
stage(freeport-cli-linux-x64)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${work}/prefix --strip
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
file(COPY ${work}/prefix/bin ${work}/prefix/libexec DESTINATION ${work}/freeport-cli-linux-x64)
file(REMOVE_RECURSE ${work}/prefix)

set(packages freeport-cli freeport-cli-linux-x64)
if(WINDOWS_EXE)
    stage(freeport-cli-win32-x64)
    file(COPY ${WINDOWS_EXE} DESTINATION ${work}/freeport-cli-win32-x64)
    list(APPEND packages freeport-cli-win32-x64)
endif()

file(REAL_PATH ${OUT} OUT)
foreach(name ${packages})
    file(REMOVE ${OUT}/${name}-${VERSION}.tgz)
    execute_process(COMMAND ${NPM} pack --silent --pack-destination ${OUT}
            --cache ${work}/cache --offline --no-audit --no-fund
        WORKING_DIRECTORY ${work}/${name} OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    message(STATUS "npm package: ${OUT}/${name}-${VERSION}.tgz")
endforeach()
file(REMOVE_RECURSE ${work})
