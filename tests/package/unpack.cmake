# Makes the packages of a build tree and unpacks the archive one into DEST, so
# that the tests use the artifacts as users get them. Also clears PREFIX, the
# Wine prefix that the unpacked Windows build is tested in.
execute_process(COMMAND ${CMAKE_CPACK_COMMAND} --config ${BUILD}/CPackConfig.cmake
    WORKING_DIRECTORY ${BUILD} COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE_RECURSE ${DEST})
file(MAKE_DIRECTORY ${DEST})
if(PREFIX)
    file(REMOVE_RECURSE ${PREFIX})
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${ARCHIVE}
    WORKING_DIRECTORY ${DEST} COMMAND_ERROR_IS_FATAL ANY)
