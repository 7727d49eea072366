kvx_bench(host_state DEPS kvx_mechs)
