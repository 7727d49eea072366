kvx_bench(log_recorder DEPS kvx_logrecorder kvx_tools)
