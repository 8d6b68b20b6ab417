ql_fuzz(fuzz_br_name SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_br_name.cc LIBS ql_servers)
