# The Windows zip: the programs, the DLLs they load (found by CMake from the programs and
# plugins themselves), the platform and style plugins, the licence and a short README.
install(TARGETS ${programs} RUNTIME DESTINATION .)
set(binaries "")
foreach(program IN LISTS programs)
    list(APPEND binaries $<TARGET_FILE:${program}>)
endforeach()
# The platform plugin, and the style plugin where Qt has one.
install(IMPORTED_RUNTIME_ARTIFACTS Qt6::QWindowsIntegrationPlugin LIBRARY DESTINATION platforms)
list(APPEND binaries $<TARGET_FILE:Qt6::QWindowsIntegrationPlugin>)
if(TARGET Qt6::QWindowsVistaStylePlugin)
    install(IMPORTED_RUNTIME_ARTIFACTS Qt6::QWindowsVistaStylePlugin LIBRARY DESTINATION styles)
    list(APPEND binaries $<TARGET_FILE:Qt6::QWindowsVistaStylePlugin>)
endif()

# Where the DLLs may come from: Qt, and with MinGW the compiler's own runtime.
set(dll_folders ${QT6_INSTALL_PREFIX}/${QT6_INSTALL_BINS})
if(MINGW)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-search-dirs
                    OUTPUT_VARIABLE search_dirs COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX MATCH "libraries: =([^\n]*)" _ "${search_dirs}")
    string(REPLACE ":" ";" compiler_folders "${CMAKE_MATCH_1}")
    list(APPEND dll_folders ${compiler_folders})
endif()
# The system's own DLLs stay out.
set(system_dlls "[/\\\\][Ss][Yy][Ss][Tt][Ee][Mm]32[/\\\\]")
set(objdump "")
if(CMAKE_CROSSCOMPILING)
    # Wine's copies of the system's DLLs, so the scan can tell them from ours.
    find_path(KESTROVA_WINDOWS_SYSTEM_DLLS kernel32.dll
              PATHS /usr/lib/x86_64-linux-gnu/wine/x86_64-windows /usr/lib/wine/x86_64-windows
              DOC "Folder with the system's own DLLs when cross-compiling"
              NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH)
    if(NOT KESTROVA_WINDOWS_SYSTEM_DLLS)
        message(FATAL_ERROR "Wine's DLLs are needed to tell the system's DLLs from ours")
    endif()
    list(APPEND dll_folders ${KESTROVA_WINDOWS_SYSTEM_DLLS})
    list(APPEND system_dlls "^${KESTROVA_WINDOWS_SYSTEM_DLLS}/")
    set(objdump ${CMAKE_OBJDUMP})
endif()
install(CODE "set(KESTROVA_BINARIES \"${binaries}\")
              set(KESTROVA_DLL_FOLDERS \"${dll_folders}\")
              set(KESTROVA_SYSTEM_DLLS \"${system_dlls}\")
              set(KESTROVA_OBJDUMP \"${objdump}\")
              set(KESTROVA_STRIP \"${CMAKE_STRIP}\")")
install(SCRIPT windows/runtime-dlls.cmake)

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)
file(GLOB qt_licences ${QT6_INSTALL_PREFIX}/licenses/*.txt)
install(FILES ${qt_licences} DESTINATION licenses/Qt)
configure_file(windows/README.txt.in README.txt @ONLY NEWLINE_STYLE CRLF)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/README.txt DESTINATION .)

set(CPACK_PACKAGE_NAME kestrova-tcp)
set(CPACK_PACKAGE_VENDOR "The Kestrova TCP developers")
set(CPACK_PACKAGE_FILE_NAME kestrova-tcp-${PROJECT_VERSION}-windows-x64)
set(CPACK_GENERATOR ZIP)
set(CPACK_STRIP_FILES ON)
include(CPack)
