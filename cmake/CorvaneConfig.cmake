# Compile settings shared by every target of the project.
add_library(corvane_build_cfg INTERFACE)
target_compile_features(corvane_build_cfg INTERFACE cxx_std_20)
target_compile_options(corvane_build_cfg INTERFACE -Wall -Wextra $<$<BOOL:${CORVANE_WERROR}>:-Werror>)
target_compile_definitions(corvane_build_cfg INTERFACE QT_NO_CAST_FROM_BYTEARRAY QT_NO_CONTEXTLESS_CONNECT
                                                       QT_NO_NARROWING_CONVERSIONS_IN_CONNECT)
# The one version number: every program's --version and the packages take it. Built on Debian it names the release
# too (0.2+deb12, 0.2+deb13): the program links that release's libraries, so its package and the copies packed from
# it run there only.
set(CORVANE_RELEASE_SUFFIX "")
if(EXISTS /etc/os-release)
    file(STRINGS /etc/os-release _os_id REGEX "^ID=")
    file(STRINGS /etc/os-release _os_version REGEX "^VERSION_ID=")
    string(REGEX REPLACE "^VERSION_ID=\"?([0-9]+)\"?$" "\\1" _os_version "${_os_version}")
    if(_os_id STREQUAL "ID=debian" AND _os_version MATCHES "^[0-9]+$")
        set(CORVANE_RELEASE_SUFFIX "+deb${_os_version}")
    endif()
endif()
set(CORVANE_VERSION "${PROJECT_VERSION}${CORVANE_RELEASE_SUFFIX}")
target_compile_definitions(corvane_build_cfg INTERFACE CORVANE_VERSION="${CORVANE_VERSION}")
message(STATUS "corvane ${CORVANE_VERSION}")
# The release build is what the packages ship: checked string and memory calls, a protected stack, and a
# relocation table that is read-only once the program has started. -O2 as Debian builds its packages (it comes
# after CMake's -O3, which also makes gcc 12 report false -Wrestrict overlaps inside std::string).
target_compile_definitions(corvane_build_cfg INTERFACE $<$<CONFIG:Release>:_FORTIFY_SOURCE=2>)
target_compile_options(corvane_build_cfg INTERFACE "$<$<CONFIG:Release>:-O2;-fstack-protector-strong>")
target_link_options(corvane_build_cfg INTERFACE $<$<CONFIG:Release>:LINKER:-z,relro,-z,now>)

if(CORVANE_SANITIZE)
    add_compile_options(-fsanitize=${CORVANE_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${CORVANE_SANITIZE})
endif()

if(CORVANE_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "CORVANE_FUZZ needs clang (CC=clang CXX=clang++)")
    endif()
    # Every library gets coverage instrumentation; the fuzz executables link the libFuzzer driver.
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options(-fsanitize=address,undefined)
endif()

# corvane_add_fuzzer(NAME SOURCES src... LIBS lib...)
# With CORVANE_FUZZ it becomes a libFuzzer executable; otherwise it is linked with a small driver that
# replays every file of fuzz/corpus/NAME and is registered as a test, so the corpus stays green on gcc.
function(corvane_add_fuzzer name)
    cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${F_SOURCES})
    target_link_libraries(${name} PRIVATE corvane_build_cfg ${F_LIBS})
    if(CORVANE_FUZZ)
        target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    else()
        target_sources(${name} PRIVATE "${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp")
        if(CORVANE_BUILD_TESTS)
            add_test(NAME ${name}_corpus COMMAND ${name} "${PROJECT_SOURCE_DIR}/fuzz/corpus/${name}")
        endif()
    endif()
endfunction()

# The libplist generation: 2.3 changed plist_from_memory and how its buffers are freed (compat/PlistCompat.h).
find_package(PkgConfig REQUIRED)
pkg_check_modules(CORVANE_LIBPLIST REQUIRED libplist-2.0)
if(CORVANE_LIBPLIST_VERSION VERSION_GREATER_EQUAL "2.3")
    target_compile_definitions(corvane_build_cfg INTERFACE CORVANE_LIBPLIST_2_3=1)
else()
    target_compile_definitions(corvane_build_cfg INTERFACE CORVANE_LIBPLIST_2_3=0)
endif()
message(STATUS "libplist ${CORVANE_LIBPLIST_VERSION}")

# libusbmuxd 2.1.0 reports a failed send as a positive number, which libimobiledevice takes for "nothing sent yet":
# its send loop never ends on a dropped connection (2.1.1 reports it as a failure again). The binding ends such a
# call itself (device/imd/ImdDeadline.cpp); tests of the bare library leave out what would loop.
pkg_check_modules(CORVANE_LIBUSBMUXD REQUIRED libusbmuxd-2.0)
if(CORVANE_LIBUSBMUXD_VERSION VERSION_EQUAL "2.1.0")
    target_compile_definitions(corvane_build_cfg INTERFACE CORVANE_LIBUSBMUXD_SEND_LOOPS=1)
else()
    target_compile_definitions(corvane_build_cfg INTERFACE CORVANE_LIBUSBMUXD_SEND_LOOPS=0)
endif()
