# The Windows zip: the programs, the DLLs they load (found by CMake from the programs and
# plugins themselves), the platform and style plugins, the licence and a short README.
set(KESTROVA_WINDOWS_SYSTEM_DLLS "" CACHE PATH
    "Folder with the system's own DLLs when cross-compiling (Wine's, for the dependency scan)")
if(CMAKE_CROSSCOMPILING AND NOT KESTROVA_WINDOWS_SYSTEM_DLLS)
    find_path(KESTROVA_WINDOWS_SYSTEM_DLLS kernel32.dll
              PATHS /usr/lib/x86_64-linux-gnu/wine/x86_64-windows /usr/lib/wine/x86_64-windows
              NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH)
endif()

install(TARGETS ${programs} RUNTIME_DEPENDENCY_SET kestrova_runtime RUNTIME DESTINATION .)
set(plugins Qt6::QWindowsIntegrationPlugin platforms)
if(TARGET Qt6::QWindowsVistaStylePlugin)
    list(APPEND plugins Qt6::QWindowsVistaStylePlugin styles)
endif()
while(plugins)
    list(POP_FRONT plugins plugin folder)
    install(IMPORTED_RUNTIME_ARTIFACTS ${plugin} RUNTIME_DEPENDENCY_SET kestrova_runtime
            LIBRARY DESTINATION ${folder} RUNTIME DESTINATION ${folder})
endwhile()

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
if(KESTROVA_WINDOWS_SYSTEM_DLLS)
    list(APPEND dll_folders ${KESTROVA_WINDOWS_SYSTEM_DLLS})
    list(APPEND system_dlls "^${KESTROVA_WINDOWS_SYSTEM_DLLS}/")
endif()
install(RUNTIME_DEPENDENCY_SET kestrova_runtime DIRECTORIES ${dll_folders}
        PRE_EXCLUDE_REGEXES "^api-ms-" "^ext-ms-" POST_EXCLUDE_REGEXES ${system_dlls}
        RUNTIME DESTINATION .)

if(EXISTS ${PROJECT_SOURCE_DIR}/LICENSE)
    install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)
endif()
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
