ql_fuzz(fuzz_qq_input SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_qq_input.cc LIBS ql_query)
