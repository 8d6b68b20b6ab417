ql_fuzz(fuzz_lisp_parse SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_lisp_parse.cc LIBS ql_util)
