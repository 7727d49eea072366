kvx_bench(hvi_record DEPS kvx_logrecorder)
