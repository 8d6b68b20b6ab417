ql_fuzz(fuzz_vx_command SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_vx_command.cc LIBS ql_vxserver_core)
