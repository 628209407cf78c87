# Helpers shared by every subsystem's CMakeLists.txt.
#
# Sources are collected from the folder so that adding a file needs no edit here;
# files ending in _linux.* are the Linux side of a platform seam and are built as well.

# Sanitizer settings every test runs with, also when ctest is started by hand.
set(VEY_TEST_ENVIRONMENT
    "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/scripts/lsan.supp:print_suppressions=0"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
    "QT_QPA_PLATFORM=offscreen"
    # No session bus: without an address, D-Bus would fork a launcher from a Qt thread, which can hang.
    "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/vey-no-session-bus")

# Test programs that speak gRPC over TLS in their own process end while gRPC's threads may still be
# ending, and such a thread still holds OpenSSL's per-thread state; scripts/lsan-grpc-tls.supp names
# what makes it.
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/scripts/lsan.supp ${PROJECT_SOURCE_DIR}/scripts/lsan-grpc-tls.supp)
file(READ ${PROJECT_SOURCE_DIR}/scripts/lsan.supp VEY_LSAN_BASE)
file(READ ${PROJECT_SOURCE_DIR}/scripts/lsan-grpc-tls.supp VEY_LSAN_GRPC_TLS)
set(VEY_GRPC_TLS_LSAN ${CMAKE_BINARY_DIR}/lsan-grpc-tls.supp)
file(WRITE ${VEY_GRPC_TLS_LSAN} "${VEY_LSAN_BASE}${VEY_LSAN_GRPC_TLS}")
set(VEY_GRPC_TLS_TEST_ENVIRONMENT ${VEY_TEST_ENVIRONMENT})
list(TRANSFORM VEY_GRPC_TLS_TEST_ENVIRONMENT REPLACE "^LSAN_OPTIONS=suppressions=[^:]*"
    "LSAN_OPTIONS=suppressions=${VEY_GRPC_TLS_LSAN}")

# vey_library(<name> [DEPS <targets...>] [PRIVATE_DEPS <targets...>] [EXCLUDE <regex>])
function(vey_library name)
    cmake_parse_arguments(ARG "" "EXCLUDE" "DEPS;PRIVATE_DEPS" ${ARGN})
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
        ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
    if(ARG_EXCLUDE)
        list(FILTER srcs EXCLUDE REGEX "${ARG_EXCLUDE}")
    endif()
    # A library exports only its own folder: a folder of links in the build tree holds just this
    # library's path, so an include of a folder the library does not link to does not resolve.
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    set(exportDir ${CMAKE_BINARY_DIR}/include/${name})
    get_filename_component(relParent ${exportDir}/${rel} DIRECTORY)
    file(MAKE_DIRECTORY ${relParent})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${exportDir}/${rel} SYMBOLIC)
    if(srcs)
        add_library(${name} STATIC ${srcs})
        target_include_directories(${name} PUBLIC ${exportDir})
        target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    else()
        add_library(${name} INTERFACE)
        target_include_directories(${name} INTERFACE ${exportDir})
        target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    endif()
endfunction()

# vey_test_dir(<label> <dir> [DEPS <targets...>] [TIMEOUT <s>] [GRPC_TLS])
# One test program per folder under tests/<label>/, its tests labelled <label>.
# GRPC_TLS: the program runs gRPC over TLS itself (see VEY_GRPC_TLS_LSAN).
function(vey_test_dir label dir)
    cmake_parse_arguments(ARG "GRPC_TLS" "TIMEOUT;NAME" "DEPS" ${ARGN})
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
    if(NOT srcs)
        return()
    endif()
    get_filename_component(leaf ${dir} NAME)
    if(ARG_NAME)
        set(exe ${ARG_NAME})
    elseif(leaf STREQUAL label)
        set(exe ${label}_tests)
    else()
        set(exe ${label}_${leaf}_tests)
    endif()
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    add_executable(${exe} ${srcs})
    target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${exe} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
    target_compile_definitions(${exe} PRIVATE
        VEY_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        VEY_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/../shared/testdata"
        VEY_TEST_BINARY_DIR="${PROJECT_BINARY_DIR}")
    set(environment ${VEY_TEST_ENVIRONMENT})
    if(ARG_GRPC_TLS)
        set(environment ${VEY_GRPC_TLS_TEST_ENVIRONMENT})
    endif()
    gtest_discover_tests(${exe}
        DISCOVERY_MODE PRE_TEST
        PROPERTIES LABELS ${label} TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "${environment}")
    set(VEY_LAST_TEST_TARGET ${exe} PARENT_SCOPE)
endfunction()

# vey_subsystem_tests(<label> [DEPS <targets...>])
# Every sub-folder of the current folder with its own CMakeLists.txt is added as is;
# the others (and loose files in the folder itself) become test programs linked to DEPS.
function(vey_subsystem_tests label)
    cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
    file(GLOB loose CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    if(loose)
        add_executable(${label}_tests ${loose})
        target_include_directories(${label}_tests PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
        target_link_libraries(${label}_tests PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
        target_compile_definitions(${label}_tests PRIVATE
            VEY_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
            VEY_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/../shared/testdata"
            VEY_TEST_BINARY_DIR="${PROJECT_BINARY_DIR}")
        gtest_discover_tests(${label}_tests DISCOVERY_MODE PRE_TEST
            PROPERTIES LABELS ${label} TIMEOUT 120 ENVIRONMENT "${VEY_TEST_ENVIRONMENT}")
    endif()
    file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
    foreach(child ${children})
        if(IS_DIRECTORY ${child})
            if(EXISTS ${child}/CMakeLists.txt)
                add_subdirectory(${child})
            else()
                vey_test_dir(${label} ${child} DEPS ${ARG_DEPS})
            endif()
        endif()
    endforeach()
endfunction()

# vey_benchmark(<name> SOURCES <files...> DEPS <targets...>)
function(vey_benchmark name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
endfunction()
