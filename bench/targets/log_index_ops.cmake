kvx_bench(log_index_ops DEPS kvx_logdb)
