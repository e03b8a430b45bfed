# Run at install time: copies the DLLs that the programs and plugins load, found from their
# imports. Set before: KESTROVA_BINARIES, KESTROVA_DLL_FOLDERS, KESTROVA_SYSTEM_DLLS (regexes of
# the system's own, left out), KESTROVA_OBJDUMP when cross-compiling, KESTROVA_STRIP.
cmake_policy(VERSION 3.25)
if(KESTROVA_OBJDUMP)
    set(CMAKE_GET_RUNTIME_DEPENDENCIES_PLATFORM windows+pe)
    set(CMAKE_GET_RUNTIME_DEPENDENCIES_TOOL objdump)
    set(CMAKE_GET_RUNTIME_DEPENDENCIES_COMMAND ${KESTROVA_OBJDUMP})
endif()

# The scan lower-cases the names it looks for, which finds nothing on a case-sensitive file
# system: a name left unresolved is matched again regardless of case, and scanned in its turn.
set(candidates "")
foreach(folder IN LISTS KESTROVA_DLL_FOLDERS)
    file(GLOB dlls ${folder}/*.dll)
    list(APPEND candidates ${dlls})
endforeach()

set(shipped "")
set(scan ${KESTROVA_BINARIES})
while(scan)
    file(GET_RUNTIME_DEPENDENCIES LIBRARIES ${scan} DIRECTORIES ${KESTROVA_DLL_FOLDERS}
         PRE_EXCLUDE_REGEXES "^api-ms-" "^ext-ms-" POST_EXCLUDE_REGEXES ${KESTROVA_SYSTEM_DLLS}
         RESOLVED_DEPENDENCIES_VAR resolved UNRESOLVED_DEPENDENCIES_VAR unresolved)
    list(APPEND shipped ${resolved})
    set(scan "")
    foreach(name IN LISTS unresolved)
        set(match "")
        foreach(candidate IN LISTS candidates)
            get_filename_component(candidate_name ${candidate} NAME)
            string(TOLOWER "${candidate_name}" candidate_name)
            if(candidate_name STREQUAL name)
                set(match ${candidate})
                break()
            endif()
        endforeach()
        if(NOT match)
            message(FATAL_ERROR "No DLL named ${name} in ${KESTROVA_DLL_FOLDERS}")
        endif()
        if(NOT match IN_LIST shipped)
            list(APPEND shipped ${match})
            list(APPEND scan ${match})
        endif()
    endforeach()
endwhile()
list(REMOVE_DUPLICATES shipped)
file(INSTALL DESTINATION ${CMAKE_INSTALL_PREFIX} TYPE SHARED_LIBRARY FILES ${shipped})
if(CMAKE_INSTALL_DO_STRIP AND KESTROVA_STRIP)
    foreach(dll IN LISTS shipped)
        get_filename_component(name ${dll} NAME)
        execute_process(COMMAND ${KESTROVA_STRIP} $ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${name}
                        COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
endif()
