# Read right after project() by the windows preset. The Windows test programs use the
# program's own targets and functions, so their file is read once the whole tree has been
# read; the Linux test tree (GoogleTest) stays out of the Windows build.
cmake_language(EVAL CODE
    "cmake_language(DEFER CALL include [[${CMAKE_CURRENT_LIST_DIR}/windows-tests.cmake]])")
