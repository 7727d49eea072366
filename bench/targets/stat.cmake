kvx_bench(stat DEPS kvx_mechs)
