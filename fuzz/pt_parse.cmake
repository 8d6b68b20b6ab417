ql_fuzz(fuzz_pt_parse SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_pt_parse.cc LIBS ql_points)
