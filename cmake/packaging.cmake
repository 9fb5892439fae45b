# Release artifacts: `cpack` in a build tree makes them in <build>/packages.
set(CPACK_PACKAGE_NAME freeport)
set(CPACK_PACKAGE_VENDOR "The freeport developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)

if(WIN32)
    # A flat folder: the user unpacks it and double-clicks freeport.exe.
    set(zipdir ${CMAKE_BINARY_DIR}/zip)
    configure_file(${PROJECT_SOURCE_DIR}/README.md ${zipdir}/README.md COPYONLY)
    configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${zipdir}/LICENSE COPYONLY)
    add_custom_command(TARGET freeport POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:freeport> ${zipdir}/freeport.exe
        COMMAND ${CMAKE_STRIP} ${zipdir}/freeport.exe)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_FILE_NAME freeport-${PROJECT_VERSION}-win64)
    set(CPACK_INSTALL_CMAKE_PROJECTS "")
    set(CPACK_INSTALLED_DIRECTORIES "${zipdir};.")
else()
    set(CPACK_GENERATOR "DEB;TGZ")
    set(CPACK_PACKAGE_FILE_NAME freeport-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR})
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The freeport developers <freeport@freeport.invalid>")
    set(CPACK_DEBIAN_PACKAGE_SECTION utils)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    # CPack puts the summary above this and indents every line.
    set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "freeport finds the processes that own a TCP or UDP port in the connection
listing and ends them. Run without arguments, it asks for a port and ends
its owner. Run as `freeport [options] PORT...` from scripts and terminals,
it ends every owner of every port named, waits until the ports are free
and says so in its exit status; it can also only show the owners, ask
before forcing, end whole process trees and report in JSON.

Only sockets whose local port is exactly the one named count, and system
processes, freeport itself and its parent are never ended.")
endif()

include(CPack)
