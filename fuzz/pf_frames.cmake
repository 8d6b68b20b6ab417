ql_fuzz(fuzz_pf_frames SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_pf_frames.cc LIBS ql_platform)
