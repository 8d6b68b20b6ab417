ql_fuzz(fuzz_zv_reply SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_zv_reply.cc LIBS ql_ipc)
