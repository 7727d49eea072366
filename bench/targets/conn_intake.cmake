kvx_bench(conn_intake DEPS kvx_server)
