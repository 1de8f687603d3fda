# Configures a copy of the source tree (its tracked files) without the module folder FOLDER and
# succeeds when the configure step refuses it, naming the folder. Every module folder is entered
# by a plain add_subdirectory, so a renamed folder must stop the configure step rather than
# drop its code or its tests.
#   cmake -DSOURCE=<tree> -DFOLDER=<folder> -DWORK=<scratch directory> -P missing_module_folder.cmake
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/source")
execute_process(COMMAND git -C "${SOURCE}" ls-files OUTPUT_VARIABLE files RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "git ls-files failed in ${SOURCE}")
endif()
string(REPLACE "\n" ";" files "${files}")
foreach(file IN LISTS files)
    if(file AND NOT file MATCHES "^${FOLDER}/" AND EXISTS "${SOURCE}/${file}")
        get_filename_component(dir "${file}" DIRECTORY)
        file(COPY "${SOURCE}/${file}" DESTINATION "${WORK}/source/${dir}")
    endif()
endforeach()
if(EXISTS "${WORK}/source/${FOLDER}")
    message(FATAL_ERROR "${FOLDER} is still in the copy")
endif()

execute_process(COMMAND "${CMAKE_COMMAND}" -S "${WORK}/source" -B "${WORK}/build" -G Ninja
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(REMOVE_RECURSE "${WORK}")
get_filename_component(name "${FOLDER}" NAME)
if(rc EQUAL 0)
    message(FATAL_ERROR "the tree without ${FOLDER} configured")
endif()
if(NOT err MATCHES "${name}")
    message(FATAL_ERROR "the configure step failed without naming ${FOLDER}:\n${err}")
endif()
message(STATUS "without ${FOLDER} the configure step fails:\n${err}")
