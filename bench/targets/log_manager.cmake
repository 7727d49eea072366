kvx_bench(log_manager DEPS kvx_logrecorder)
