ql_fuzz(fuzz_lisp_read SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_lisp_read.cc LIBS ql_util)
