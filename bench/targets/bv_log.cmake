kvx_bench(bv_log DEPS kvx_logdb)
