ql_fuzz(fuzz_block_index SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_block_index.cc LIBS ql_filestore)
