# The queued-plug round trip runs in the same program, as the comparison.
kvx_bench(sync_cmd DEPS kvx_session)
target_sources(sync_cmd_bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/queued_plug_bench.cpp)
