kvx_bench(bvp DEPS kvx_bvp kvx_set)
