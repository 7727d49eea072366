# A load run against the server program; the program is built first.
kvx_bench(device_relay DEPS kvx_sim_suite_peer)
target_compile_definitions(device_relay_bench PRIVATE KVX_SERVER_BINARY="$<TARGET_FILE:kvxAdapaterServer>")
add_dependencies(device_relay_bench kvxAdapaterServer)
