kvx_bench(server_core DEPS kvx_server)
