ql_fuzz(fuzz_filedb SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_filedb.cc LIBS ql_historian)
