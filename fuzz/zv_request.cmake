ql_fuzz(fuzz_zv_request SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_zv_request.cc LIBS ql_servers)
