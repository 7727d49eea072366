kvx_bench(syslog DEPS kvx_logrecorder)
