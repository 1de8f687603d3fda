# Read right after project() by the windows preset. The Windows test programs use the
# program's own targets, so they are added once the whole tree has been read; the Linux test
# tree (GoogleTest) stays out of the Windows build.
cmake_language(EVAL CODE
    "cmake_language(DEFER CALL add_subdirectory [[${CMAKE_CURRENT_LIST_DIR}]])")
