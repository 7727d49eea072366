kvx_bench(nthconn DEPS kvx_server)
