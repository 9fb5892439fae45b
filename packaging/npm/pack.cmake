# Makes the npm packages with `npm pack`: freeport-cli (the launcher and the
# API), freeport-cli-linux-x64 from a Linux build tree and, when they are
# given, freeport-cli-linux-arm64 from an arm64 build tree,
# freeport-cli-win32-x64 from its executable and freeport-cli-darwin-arm64
# and freeport-cli-darwin-x64 from the macOS build trees. The version is the
# build's.
#   cmake -DBUILD=build/linux [-DARM64_BUILD=build/linux-arm64]
#         [-DWINDOWS_EXE=build/windows/zip/freeport.exe]
#         [-DMACOS_ARM64_BUILD=build/macos-arm64] [-DMACOS_X64_BUILD=build/macos-x64]
#         -DOUT=dist
#         [-DREPOSITORY=git+https://... -DHOMEPAGE=https://... -DBUGS=https://...]
#         -P packaging/npm/pack.cmake
cmake_minimum_required(VERSION 3.25)
foreach(required BUILD OUT)
    if(NOT ${required})
        message(FATAL_ERROR "pack.cmake needs -D${required}=...")
    endif()
endforeach()
# Where the project lives: the release names its public addresses.
if(NOT REPOSITORY)
    set(REPOSITORY git+https://git.freeport.invalid/freeport.git)
endif()
if(NOT HOMEPAGE)
    set(HOMEPAGE https://freeport.invalid/)
endif()
if(NOT BUGS)
    set(BUGS https://git.freeport.invalid/freeport/issues)
endif()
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
    configure_file(${npm}/${name}/README.md ${work}/${name}/README.md COPYONLY)
endfunction()

# A Linux or macOS package: the same relative layout as the install, so that
# freeport finds its tools. The macOS executables are not stripped: that
# would break the code signature that Zig's linker made.
function(stage_tree name tree)
    stage(${name})
    set(strip --strip)
    if(ARGN STREQUAL "unstripped")
        set(strip "")
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} --install ${tree} --prefix ${work}/prefix ${strip}
        OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    file(COPY ${work}/prefix/bin ${work}/prefix/libexec DESTINATION ${work}/${name})
    file(REMOVE_RECURSE ${work}/prefix)
endfunction()

stage(freeport-cli)
file(COPY ${npm}/freeport-cli/bin ${npm}/freeport-cli/lib DESTINATION ${work}/freeport-cli)

stage_tree(freeport-cli-linux-x64 ${BUILD})
set(packages freeport-cli freeport-cli-linux-x64)
if(ARM64_BUILD)
    file(REAL_PATH ${ARM64_BUILD} ARM64_BUILD)
    stage_tree(freeport-cli-linux-arm64 ${ARM64_BUILD})
    list(APPEND packages freeport-cli-linux-arm64)
endif()
if(WINDOWS_EXE)
    stage(freeport-cli-win32-x64)
    file(COPY ${WINDOWS_EXE} DESTINATION ${work}/freeport-cli-win32-x64)
    list(APPEND packages freeport-cli-win32-x64)
endif()
foreach(arch arm64 x64)
    string(TOUPPER ${arch} ARCH)
    if(MACOS_${ARCH}_BUILD)
        file(REAL_PATH ${MACOS_${ARCH}_BUILD} tree)
        stage_tree(freeport-cli-darwin-${arch} ${tree} unstripped)
        list(APPEND packages freeport-cli-darwin-${arch})
    endif()
endforeach()

file(REAL_PATH ${OUT} OUT)
foreach(name ${packages})
    file(REMOVE ${OUT}/${name}-${VERSION}.tgz)
    execute_process(COMMAND ${NPM} pack --silent --pack-destination ${OUT}
            --cache ${work}/cache --offline --no-audit --no-fund
        WORKING_DIRECTORY ${work}/${name} OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    message(STATUS "npm package: ${OUT}/${name}-${VERSION}.tgz")
endforeach()
file(REMOVE_RECURSE ${work})
