# The macOS system compiled here, against a stand-in of the libproc calls and
# the kqueue filters it uses (tests/macos/standin: the project's own, answering
# from /proc), installed as macos-sim/ in the build tree's layout, and run
# through the Linux end-to-end cases that apply (ctest -R '^macos_').
set(src ${PROJECT_SOURCE_DIR}/src)
set(sim ${CMAKE_BINARY_DIR}/macos-sim)
add_library(macos_standin STATIC macos/standin/standin.cpp)
target_include_directories(macos_standin PUBLIC macos/standin/include)
target_link_libraries(macos_standin PUBLIC freeport_linux)
add_library(macos_sim_system STATIC
    ${src}/command/probe_posix.cpp
    ${src}/command/system_darwin.cpp
    ${src}/darwin/libproc.cpp
    ${src}/owners/services_darwin.cpp
    ${src}/owners/sysproc_darwin.cpp
    ${src}/systools/toolrun.cpp
    ${src}/systools/toolrun_posix.cpp
    ${src}/systools/toolrun_linux.cpp
    ${src}/linux/stream.cpp
    ${src}/linux/trust.cpp
    ${src}/linux/peer_darwin.cpp
    ${src}/containers/engine.cpp
    ${src}/containers/http.cpp
    ${src}/containers/json_bounds.cpp
    ${src}/containers/unix_http.cpp)
target_link_libraries(macos_sim_system PUBLIC freeport_core macos_standin
    PRIVATE nlohmann_json::nlohmann_json)
# What Apple's own headers declare beyond Linux's, for the one source that
# asks it.
set_source_files_properties(${src}/linux/peer_darwin.cpp PROPERTIES
    COMPILE_OPTIONS "-include;${CMAKE_CURRENT_SOURCE_DIR}/macos/standin/unistd_apple.h")
# The runs' turns in a folder of this build's own that every user may write
# to, as /tmp: not /tmp itself, where they would stay, and not the build
# tree, which a user of the tests' own may not reach (a clone in a private
# folder).
string(MD5 build_id "${CMAKE_BINARY_DIR}")
set(turns /tmp/freeport-sim-turns-${build_id})
file(MAKE_DIRECTORY ${turns})
execute_process(COMMAND chmod 1777 ${turns} COMMAND_ERROR_IS_FATAL ANY)
# The container engines' applications, which the tests put there, in the
# same way.
set(applications /tmp/freeport-macos-sim-applications-${build_id})
file(MAKE_DIRECTORY ${applications})
target_compile_definitions(macos_sim_system PRIVATE FREEPORT_TURNS="${turns}"
    FREEPORT_APPLICATIONS="${applications}")
add_executable(macos_sim_freeport
    ${src}/main.cpp
    ${src}/command/command.cpp
    ${src}/dialogue.cpp
    ${src}/systools/findpid.cpp
    ${src}/systools/killpid.cpp
    ${src}/console_linux.cpp)
target_link_libraries(macos_sim_freeport PRIVATE macos_sim_system)
target_compile_definitions(macos_sim_freeport PRIVATE FREEPORT_VERSION="${PROJECT_VERSION}")
set_target_properties(macos_sim_freeport PROPERTIES OUTPUT_NAME freeport
    RUNTIME_OUTPUT_DIRECTORY ${sim}/bin)
add_executable(macos_sim_netstat ${PROJECT_SOURCE_DIR}/tools/netstat/main_darwin.cpp)
add_executable(macos_sim_taskkill ${PROJECT_SOURCE_DIR}/tools/taskkill/taskkill_darwin.cpp)
foreach(tool netstat taskkill)
    target_link_libraries(macos_sim_${tool} PRIVATE macos_sim_system)
    set_target_properties(macos_sim_${tool} PROPERTIES OUTPUT_NAME ${tool}
        RUNTIME_OUTPUT_DIRECTORY ${sim}/libexec/freeport)
endforeach()

find_package(Python3 REQUIRED COMPONENTS Interpreter)
# The Linux cases, as tests/linux runs them: those that end processes in a
# PID namespace and session of their own.
set(cases ${CMAKE_CURRENT_SOURCE_DIR}/macos/linux_cases.py)
set(environment "FREEPORT_STAGE=${sim};FREEPORT_TURNS=${turns};FREEPORT_APPLICATIONS=${applications};FREEPORT_FIGURES=${CMAKE_BINARY_DIR}/macos-sim/figures.txt;THREAD_HOLDER=$<TARGET_FILE:thread_holder>")
add_test(NAME macos_sim_end_to_end COMMAND ${Python3_EXECUTABLE} ${cases} test_linux
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/linux)
foreach(module command rules truth whose)
    add_test(NAME macos_sim_${module}
        COMMAND setsid unshare --pid --fork --mount-proc ${Python3_EXECUTABLE} ${cases}
            test_${module}
        WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/linux)
endforeach()
set_tests_properties(macos_sim_end_to_end macos_sim_command macos_sim_rules macos_sim_truth
    macos_sim_whose PROPERTIES TIMEOUT 600 ENVIRONMENT "${environment}")
# It makes the same user as linux_whose.
set_tests_properties(macos_sim_whose PROPERTIES RESOURCE_LOCK freeport_whose_user)
add_test(NAME macos_sim_turns
    COMMAND setsid unshare --pid --fork --mount-proc ${Python3_EXECUTABLE} -m unittest -v
        test_turns
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/macos)
# The container engines of a holder's user, and those it must not believe.
add_test(NAME macos_sim_engines
    COMMAND setsid unshare --pid --fork --mount-proc ${Python3_EXECUTABLE} -m unittest -v
        test_engines
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/macos)
set_tests_properties(macos_sim_turns macos_sim_engines PROPERTIES TIMEOUT 600
    ENVIRONMENT "${environment}")
